// Local storage can be missing or refuse writes (private modes, full quota);
// the interface must keep working on the values it holds in memory.
export function readKey(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string): boolean {
  try {
    window.localStorage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function removeKey(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // nothing to do: a storage we cannot touch holds nothing we rely on
  }
}
