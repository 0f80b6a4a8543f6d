// Floating session windows (terminals) register a closer here so that
// signing out can close them all before the session ends.
const closers = new Set<() => void>();

export function registerFloatingWindow(close: () => void): () => void {
  closers.add(close);
  return () => closers.delete(close);
}

export function closeAllFloatingWindows(): void {
  for (const close of [...closers]) {
    closers.delete(close);
    try {
      close();
    } catch {
      // a window that fails to close must not keep the others open
    }
  }
}
