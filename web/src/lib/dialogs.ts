// The window's native file dialogs, beside `invoke`: pages ask here and never
// reach for the bridge themselves. Outside the window there are none, and the
// caller asks for a typed path instead.

export interface FileFilter {
  name: string;
  /** Without the dot: "csv". */
  extensions: string[];
}

type NativeDialog = (kind: 'save' | 'open', title: string, defaultName: string, filters?: FileFilter[]) => Promise<string | null> | string | null;

declare global {
  interface Window {
    __morvane_dialog?: NativeDialog;
  }
}

function native(): NativeDialog | null {
  const fn = typeof window === 'undefined' ? undefined : window.__morvane_dialog;
  return typeof fn === 'function' ? fn : null;
}

/** True where the native dialogs exist (the desktop window). */
export function hasNativeDialogs(): boolean {
  return native() !== null;
}

async function ask(kind: 'save' | 'open', title: string, defaultName: string, filters: FileFilter[]): Promise<string | null> {
  const fn = native();
  if (!fn) return null;
  const path = await fn(kind, title, defaultName, filters);
  return typeof path === 'string' && path !== '' ? path : null;
}

/** The native save dialog with the default name and filters; the chosen path or null. */
export function pickSavePath(title: string, defaultName: string, filters: FileFilter[] = []): Promise<string | null> {
  return ask('save', title, defaultName, filters);
}

/** The native open dialog for one file; the chosen path or null. */
export function pickOpenPath(title: string, filters: FileFilter[] = []): Promise<string | null> {
  return ask('open', title, '', filters);
}
