// A count of open overlays (account menu, bell panel, About). The native file
// window draws above the page, so the file-manager page hides it while any
// overlay is open and shows it again when the count is back to 0.
import { useEffect } from 'react';

let openCount = 0;
const subscribers = new Set<(count: number) => void>();

function announce(): void {
  for (const fn of [...subscribers]) fn(openCount);
}

export function raiseOverlay(): void {
  openCount += 1;
  announce();
}

export function lowerOverlay(): void {
  openCount = Math.max(0, openCount - 1);
  announce();
}

export function overlayCount(): number {
  return openCount;
}

export function subscribeOverlays(fn: (count: number) => void): () => void {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

/** Counts the calling view as an open overlay for as long as `open` holds. */
export function useOverlay(open: boolean): void {
  useEffect(() => {
    if (!open) return;
    raiseOverlay();
    return lowerOverlay;
  }, [open]);
}
