// What the Cloudflare page computes without the core: formats, expiry
// states, toast texts, purge items, chart coverage.
import type { CfZoneSummary, DnsRecord, DomainExpiry } from '../../generated/commands';

export type Tone = 'ok' | 'am' | 'bad' | 'cy';

export const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;
export const s = (n: number) => (n === 1 ? '' : 's');

export const numberFormat = (n: number) => n.toLocaleString(undefined, { maximumFractionDigits: 0 });

export function byteFormat(n: number): string {
  if (n < 1024) return `${n} B`;
  const units = ['KB', 'MB', 'GB', 'TB', 'PB'];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v >= 100 ? v.toFixed(0) : v.toFixed(1)} ${units[i]}`;
}

export function dateFormat(text: string | null | undefined, withTime = false): string {
  if (!text) return '';
  const t = Date.parse(text);
  if (Number.isNaN(t)) return text;
  const d = new Date(t);
  return withTime ? d.toLocaleString() : d.toLocaleDateString();
}

export const sslTone = (mode: string): Tone => (mode === 'off' ? 'bad' : mode === 'strict' ? 'ok' : 'am');
export const statusTone = (status: string): Tone => (status === 'active' ? 'ok' : 'am');

export type ExpiryState = 'none' | 'critical' | 'warning' | 'ok';

export function expiryState(e: DomainExpiry | undefined): ExpiryState {
  if (!e || e.error || e.daysLeft === undefined || e.daysLeft === null) return 'none';
  if (e.daysLeft <= 7) return 'critical';
  if (e.daysLeft <= 30) return 'warning';
  return 'ok';
}

export function checkExpiryToast(records: DomainExpiry[]): { text: string; tone: 'ok' | 'warn' } {
  const soon = records.filter((r) => typeof r.daysLeft === 'number' && r.daysLeft <= 30).length;
  const unpublished = records.filter((r) => typeof r.daysLeft !== 'number').length;
  let text = `Checked ${records.length} domain${s(records.length)}`;
  if (soon > 0) text += ` — ${soon} expiring within 30 days`;
  if (unpublished > 0) text += ` — ${unpublished} with no published expiry`;
  return { text: `${text}.`, tone: soon > 0 ? 'warn' : 'ok' };
}

const PLAIN = ['A', 'AAAA', 'CNAME', 'MX', 'NS', 'PTR', 'TXT', 'SPF'];
export const isStructured = (r: DnsRecord) =>
  !!r.data && typeof r.data === 'object' && !Array.isArray(r.data) && Object.keys(r.data).length > 0 && !PLAIN.includes(r.type);
export const isProxiable = (type: string) => type === 'A' || type === 'AAAA' || type === 'CNAME';
export const isEnterprise = (zone: CfZoneSummary | undefined) => !!zone && zone.plan.toLowerCase().includes('enterprise');

export interface EditForm { name: string; content: string; priority: string; data: string; ttl: number; proxied: boolean }

/** The checks of the edit dialog, in order; null when the form may be sent. */
export function editProblem(record: DnsRecord, form: EditForm, enterprise: boolean): string | null {
  const structured = isStructured(record);
  if (!form.name.trim() || (!structured && !form.content.trim())) return 'Name and content are required.';
  const min = enterprise ? 30 : 60;
  const proxiedTtl = isProxiable(record.type) && form.proxied;
  const ttl = proxiedTtl ? 1 : form.ttl;
  if (ttl !== 1 && !(Number.isInteger(ttl) && ttl >= min && ttl <= 86400)) return `TTL must be Auto or an integer from ${min} to 86400 seconds.`;
  const hasPriority = record.type === 'MX' || (record.type === 'SRV' && !structured);
  if (hasPriority && form.priority.trim() !== '') {
    const p = Number(form.priority);
    if (!Number.isInteger(p) || p < 0 || p > 65535) return 'Priority must be an integer from 0 to 65535.';
  }
  if (structured) {
    try {
      const v = JSON.parse(form.data);
      if (!v || typeof v !== 'object' || Array.isArray(v)) return 'Structured data must be a valid JSON object.';
    } catch {
      return 'Structured data must be a valid JSON object.';
    }
  }
  return null;
}

/** The record as update_record takes it, from a form that passed editProblem. */
export function editedRecord(record: DnsRecord, form: EditForm): DnsRecord {
  const structured = isStructured(record);
  const proxied = isProxiable(record.type) && form.proxied;
  const out: DnsRecord = { ...record, name: form.name.trim(), content: structured ? record.content : form.content, proxied, ttl: proxied ? 1 : form.ttl };
  if (record.type === 'MX' || (record.type === 'SRV' && !structured)) out.priority = form.priority.trim() === '' ? record.priority : Number(form.priority);
  if (structured) out.data = JSON.parse(form.data);
  else delete out.data;
  return out;
}

export function transferToast(rows: { ok: boolean }[], mode: 'copy' | 'cut'): { text: string; tone: 'ok' | 'warn' | 'bad' } {
  const k = rows.filter((r) => r.ok).length;
  const f = rows.length - k;
  const verb = mode === 'copy' ? 'Copied' : 'Moved';
  if (f === 0) return { text: `${verb} to ${k} domain${s(k)}.`, tone: 'ok' };
  return { text: `${verb} to ${k}, failed for ${f}.`, tone: k > 0 ? 'warn' : 'bad' };
}

export function batchToast(label: string, rows: { ok: boolean; skipped: boolean }[]): { text: string; tone: 'ok' | 'warn' } {
  const a = rows.filter((r) => r.ok && !r.skipped).length;
  const sk = rows.filter((r) => r.skipped).length;
  const f = rows.filter((r) => !r.ok && !r.skipped).length;
  return { text: `${label}: ${a} applied, ${sk} skipped, ${f} failed.`, tone: f > 0 ? 'warn' : 'ok' };
}

export function purgeToast(rows: { ok: boolean }[]): { text: string; tone: 'ok' | 'warn' | 'bad' } {
  const n = rows.length;
  const k = rows.filter((r) => r.ok).length;
  if (k === n) return { text: `Cache purged for ${k} domain${s(k)}.`, tone: 'ok' };
  return { text: `Purged ${k} of ${n} domains, ${n - k} failed.`, tone: k > 0 ? 'warn' : 'bad' };
}

export const purgeItems = (text: string) => text.split(/[\n\r,]+/).map((t) => t.trim()).filter((t) => t !== '');

export function cacheTtlLabel(value: string): string {
  const t = Number(value);
  if (value.trim() === '' || Number.isNaN(t) || t === 0) return 'Respect existing headers';
  if (t < 3600) return `${t / 60} minute${t === 60 ? '' : 's'}`;
  if (t < 86400) return `${t / 3600} hour${t === 3600 ? '' : 's'}`;
  if (t < 2592000) return `${t / 86400} day${t === 86400 ? '' : 's'}`;
  if (t < 31536000) return `${Math.round(t / 2592000)} month${t === 2592000 ? '' : 's'}`;
  return `${Math.round(t / 31536000)} year`;
}

const SECURITY_LEVELS: Record<string, string> = { off: 'Off (Enterprise)', essentially_off: 'Essentially off', low: 'Low', medium: 'Medium', high: 'High', under_attack: "I'm under attack!" };

export function settingValueLabel(id: string, value: string): string {
  if (id === 'security_level') return SECURITY_LEVELS[value] ?? value;
  if (id === 'min_tls_version') return `TLS ${value}`;
  if (id === 'browser_cache_ttl') return cacheTtlLabel(value);
  return value;
}

/** Hours the series covers, or null when it cannot say (fewer than two readable points). */
export function coveredHours(series: { ts: string }[]): number | null {
  if (series.length < 2) return null;
  const first = Date.parse(series[0].ts);
  const last = Date.parse(series[series.length - 1].ts);
  if (Number.isNaN(first) || Number.isNaN(last) || last <= first) return null;
  const step = (last - first) / (series.length - 1);
  return (last - first + step) / 3_600_000;
}

/** Days shown in the coverage callout, or null when none is due. */
export function coverageDays(series: { ts: string }[], hours: number): number | null {
  const covered = coveredHours(series);
  if (covered === null || covered >= 0.8 * hours) return null;
  return Math.max(1, Math.round(covered / 24));
}

export const chartX = (i: number, n: number) => (n === 1 ? 500 : (i / (n - 1)) * 1000);
export const chartY = (v: number, max: number) => 144 - (v / Math.max(1, max)) * 138;

/** Whole days from now to the date (a part of a day counts whole), or null. */
export function daysLeft(text: string, now = Date.now()): number | null {
  const t = Date.parse(text);
  if (!text || Number.isNaN(t)) return null;
  return Math.ceil((t - now) / 86_400_000);
}

export const ruleModes = [
  { key: 'block', label: 'Block', tone: 'bad' as Tone, past: 'blocked' },
  { key: 'challenge', label: 'Challenge (Captcha)', tone: 'am' as Tone, past: 'challenged with a captcha' },
  { key: 'js_challenge', label: 'JS Challenge', tone: 'am' as Tone, past: 'given a JavaScript challenge' },
  { key: 'managed_challenge', label: 'Managed Challenge', tone: 'am' as Tone, past: 'given a managed challenge' },
  { key: 'whitelist', label: 'Allow (whitelist)', tone: 'ok' as Tone, past: 'allowed past security checks' },
];
export const ruleMode = (mode: string) => ruleModes.find((m) => m.key === mode) ?? { key: mode, label: mode, tone: 'am' as Tone, past: mode };
