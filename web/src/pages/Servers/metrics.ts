// The figures' side of the Servers page: the fleet polling loop's rules, the
// number formats, and the texts of the Tests panel.
import { invoke, pollCore } from '../../lib/ipc';
import { featureAllowed, metricsFresh, type Metrics, type Server, type ServerPermissions } from './model';
import type { DbTestResult, LoadTestScore, PingResult } from '../../generated/commands';

export type { DbTestResult, LoadTestScore, PingResult };

export const pollMetrics = (serverId: string, signal?: AbortSignal) => pollCore('poll_metrics', { serverId }, { signal });
export const runPingTest = (serverId: string) => invoke('run_ping_test', { serverId });
export const runLoadTest = (serverId: string, kind: LoadKind) => invoke('run_load_test', { serverId, kind });
export const runDbTest = (serverId: string) => invoke('run_db_test', { serverId });

export type LoadKind = 'cpu' | 'ram' | 'disk';
/** Seconds between two polls of a server: at least 5, 15 when unset. */
export function pollIntervalMs(server: Pick<Server, 'pollIntervalSec'>): number {
  return (!server.pollIntervalSec ? 15 : Math.max(5, server.pollIntervalSec)) * 1000;
}

/** What, when changed, makes earlier figures of a server meaningless. */
export function identityKey(s: Server): string {
  return JSON.stringify([s.host, s.metricSource, s.pollIntervalSec, s.access, s.sourceIntegrationId ?? null, s.sourceVmid ?? null, s.sourceNode ?? null, s.jumpServerId ?? null]);
}

export function polled(servers: readonly Server[], perms: readonly ServerPermissions[] | null): Server[] {
  return servers.filter((s) => s.metricSource !== 'none' && featureAllowed(perms, s.id, 'metrics'));
}

/** An answer is taken only for the server it names and only while it is valid and fresh. */
export function acceptable(server: Server, m: Metrics | undefined, now: number): boolean {
  return !!m && m.serverId === server.id && metricsFresh(server, m, now);
}

// Every format draws "—" for a figure that is not a finite number, so no
// figure can break a view however it arrived.
export function pctText(v: number): string {
  if (!Number.isFinite(v)) return '—';
  return `${Math.round(v)}%`;
}

export function gbText(v: number): string {
  if (!Number.isFinite(v)) return '—';
  if (v >= 100) return String(Math.round(v));
  return String(Number(v.toFixed(1)));
}

export function kbpsText(v: number): string {
  if (!Number.isFinite(v)) return '—';
  return v >= 100 ? String(Math.round(v)) : v.toFixed(1);
}

export function panelNumber(v: number | null | undefined): string {
  if (v === null || v === undefined || !Number.isFinite(v)) return '—';
  if (Number.isInteger(v)) return String(v);
  return String(Number(v.toFixed(1)));
}

export function pingText(r: PingResult): string {
  return `${r.received}/${r.sent} received · ${panelNumber(r.lossPct)}% loss · avg ${panelNumber(r.avgMs)}ms (min ${panelNumber(r.minMs)} / max ${panelNumber(r.maxMs)})`;
}

export function loadText(r: LoadTestScore): string {
  return `${panelNumber(r.score)} ${r.unit} — ${r.detail}`;
}

export function dbText(r: DbTestResult): string {
  return `${r.engine} · ${panelNumber(r.queries)} queries · ${panelNumber(r.qps)} qps · avg ${panelNumber(r.avgMs)}ms`;
}
