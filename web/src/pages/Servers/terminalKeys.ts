// The keys that make the terminal no keyboard trap. A terminal keeps Tab and
// Escape for the shell, so leaving it takes a key of its own:
//   F6 / Shift+F6            focus to the page's next / previous stop
//   Escape, then Tab         the same (the Escape still reaches the shell)
//   Ctrl+Shift+M             "Tab moves focus" on or off, for every terminal
//   Ctrl+Shift+S             screen-reader mode on or off (remembered)
// The keyboard shortcuts dialog lists them (TERMINAL_SHORTCUTS).

export type TerminalKeyAction = 'pass' | 'out' | 'back' | 'toggle-tab' | 'toggle-reader';

export interface KeyLike {
  type: string;
  key: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

export const TERMINAL_SHORTCUTS: readonly [string, string][] = [
  ['Leave the terminal', 'F6 / Esc then Tab'],
  ['Back out of the terminal', 'Shift F6 / Esc then Shift Tab'],
  ['Tab moves focus (on / off)', 'Ctrl Shift M'],
  ['Terminal screen-reader mode (on / off)', 'Ctrl Shift S'],
];

let tabMovesFocus = false;

export function tabMovesFocusOn(): boolean {
  return tabMovesFocus;
}

export function setTabMovesFocus(on: boolean): void {
  tabMovesFocus = on;
}

/** One terminal's reading of its keys: it remembers only whether the last key was Escape. */
export class TerminalKeys {
  private afterEscape = false;

  decide(e: KeyLike): TerminalKeyAction {
    if (e.type !== 'keydown') return 'pass';
    // Modifier keys alone do not end an Escape-then-Tab.
    if (e.key === 'Shift' || e.key === 'Control' || e.key === 'Alt' || e.key === 'Meta') return 'pass';
    const escaped = this.afterEscape;
    this.afterEscape = e.key === 'Escape' && !e.ctrlKey && !e.altKey && !e.metaKey;
    const plain = !e.ctrlKey && !e.altKey && !e.metaKey;
    if (e.key === 'F6' && plain) return e.shiftKey ? 'back' : 'out';
    if (e.key === 'Tab' && plain && (escaped || tabMovesFocus)) return e.shiftKey ? 'back' : 'out';
    if (e.ctrlKey && e.shiftKey && !e.altKey && !e.metaKey) {
      const key = e.key.toLowerCase();
      if (key === 'm') return 'toggle-tab';
      if (key === 's') return 'toggle-reader';
    }
    return 'pass';
  }
}
