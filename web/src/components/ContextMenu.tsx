// A menu of actions opened on an item, by the mouse's right button or the
// keyboard's menu key (Shift+F10): it takes the focus, arrows move in it,
// Escape or a press outside closes it, and focus goes back where it was.
import { useEffect, useRef, type KeyboardEvent } from 'react';

export interface ContextMenuItem {
  label: string;
  run: () => void;
  danger?: boolean;
}

export function ContextMenu({ x, y, items, onClose }: { x: number; y: number; items: ContextMenuItem[]; onClose: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  // Set up once: the owner drawing again (new figures) must not move the focus.
  useEffect(() => {
    const el = box.current;
    const close = () => closeRef.current();
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const onPress = (e: PointerEvent) => el && !el.contains(e.target as Node) && close();
    const onKey = (e: globalThis.KeyboardEvent) => e.key === 'Escape' && close();
    document.addEventListener('pointerdown', onPress);
    document.addEventListener('keydown', onKey);
    el?.querySelector('button')?.focus();
    return () => {
      document.removeEventListener('pointerdown', onPress);
      document.removeEventListener('keydown', onKey);
      // Closed while it held the focus: back to what opened it.
      const a = document.activeElement;
      if (opener?.isConnected && (a === null || a === document.body || !a.isConnected || el?.contains(a))) opener.focus({ preventScroll: true });
    };
  }, []);
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const buttons = [...(box.current?.querySelectorAll<HTMLButtonElement>('button') ?? [])];
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    let next: number | null = null;
    if (e.key === 'ArrowDown') next = (at + 1) % buttons.length;
    else if (e.key === 'ArrowUp') next = (at - 1 + buttons.length) % buttons.length;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = buttons.length - 1;
    else if (e.key === 'Tab') {
      // A menu is left, not tabbed through.
      e.preventDefault();
      onClose();
      return;
    }
    if (next === null || buttons.length === 0) return;
    e.preventDefault();
    buttons[next].focus();
  };
  return (
    <div ref={box} className="context-menu" role="menu" tabIndex={-1} style={{ left: x, top: y }} onKeyDown={onKeyDown}>
      {items.map((item) => (
        <button
          key={item.label}
          type="button"
          role="menuitem"
          className={item.danger ? 'danger' : undefined}
          onClick={() => {
            onClose();
            item.run();
          }}
        >
          {item.label}
        </button>
      ))}
    </div>
  );
}
