// The Scheduler page's texts and form checks, apart from the page so they can
// be tested on their own.
import type { Cadence, CfScheduleAction, Schedule, ScheduleInput } from '../../generated/commands';

export const WEEKDAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];

export const CF_ACTIONS: [string, string][] = [
  ['ssl-full', 'SSL → Full'],
  ['ssl-strict', 'SSL → Strict'],
  ['waf-on', 'WAF on'],
  ['always-https-on', 'Always-HTTPS on'],
  ['cache-purge', 'Cache purge'],
  ['set-ssl', 'Set SSL mode'],
];

export const SSL_MODES: [string, string][] = [
  ['off', 'Off'],
  ['flexible', 'Flexible'],
  ['full', 'Full'],
  ['strict', 'Strict'],
];

export const REPEATS: [string, string][] = [
  ['once', 'Once'],
  ['interval', 'Interval'],
  ['daily', 'Daily'],
  ['weekly', 'Weekly'],
];

export function localDateTime(text: string | null | undefined): string {
  if (!text) return '';
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : d.toLocaleString();
}

export function cadenceText(c: Cadence): string {
  switch (c.kind) {
    case 'once':
      return c.at ? `once at ${localDateTime(c.at)}` : 'once';
    case 'interval':
      return `every ${Math.max(1, c.everyMin ?? 1)} min`;
    case 'daily':
      return `daily at ${c.time ?? '00:00'}`;
    default:
      return `weekly on ${WEEKDAYS[c.weekday ?? 0] ?? WEEKDAYS[0]} at ${c.time ?? '00:00'}`;
  }
}

function plural(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? '' : 's'}`;
}

export function targetsText(s: Schedule): string {
  if (s.kind === 'server-command') return plural(s.serverIds.length, 'server');
  return plural(s.cfAction?.zoneIds.length ?? 0, 'zone');
}

export function actionText(s: Schedule): string {
  const a = s.cfAction;
  if (!a) return '—';
  if (a.kind === 'ssl') return `SSL mode → ${a.mode}`;
  return CF_ACTIONS.find(([v]) => v === a.op)?.[1] ?? a.op;
}

export function countdown(s: Schedule, nowMs: number): string {
  if (!s.enabled || !s.nextRunAt) return '—';
  const d = Date.parse(s.nextRunAt) - nowMs;
  if (Number.isNaN(d)) return '—';
  if (d <= 0) return 'due now';
  const sec = Math.floor(d / 1000);
  if (sec < 60) return `in ${sec}s`;
  const m = Math.floor(sec / 60);
  if (m < 60) return `in ${m}m ${sec % 60}s`;
  const h = Math.floor(m / 60);
  if (h < 24) return `in ${h}h ${m % 60}m`;
  return `in ${Math.floor(h / 24)}d ${h % 24}h`;
}

export function durationText(startedAt: string, finishedAt: string): string {
  const ms = Date.parse(finishedAt) - Date.parse(startedAt);
  if (Number.isNaN(ms) || ms < 0) return '—';
  if (ms < 1000) return `${ms}ms`;
  return `${(ms / 1000).toFixed(1)}s`;
}

export type RunStatus = 'missed' | 'ok' | 'failed';
export function runStatus(r: { ok: boolean; missed: boolean }): RunStatus {
  return r.missed ? 'missed' : r.ok ? 'ok' : 'failed';
}
export const STATUS_TONE: Record<RunStatus, string> = { missed: 'am', ok: 'ok', failed: 'bad' };

export interface FormState {
  name: string;
  kind: ScheduleInput['kind'];
  serverIds: string[];
  script: string;
  action: string;
  sslMode: string;
  zoneIds: string[];
  repeat: string;
  runAt: string;
  everyMin: string;
  time: string;
  weekday: string;
}

/** The local "YYYY-MM-DDTHH:MM" of a stored time, or empty. */
export function localInputValue(text: string | null | undefined): string {
  if (!text) return '';
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return '';
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
}

export function initialForm(s: Schedule | null): FormState {
  const c = s?.cadence;
  const a = s?.cfAction;
  return {
    name: s?.name ?? '',
    kind: s?.kind ?? 'server-command',
    serverIds: s?.serverIds ?? [],
    script: s?.script ?? '',
    action: a ? (a.kind === 'ssl' ? 'set-ssl' : a.op) : 'ssl-full',
    sslMode: a?.kind === 'ssl' ? a.mode : 'full',
    zoneIds: a?.zoneIds ?? [],
    repeat: c?.kind ?? 'daily',
    runAt: localInputValue(c?.at),
    everyMin: c?.everyMin != null ? String(c.everyMin) : '30',
    time: c?.time ?? '03:00',
    weekday: c?.weekday != null ? String(c.weekday) : '1',
  };
}

/** The input to send, or the sentence that stops the save. */
export function formInput(f: FormState, enabled: boolean, nowMs: number): ScheduleInput | string {
  if (f.name.trim() === '') return 'Name is required.';
  if (f.kind === 'server-command') {
    if (f.serverIds.length === 0) return 'Pick at least one target server.';
    if (f.script.trim() === '') return 'Script must not be empty.';
  }
  if (f.kind === 'cloudflare' && f.zoneIds.length === 0) return 'Pick at least one zone.';
  let cadence: Cadence;
  if (f.repeat === 'once') {
    if (!f.runAt) return 'Pick a date and time for the one-off run.';
    const t = new Date(f.runAt);
    if (Number.isNaN(t.getTime())) return 'Invalid date/time.';
    if (t.getTime() <= nowMs) return 'The one-off run time must be in the future.';
    cadence = { kind: 'once', at: t.toISOString() };
  } else if (f.repeat === 'interval') {
    const n = Math.trunc(Number(f.everyMin));
    if (f.everyMin.trim() === '' || !Number.isFinite(n) || n <= 0) return 'Interval must be at least 1 minute.';
    cadence = { kind: 'interval', everyMin: n };
  } else {
    if (!/^\d\d:\d\d$/.test(f.time)) return 'Pick a time (HH:MM).';
    cadence = f.repeat === 'daily' ? { kind: 'daily', time: f.time } : { kind: 'weekly', time: f.time, weekday: Number(f.weekday) };
  }
  const input: ScheduleInput = {
    name: f.name.trim(),
    kind: f.kind,
    enabled,
    serverIds: f.kind === 'server-command' ? f.serverIds : [],
    script: f.kind === 'server-command' ? f.script : '',
    cadence,
  };
  if (f.kind === 'cloudflare') {
    const action: CfScheduleAction =
      f.action === 'set-ssl' ? { kind: 'ssl', mode: f.sslMode, zoneIds: f.zoneIds } : { kind: 'batch', op: f.action, zoneIds: f.zoneIds };
    input.cfAction = action;
  }
  return input;
}
