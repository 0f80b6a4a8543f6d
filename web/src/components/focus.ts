// Small focus moves the platform leaves to us: whether focus was lost (a
// control that held it went away), and moving it on from a widget that keeps
// Tab for itself (the terminal) to the next or previous stop of the page.

/** Whether nothing holds the focus: the control that held it was removed or disabled. */
export function focusIsLost(): boolean {
  const a = document.activeElement;
  return a === null || a === document.body || a === document.documentElement || !a.isConnected;
}

const TABBABLE = 'a[href], area[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), iframe, [contenteditable="true"], [tabindex]:not([tabindex="-1"])';

export function tabbable(root: ParentNode): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(TABBABLE)].filter((el) => el.tabIndex >= 0 && !el.closest('[inert]') && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden');
}

/**
 * Moves focus to the page's next (or previous) stop outside `from`, within
 * the open modal dialog if there is one; wraps around as Tab does.
 * Returns whether focus moved.
 */
export function moveFocusOut(from: HTMLElement, backwards: boolean): boolean {
  const dialogs = document.querySelectorAll('dialog[open]');
  const scope: ParentNode = from.closest('dialog[open]') ?? (dialogs.length ? dialogs[dialogs.length - 1] : document);
  const all = tabbable(scope).filter((el) => !from.contains(el));
  if (all.length === 0) return false;
  const after = all.filter((el) => from.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING);
  const before = all.filter((el) => from.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_PRECEDING);
  const target = backwards ? (before[before.length - 1] ?? all[all.length - 1]) : (after[0] ?? all[0]);
  target.focus();
  return document.activeElement === target;
}
