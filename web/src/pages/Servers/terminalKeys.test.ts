// @vitest-environment node
// The keys that leave the terminal and switch its modes, and the keys it keeps for the shell.
import { afterEach, describe, expect, it } from 'vitest';
import { TerminalKeys, setTabMovesFocus, type KeyLike, type TerminalKeyAction } from './terminalKeys';

const key = (k: string, mods: Partial<KeyLike> = {}): KeyLike => ({ type: 'keydown', key: k, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods });

afterEach(() => setTabMovesFocus(false));

describe('terminal keys', () => {
  it.each<[string, KeyLike[], TerminalKeyAction[], boolean?]>([
    ['Tab stays in the shell', [key('Tab')], ['pass']],
    ['F6 leaves', [key('F6')], ['out']],
    ['Shift+F6 backs out', [key('F6', { shiftKey: true })], ['back']],
    ['Ctrl+F6 is the shell\'s', [key('F6', { ctrlKey: true })], ['pass']],
    ['Escape reaches the shell, then Tab leaves', [key('Escape'), key('Tab')], ['pass', 'out']],
    ['Escape, Shift (held), Shift+Tab backs out', [key('Escape'), key('Shift', { shiftKey: true }), key('Tab', { shiftKey: true })], ['pass', 'pass', 'back']],
    ['a key between Escape and Tab keeps Tab for the shell', [key('Escape'), key('a'), key('Tab')], ['pass', 'pass', 'pass']],
    ['Escape then Ctrl+Tab is not a way out', [key('Escape'), key('Tab', { ctrlKey: true })], ['pass', 'pass']],
    ['a keyup counts for nothing', [{ ...key('F6'), type: 'keyup' }], ['pass']],
    ['Ctrl+Shift+M switches "Tab moves focus"', [key('M', { ctrlKey: true, shiftKey: true })], ['toggle-tab']],
    ['Ctrl+Shift+S switches screen-reader mode', [key('S', { ctrlKey: true, shiftKey: true })], ['toggle-reader']],
    ['Ctrl+S stays the shell\'s', [key('s', { ctrlKey: true })], ['pass']],
    ['with "Tab moves focus" on, Tab leaves and Shift+Tab backs out', [key('Tab'), key('Tab', { shiftKey: true })], ['out', 'back'], true],
  ])('%s', (_what, keys, actions, tabMoves = false) => {
    setTabMovesFocus(tabMoves);
    const t = new TerminalKeys();
    expect(keys.map((k) => t.decide(k))).toEqual(actions);
  });
});
