// The grid pattern for a list table: the table is one Tab stop (its current
// row), arrows move between rows, Home/End to the first and last,
// PageUp/PageDown a screenful; Space selects, Enter opens, the menu key or
// Shift+F10 opens the row's actions. The owner says what each does.
import { useCallback, useRef, useState, type FocusEvent, type KeyboardEvent } from 'react';

/** Where a key moves the current row of `count` (null: the key does not move it). */
export function gridMove(key: string, index: number, count: number, page: number): number | null {
  if (count === 0) return null;
  const last = count - 1;
  const at = Math.min(Math.max(index, 0), last);
  switch (key) {
    case 'ArrowDown':
      return Math.min(at + 1, last);
    case 'ArrowUp':
      return Math.max(at - 1, 0);
    case 'Home':
      return 0;
    case 'End':
      return last;
    case 'PageDown':
      return Math.min(at + Math.max(1, page), last);
    case 'PageUp':
      return Math.max(at - Math.max(1, page), 0);
    default:
      return null;
  }
}

export interface GridHandlers {
  count: number;
  /** Space on the current row. */
  onSelect?: (index: number, e: KeyboardEvent) => void;
  /** Enter on the current row. */
  onActivate?: (index: number) => void;
  /** The menu key or Shift+F10 on the current row, with the row's element. */
  onMenu?: (index: number, row: HTMLElement) => void;
  /** Arrows and the rest moved the current row (a file list's selection follows it when asked). */
  onMove?: (index: number, e: KeyboardEvent) => void;
  /** Draws the row first when the list draws only some (a long list): it is then focused. */
  reveal?: (index: number) => void;
}

/** The row a grid's rows are found by. */
const ROW = 'tr[data-grid-row]';

export function useGrid({ count, onSelect, onActivate, onMenu, onMove, reveal }: GridHandlers) {
  const [active, setActive] = useState(0);
  const table = useRef<HTMLTableElement | null>(null);
  const current = Math.min(active, Math.max(0, count - 1));

  const focusRow = useCallback(
    (index: number) => {
      reveal?.(index);
      // A row not drawn yet is focused once it is (a few frames at most).
      let tries = 0;
      const attempt = () => {
        const row = table.current?.querySelector<HTMLElement>(`${ROW}[data-grid-row="${index}"]`);
        if (row) {
          row.focus({ preventScroll: true });
          row.scrollIntoView?.({ block: 'nearest' });
        } else if (tries++ < 20 && typeof requestAnimationFrame === 'function') requestAnimationFrame(attempt);
      };
      attempt();
    },
    [reveal],
  );

  const onKeyDown = (e: KeyboardEvent<HTMLTableElement>) => {
    const row = (e.target as HTMLElement).closest<HTMLElement>(ROW);
    // Keys pressed on a control inside a row stay that control's.
    if (!row || e.target !== row) return;
    const index = Number(row.dataset.gridRow);
    if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) {
      if (!onMenu) return;
      e.preventDefault();
      onMenu(index, row);
      return;
    }
    if (e.key === ' ' || e.key === 'Spacebar') {
      if (!onSelect) return;
      e.preventDefault();
      onSelect(index, e);
      return;
    }
    if (e.key === 'Enter') {
      if (!onActivate) return;
      e.preventDefault();
      onActivate(index);
      return;
    }
    const rowHeight = row.getBoundingClientRect().height || 1;
    const box = table.current?.parentElement;
    const page = Math.max(1, Math.floor((box?.clientHeight ?? 0) / rowHeight) - 1);
    const next = gridMove(e.key, index, count, page);
    if (next === null || e.altKey || e.ctrlKey || e.metaKey) return;
    e.preventDefault();
    setActive(next);
    onMove?.(next, e);
    focusRow(next);
  };

  const tableProps = {
    ref: table,
    role: 'grid',
    onKeyDown,
    onFocus: (e: FocusEvent<HTMLTableElement>) => {
      const row = (e.target as HTMLElement).closest<HTMLElement>(ROW);
      if (row && row.dataset.gridRow !== undefined) setActive(Number(row.dataset.gridRow));
    },
  };
  const rowProps = (index: number) => ({
    'data-grid-row': String(index),
    tabIndex: index === current ? 0 : -1,
  });
  return { active: current, setActive, focusRow, tableProps, rowProps };
}
