// The Proxmox records the Servers page shows, their number forms, and the
// rules for matching guests to imported servers and offering power actions.
import type { Server } from '../model';
import type { PveGuestRow, PveNodeSummary, PveOverview, PveStorageSummary, PveTask, PveVmInfo } from '../../../generated/commands';

export type { PveGuestRow, PveNodeSummary, PveOverview, PveStorageSummary, PveTask, PveVmInfo };
export type PveAction = PveTask['action'];
export type PveTaskState = PveTask['state'];


const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];

/** Bytes in the largest unit up to TiB: no decimal in B and KiB, one from MiB on. */
export function formatBytes(n: number | null | undefined): string {
  if (n === null || n === undefined || !Number.isFinite(n) || n < 0) return '—';
  let v = n;
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  return `${u < 2 ? Math.round(v) : v.toFixed(1)} ${UNITS[u]}`;
}

export function formatLoad(f: number | null | undefined): string {
  if (f === null || f === undefined || !Number.isFinite(f)) return '—';
  return `${(f * 100).toFixed(1)}%`;
}

export function formatUptime(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds) || seconds < 0) return '—';
  const d = Math.floor(seconds / 86400);
  const h = Math.floor((seconds % 86400) / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  if (d > 0) return `${d}d ${h}h`;
  if (h > 0) return `${h}h ${m}m`;
  return `${m}m`;
}

/** What the user types to confirm: the action in capitals, one space, the VMID. */
export function confirmationPhrase(action: PveAction, vmid: number): string {
  return `${action.toUpperCase()} ${vmid}`;
}

export const ACTION_LABELS: Record<PveAction, string> = { shutdown: 'Graceful shutdown', reboot: 'Reboot', start: 'Start' };

/** The power actions a guest offers by its reported status. */
export function powerActions(status: string): PveAction[] {
  const s = status.toLowerCase();
  if (s === 'running') return ['shutdown', 'reboot'];
  if (s === 'stopped') return ['start'];
  return [];
}

function isLocalImportOf(s: Server, integrationId: string, row: PveGuestRow): boolean {
  return s.source === 'pve' && s.metricSource === 'pve' && s.sourceIntegrationId === integrationId && s.sourceVmid === row.vmid && s.sourceNode === row.node && !s.fromQuorvel;
}

/** The imported server a guest row belongs to: the row's own, else the first that matches. */
export function matchGuest(row: PveGuestRow, integrationId: string, servers: readonly Server[]): Server | undefined {
  const own = row.serverId ? servers.find((s) => s.id === row.serverId) : undefined;
  if (own && isLocalImportOf(own, integrationId, row)) return own;
  return servers.find((s) => isLocalImportOf(s, integrationId, row));
}

export const OPEN_STATES: readonly PveTaskState[] = ['accepted', 'running', 'unknown'];

export function taskBlocks(tasks: readonly PveTask[], serverId: string, row: PveGuestRow): boolean {
  return tasks.some((t) => t.serverId === serverId && t.vmid === row.vmid && t.node === row.node && OPEN_STATES.includes(t.state));
}

export function sortTasks(tasks: readonly PveTask[]): PveTask[] {
  return [...tasks].sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0));
}

export const UNKNOWN_NOTE = 'Proxmox could not confirm this task status. It is not marked successful.';

/** The note a finished poll leaves under its task. */
export function finalNote(task: PveTask): string {
  if (task.state === 'succeeded') return 'Completed successfully; Proxmox reported exit status OK.';
  if (task.state === 'failed') return `Proxmox task failed${task.message ? `: ${task.message}` : '.'}`;
  return UNKNOWN_NOTE;
}

/** The status cell's first line after the UPID. */
export function taskStatusText(task: PveTask): string {
  if (task.state === 'succeeded') return 'Completed successfully · exit status OK';
  return task.message ? `${task.state} · ${task.message}` : task.state;
}

/** "1 node · 14 guests · 9 running". */
export function hostSummary(o: PveOverview): string {
  const running = o.guests.filter((g) => g.status === 'running').length;
  return `${o.nodes.length} node${o.nodes.length === 1 ? '' : 's'} · ${o.guests.length} guests · ${running} running`;
}

// ---- the host view ----------------------------------------------------------

/** The pill tone of a guest's power state. */
export function powerTone(status: string | undefined): string {
  const s = status?.toLowerCase();
  return s === 'running' ? 'ok' : s === 'stopped' ? 'bad' : '';
}

