// The Logs page's rules that do not need React: filter building, texts, checks.
import type { AppEvent, EventFilter as CoreEventFilter, LogPage, MailRule, MailRuleInput } from '../../generated/commands';

export type { AppEvent, LogPage, MailRule };

export const CATEGORIES: readonly (readonly [string, string])[] = [
  ['server', 'Server'],
  ['cloudflare', 'Cloudflare'],
  ['schedule', 'Schedule'],
  ['patch', 'Patch'],
  ['team', 'Team'],
  ['support', 'Support'],
  ['integration', 'Integration'],
  ['mail', 'Mail'],
  ['system', 'System'],
];

export const SEVERITIES = ['info', 'warn', 'error'] as const;
export const PAGE_SIZE = 100;
export const REFRESH_MS = 15_000;
export const SEARCH_DELAY_MS = 300;
export const EXPORT_FORMATS = ['csv', 'pdf', 'json'] as const;
export type ExportFormat = (typeof EXPORT_FORMATS)[number];

/** The severities an event may have. */
export type Severity = AppEvent['severity'];

/** The filter the page sends: always a severity and a page's place, the other conditions only when chosen. */
export type EventFilter = Omit<CoreEventFilter, 'minSeverity' | 'offset' | 'limit'> & { minSeverity: Severity; offset: number; limit: number };

export interface FilterState {
  categories: readonly string[];
  minSeverity: Severity;
  search: string;
  user: string;
}

export function categoryLabel(category: string): string {
  return CATEGORIES.find(([key]) => key === category)?.[1] ?? '';
}

/** Absent keys mean "no condition" to the core, so empty choices are left out. */
export function buildFilter(state: FilterState, offset: number): EventFilter {
  const filter: EventFilter = { minSeverity: state.minSeverity, offset, limit: PAGE_SIZE };
  if (state.categories.length > 0) filter.categories = CATEGORIES.map(([k]) => k).filter((k) => state.categories.includes(k));
  const search = state.search.trim();
  if (search !== '') filter.search = search;
  if (state.user !== '') filter.user = state.user;
  return filter;
}

export function toggle(list: readonly string[], item: string): string[] {
  return list.includes(item) ? list.filter((x) => x !== item) : [...list, item];
}

export const plural = (n: number): string => (n === 1 ? '' : 's');

export function monthsText(n: number): string {
  return `${n} ${n === 1 ? 'month' : 'months'}`;
}

export function summaryText(loading: boolean, shown: number, total: number, retention: number): string {
  return `${loading ? 'Loading…' : `${shown} of ${total} events`} · retention ${monthsText(retention)}`;
}

/** "Load more" keeps what is shown and adds only events not yet listed. */
export function appendNew(shown: readonly AppEvent[], more: readonly AppEvent[]): AppEvent[] {
  const seen = new Set(shown.map((e) => e.id));
  return [...shown, ...more.filter((e) => !seen.has(e.id))];
}

export const RETENTION_MESSAGE = 'Retention must be between 1 and 24 months.';

/** The months to save, or null when the field may not be sent. */
export function parseRetention(text: string): number | null {
  const trimmed = text.trim();
  const value = trimmed === '' ? NaN : Number(trimmed);
  if (!Number.isFinite(value)) return null;
  const months = Math.floor(value);
  return months >= 1 && months <= 24 ? months : null;
}

const two = (n: number) => String(n).padStart(2, '0');

export function exportName(format: ExportFormat, now: Date): string {
  const stamp = `${now.getUTCFullYear()}${two(now.getUTCMonth() + 1)}${two(now.getUTCDate())}-${two(now.getUTCHours())}${two(now.getUTCMinutes())}${two(now.getUTCSeconds())}`;
  return `morvane-logs-${stamp}.${format}`;
}

export function metaText(meta: unknown): string | null {
  if (!meta || typeof meta !== 'object' || Array.isArray(meta) || Object.keys(meta).length === 0) return null;
  return JSON.stringify(meta, null, 2);
}

export function splitRecipients(text: string): string[] {
  return text.split(/[\s,]+/).filter((piece) => piece !== '');
}

// text @ text . text, no white space, and only one at sign before the dot
const ADDRESS = /^[^\s@]+@[^\s@]+\.[^\s]+$/;

export function looksLikeAddress(piece: string): boolean {
  return ADDRESS.test(piece);
}

export interface RuleForm {
  name: string;
  categories: string[];
  minSeverity: Severity;
  recipients: string;
  throttle: string;
}

/** A rule as the editor sends it: every field given. */
export type RuleRecord = Required<MailRuleInput>;

/** The record to send, or the sentence that stops the save. */
export function checkRule(form: RuleForm, enabled: boolean): { record: RuleRecord } | { error: string } {
  const name = form.name.trim();
  if (name === '') return { error: 'Name is required.' };
  const recipients = splitRecipients(form.recipients);
  if (recipients.length === 0) return { error: 'At least one recipient is required.' };
  const bad = recipients.find((r) => !looksLikeAddress(r));
  if (bad !== undefined) return { error: `"${bad}" doesn't look like a valid email address.` };
  const value = form.throttle.trim() === '' ? NaN : Number(form.throttle);
  const throttleMin = Math.floor(value);
  if (!Number.isFinite(value) || throttleMin < 1) return { error: 'Throttle must be at least 1 minute.' };
  return { record: { name, enabled, categories: form.categories, minSeverity: form.minSeverity, recipients, throttleMin } };
}

export function ruleCategoriesText(categories: readonly string[]): string {
  return categories.length === 0 ? 'all' : categories.map(categoryLabel).join(', ');
}

export function ellipsize(text: string, max: number): string {
  return text.length <= max ? text : `${text.slice(0, max - 1)}…`;
}
