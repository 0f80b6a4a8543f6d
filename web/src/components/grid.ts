// The grid pattern for a list table: the table is one Tab stop (its current
// row), arrows move between rows, Home/End to the first and last,
// PageUp/PageDown a screenful; Space selects, Enter opens, the menu key or
// Shift+F10 opens the row's actions. The owner says what each does.
// The controls inside rows (a row's buttons, its switch) are no Tab stops of
// their own: Right and Left walk them from the focused row, and back to it.
import { useCallback, useEffect, useRef, useState, type FocusEvent, type KeyboardEvent } from 'react';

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

/** What a row may hold that takes the focus. */
const CONTROL = 'a[href], button, input, select, textarea, [tabindex]';

/** Controls whose arrow keys mean nothing of their own, so the grid may take them. */
function arrowsFree(el: HTMLElement): boolean {
  if (el instanceof HTMLButtonElement || el instanceof HTMLAnchorElement) return true;
  return el instanceof HTMLInputElement && el.type === 'checkbox';
}

/** The row's controls a person can use, in their order. */
function rowControls(row: HTMLElement): HTMLElement[] {
  return [...row.querySelectorAll<HTMLElement>(CONTROL)].filter((el) => !(el as HTMLButtonElement).disabled && !el.closest('[hidden], [aria-hidden="true"]'));
}

/** Takes every control inside the grid's rows out of the Tab order, as rows are drawn. */
function keepRowsOneStop(table: HTMLElement): () => void {
  const calm = () => {
    for (const el of table.querySelectorAll<HTMLElement>(`${ROW} :is(${CONTROL})`)) if (el.tabIndex >= 0) el.tabIndex = -1;
  };
  calm();
  if (typeof MutationObserver !== 'function') return () => {};
  const watch = new MutationObserver(calm);
  watch.observe(table, { childList: true, subtree: true });
  return () => watch.disconnect();
}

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

  useEffect(() => (table.current ? keepRowsOneStop(table.current) : undefined), []);

  // Right and Left between the row and its controls; Up and Down from a control to the rows beside.
  const withinRow = (e: KeyboardEvent, row: HTMLElement, index: number): boolean => {
    const target = e.target as HTMLElement;
    if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return false;
    if (target !== row && !arrowsFree(target)) return false;
    const controls = rowControls(row);
    const at = controls.indexOf(target);
    let to: HTMLElement | null | undefined;
    if (e.key === 'ArrowRight') to = controls[at + 1];
    else if (e.key === 'ArrowLeft' && target !== row) to = at > 0 ? controls[at - 1] : row;
    else if ((e.key === 'ArrowDown' || e.key === 'ArrowUp') && target !== row) {
      const next = gridMove(e.key, index, count, 1);
      e.preventDefault();
      if (next !== null) {
        setActive(next);
        focusRow(next);
      }
      return true;
    } else return false;
    e.preventDefault();
    to?.focus({ preventScroll: true });
    return true;
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTableElement>) => {
    const row = (e.target as HTMLElement).closest<HTMLElement>(ROW);
    if (!row) return;
    const index = Number(row.dataset.gridRow);
    if (withinRow(e, row, index)) return;
    // Other keys pressed on a control inside a row stay that control's.
    if (e.target !== row) return;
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