/** A guest's title: its name, or its type and VMID when it reports none. */
export function guestTitle(row: PveGuestRow): string {
  return row.name || `${row.type.toUpperCase()} ${row.vmid}`;
}

/** The line under a guest's title: node, type in capitals and VMID. */
export function guestLine(row: PveGuestRow): string {
  return `${row.node} · ${row.type.toUpperCase()} ${row.vmid}`;
}

const known = (n: number | null | undefined): n is number => typeof n === 'number' && Number.isFinite(n) && n >= 0;

/** Used and total in the total's unit, so both read alike ("0.5 / 2.0 GiB"); null when not computable. */
export function usedOfTotal(used: number | null | undefined, total: number | null | undefined): string | null {
  if (!known(used) || !known(total) || total === 0 || used > total) return null;
  let u = 0;
  while (total / 1024 ** u >= 1024 && u < UNITS.length - 1) u++;
  const f = (v: number) => (u < 2 ? String(Math.round(v / 1024 ** u)) : (v / 1024 ** u).toFixed(1));
  return `${f(used)} / ${f(total)} ${UNITS[u]}`;
}

/** A share in percent, or null when it is not computable. */
export function share(used: number | null | undefined, total: number | null | undefined): number | null {
  if (!known(used) || !known(total) || total === 0 || used > total) return null;
  return (used / total) * 100;
}

export interface GuestFigures {
  cpuPct: number | null;
  memPct: number | null;
  cpu: { value: string; detail: string };
  ram: { value: string; detail: string };
  disk: { value: string; detail: string };
  network: { value: string; detail: string };
}

const pct = (v: number) => `${Math.round(v)}%`;

/** What a guest card shows of a row's live figures. */
export function guestFigures(row: PveGuestRow): GuestFigures {
  const cpuPct = known(row.cpu) ? row.cpu * 100 : null;
  const memPct = share(row.memoryUsed, row.memoryTotal);
  const diskPct = share(row.diskUsed, row.diskTotal);
  return {
    cpuPct,
    memPct,
    cpu: { value: cpuPct === null ? 'Unknown' : pct(cpuPct), detail: row.cpuCores !== null && row.cpuCores !== undefined ? `${row.cpuCores} cores` : 'Core count unknown' },
    ram: { value: usedOfTotal(row.memoryUsed, row.memoryTotal) ?? 'Usage unknown', detail: memPct === null ? '' : `${pct(memPct)} used` },
    disk: {
      value: usedOfTotal(row.diskUsed, row.diskTotal) ?? 'Usage unknown',
      detail: diskPct !== null ? `${pct(diskPct)} used` : known(row.diskTotal) ? `${formatBytes(row.diskTotal)} allocated` : '',
    },
    network: { value: 'Unknown', detail: 'Not reported by inventory' },
  };
}

/** One card of the host view: a guest with its imported server when there is one. */
export interface HostGuest {
  row: PveGuestRow;
  server?: Server;
}

export function hostGuests(o: PveOverview, servers: readonly Server[]): HostGuest[] {
  return o.guests.map((row) => ({ row, server: matchGuest(row, o.integrationId, servers) }));
}

/** Servers imported from this integration that no live guest stands for (a deleted guest, or no snapshot yet). */
export function orphanImports(integrationId: string, guests: readonly HostGuest[], servers: readonly Server[]): Server[] {
  const shown = new Set(guests.map((g) => g.server?.id).filter(Boolean));
  return servers.filter((s) => s.source === 'pve' && s.sourceIntegrationId === integrationId && !shown.has(s.id));
}

/** "3 guests · 1 imported · 1 node". */
export function hostCounts(o: PveOverview, guests: readonly HostGuest[]): string {
  const imported = guests.filter((g) => g.server).length;
  return `${o.guests.length} guest${o.guests.length === 1 ? '' : 's'} · ${imported} imported · ${o.nodes.length} node${o.nodes.length === 1 ? '' : 's'}`;
}

export const STALE_LEAD = 'Live inventory refresh failed. Showing the last successful snapshot when available. ';

/** What the host view says in place of its cards when it has no snapshot. */
export function hostWaiting(connected: boolean, loading: boolean, error: string | undefined): string {
  if (!connected) return 'Reconnect this integration to load live inventory.';
  if (loading) return 'Loading live inventory…';
  if (error !== undefined) return 'Inventory unavailable';
  return 'Waiting for live inventory';
}
