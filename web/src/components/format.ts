// Small text rules shared by the pages.

export function uptimeText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const d = Math.floor(s / 86_400);
  const h = Math.floor((s % 86_400) / 3_600);
  const m = Math.floor((s % 3_600) / 60);
  if (d >= 1) return `${d}d ${h}h`;
  if (h >= 1) return `${h}h ${m}m`;
  return `${m}m`;
}

export type MeterTone = 'ok' | 'warn' | 'crit';

export function meterTone(pct: number): MeterTone {
  if (pct >= 90) return 'crit';
  if (pct >= 75) return 'warn';
  return 'ok';
}

/**
 * Initials for the account button: the display name when it is set (even if
 * only blanks, which then give "?"), else the user name.
 */
export function initials(displayName?: string | null, username?: string | null): string {
  const source = displayName ? displayName : (username ?? '');
  const words = source.trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return '?';
  if (words.length === 1) return [...words[0]].slice(0, 2).join('').toUpperCase();
  return ([...words[0]][0] + [...words[words.length - 1]][0]).toUpperCase();
}

/** A stored RFC 3339 time as the viewer's local date; an unreadable text is shown as it is. */
export function localDate(text: string | null | undefined): string {
  if (!text) return '';
  const time = new Date(text);
  return Number.isNaN(time.getTime()) ? text : time.toLocaleDateString();
}

export function roleLabel(role: string): string {
  return role === 'admin' ? 'Admin' : 'Member';
}
