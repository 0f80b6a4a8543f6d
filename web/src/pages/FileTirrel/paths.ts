// Path and display rules of the two-pane file window.
import type { FsEntry } from '../../generated/commands';

/** The parent folder; "/" above the root, "C:/" above a drive's top folders. */
export function parentPath(path: string): string {
  if (path === '/' || path === '') return '/';
  const trimmed = path.replace(/\/+$/, '');
  if (trimmed === '') return '/';
  if (/^[A-Za-z]:$/.test(trimmed)) return `${trimmed}/`;
  const at = trimmed.lastIndexOf('/');
  if (at < 0) return '/';
  const head = trimmed.slice(0, at);
  if (/^[A-Za-z]:$/.test(head)) return `${head}/`;
  return head === '' ? '/' : head;
}

export function joinPath(dir: string, name: string): string {
  return dir.endsWith('/') ? dir + name : `${dir}/${name}`;
}

/** Whether `path` is at or above `floor`, so the pane may not climb higher. */
export function atFloor(path: string, floor: string | null): boolean {
  const strip = (p: string) => (p.length > 1 ? p.replace(/\/+$/, '') : p);
  if (floor == null) return strip(path) === '/' || path === '';
  return strip(path) === strip(floor) || !strip(path).startsWith(strip(floor));
}

export function sizeText(entry: Pick<FsEntry, 'isDir' | 'size'>): string {
  if (entry.isDir) return '—';
  if (entry.size < 1024) return `${entry.size} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let value = entry.size / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value).toString()} ${units[unit]}`;
}

export function timeText(modified: number): string {
  if (!modified) return '';
  const d = new Date(modified * 1000);
  const date = d.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
  const time = d.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
  return `${date} ${time}`;
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

/** Folders first, then names in natural order (digit runs as numbers). */
export function sortEntries(entries: readonly FsEntry[]): FsEntry[] {
  return [...entries].sort((a, b) => (a.isDir === b.isDir ? collator.compare(a.name, b.name) : a.isDir ? -1 : 1));
}

export const NAME_RULE = 'Enter a single file or folder name.';

/** The trimmed name, or null when it is not one plain name. */
export function validName(text: string): string | null {
  const name = text.trim();
  if (name === '' || name === '.' || name === '..' || /[\\/]/.test(name)) return null;
  return name;
}

/**
 * Whether a server's file name may become the last part of a local path as it
 * stands. A hostile server can list any bytes as a name; one that is empty,
 * "." or "..", or that holds a separator, NUL or a control character would
 * land somewhere else than the chosen folder, or under a name nobody can read
 * back. A backslash separates folders on a Windows drive.
 */
export function savableName(name: string, windowsFolder: boolean): boolean {
  if (name === '' || name === '.' || name === '..') return false;
  if (name.includes('/') || /[\u0000-\u001f\u007f-\u009f]/.test(name)) return false;
  return !(windowsFolder && /[\\:]/.test(name));
}

/** A drive folder such as "C:/Users" or "D:\\data". */
export function isWindowsFolder(path: string): boolean {
  return /^[A-Za-z]:([\\/]|$)/.test(path);
}

/** The name with its control characters spelled out, for a sentence about it. */
export function shownName(name: string): string {
  return name.replace(/[\u0000-\u001f\u007f-\u009f]/g, (c) => `\\x${c.charCodeAt(0).toString(16).padStart(2, '0')}`);
}

/** What the window says instead of saving a file whose name it refuses. */
export function unsavableText(name: string): string {
  const shown = name === '' ? 'A file with an empty name' : `“${shownName(name)}”`;
  return `${shown} cannot be saved as it is: a local name may not be empty, “.” or “..”, or hold a slash, NUL or a control character. Rename it on the server, then download it.`;
}

export function countText(verb: 'Downloaded' | 'Uploaded', n: number): string {
  return `${verb} ${n} file${n === 1 ? '' : 's'}.`;
}
