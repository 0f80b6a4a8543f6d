// The value and one-line status under each side-menu entry. Each readout is
// fetched on its own so one failing command cannot blank the others.
import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import { SERVERS_KEY, useServerListReader } from '../lib/inventory';
import { CORE_CHANGED, invoke } from '../lib/ipc';
import { useListingReader, type ListingName, type ListingOf } from '../lib/listings';
import { changedCommand, touchesAny } from '../lib/query';
import { EVENTS } from '../lib/settings';
import type { FleetSummary } from '../lib/inventory';
import type { PageKey } from './nav';

export type { FleetSummary };

export type Tone = 'ok' | 'warn' | 'bad';

export interface Readout {
  value?: number;
  status: string;
  tone?: Tone;
  history?: number[];
}

export type Readouts = Partial<Record<PageKey, Readout>>;

export const READOUT_PERIOD_MS = 15_000;
export const HISTORY_LENGTH = 24;
export const UNAVAILABLE = 'Status unavailable';

export const FIXED_STATUS: Readouts = {
  servers: { status: 'Server fleet overview' },
  files: { status: 'Local and server files' },
  settings: { status: 'Appearance and preferences' },
  support: { status: 'Support requests' },
  cloudflare: { status: 'DNS and domains' },
};

export function initialReadout(key: PageKey): Readout {
  return FIXED_STATUS[key] ?? { status: 'Checking status…' };
}

export function pushHistory(history: readonly number[] | undefined, value: number): number[] {
  return [...(history ?? []), value].slice(-HISTORY_LENGTH);
}

export function fleetReadout(counts: FleetSummary): Readout {
  return {
    value: counts.total,
    status: `${counts.up} up · ${counts.down} down · ${counts.unknown} unchecked`,
    tone: counts.down > 0 ? 'warn' : counts.up > 0 ? 'ok' : undefined,
  };
}

export function countServers(servers: readonly { status?: unknown }[]): FleetSummary {
  let up = 0;
  let down = 0;
  for (const s of servers) {
    if (s.status === 'up') up++;
    else if (s.status === 'down') down++;
  }
  return { total: servers.length, up, down, unknown: servers.length - up - down };
}

/**
 * The Servers page's last summary wins while it describes the same fleet: it
 * holds what the polls last saw, which the stored statuses never record, so a
 * server answered minutes ago is not "unchecked" once the user is elsewhere.
 */
export function preferredFleet(listed: FleetSummary, summary: { counts: FleetSummary } | null): FleetSummary {
  if (summary && summary.counts.total === listed.total) return summary.counts;
  return listed;
}

export function isFleetSummary(value: unknown): value is FleetSummary {
  if (!value || typeof value !== 'object') return false;
  const v = value as Record<string, unknown>;
  return ['total', 'up', 'down', 'unknown'].every((k) => typeof v[k] === 'number');
}

export function backupReadout(status: { configured?: boolean; connected?: boolean }): Readout {
  if (status.configured && status.connected) return { status: 'Drive connected · encrypted', tone: 'ok' };
  if (status.configured) return { status: 'Drive disconnected' };
  return { status: 'Encrypted local bundles' };
}

export function hostReadout(quorvel: { running?: boolean; devices?: { revoked?: boolean }[] }): Readout {
  const devices = Array.isArray(quorvel.devices) ? quorvel.devices.filter((d) => !d.revoked).length : 0;
  return quorvel.running ? { value: devices, status: 'Server running · enrolled devices', tone: 'ok' } : { value: devices, status: 'Server stopped · enrolled devices' };
}

const count = (list: unknown) => (Array.isArray(list) ? list.length : 0);
const connected = (list: unknown) => (Array.isArray(list) ? list.filter((i) => (i as { status?: unknown } | null)?.status === 'connected').length : 0);

type Fetcher = (previous: Readout | undefined) => Promise<Readout>;

export interface ReadoutContext {
  isAdmin: boolean;
  showLogs: boolean;
  /** A member account that owns this installation's membership sees the Team entry. */
  ownsMembership?: boolean;
  fleetSummary: () => { counts: FleetSummary; at: number } | null;
  /** The shared server listing; the command itself when none is given. */
  listServers?: () => Promise<unknown[]>;
  /** The shared listings; the commands themselves when none is given. */
  read?: ListingReader;
}

type ListingReader = <N extends ListingName>(name: N) => Promise<ListingOf<N>>;
const readByCommand: ListingReader = (name) => (invoke as (command: string) => Promise<never>)(name);

/** What the readouts show is read by these commands; a change to none of them leaves the readouts be. */
const READOUT_READS = ['list_servers', 'list_log_events', 'list_auths', 'list_integrations', 'list_schedules', 'gdrive_status', 'member_status', 'quorvel_status'];

export function readoutFetchers(ctx: ReadoutContext): Partial<Record<PageKey, Fetcher>> {
  const read = ctx.read ?? readByCommand;
  const fetchers: Partial<Record<PageKey, Fetcher>> = {
    servers: async (prev) => {
      const servers = ctx.listServers ? await ctx.listServers() : await invoke('list_servers');
      const listed = countServers((Array.isArray(servers) ? servers : []) as { status?: unknown }[]);
      const fleet = preferredFleet(listed, ctx.fleetSummary());
      return { ...fleetReadout(fleet), history: pushHistory(prev?.history, fleet.up) };
    },
  };
  if (ctx.showLogs) {
    fetchers.logs = async (prev) => {
      const page = await invoke('list_log_events', { filter: { limit: 1 } });
      const total = Number(page?.total ?? 0);
      return { value: total, status: 'Local events · count history', history: pushHistory(prev?.history, total) };
    };
  }
  if (!ctx.isAdmin && ctx.ownsMembership)
    fetchers.team = async () => {
      const m = await read('member_status');
      return !m.host && m.revokedHost ? { status: 'Revoked by the team host', tone: 'warn' } : { status: 'Joined team', tone: 'ok' };
    };
  if (ctx.isAdmin) {
    fetchers.auth = async () => ({ value: count(await read('list_auths')), status: 'Credentials in local vault' });
    // The core lists its whole catalogue, connected or not; the entry counts what is in use.
    fetchers.integrations = async () => ({ value: connected(await read('list_integrations')), status: 'Configured integrations' });
    fetchers.scheduler = async () => ({ value: count(await read('list_schedules')), status: 'Saved schedules' });
    fetchers.backup = async () => backupReadout((await read('gdrive_status')) ?? {});
    fetchers.team = async () => {
      const member = await read('member_status');
      if (member && typeof member.host === 'string' && member.host !== '') return { status: 'Joined team', tone: 'ok' };
      return hostReadout((await read('quorvel_status')) ?? {});
    };
  }
  return fetchers;
}

/**
 * Polls the readouts while a user is signed in: at once (and again when the
 * user or role changes), every 15 s, and when the window becomes visible.
 * A refresh is skipped while hidden or while the previous one still runs.
 */
export function useReadouts(userKey: string | null, isAdmin: boolean, showLogs: boolean, ownsMembership = false): Readouts {
  const [readouts, setReadouts] = useState<Readouts>({});
  const summary = useRef<{ counts: FleetSummary; at: number } | null>(null);
  const latest = useRef<Readouts>({});
  latest.current = readouts;
  const client = useQueryClient();
  const listServers = useServerListReader();
  const read = useListingReader();
  const refreshNow = useRef<() => void>(() => {});

  useEffect(() => {
    const onSummary = (e: Event) => {
      const detail = (e as CustomEvent<unknown>).detail;
      if (!isFleetSummary(detail)) return;
      summary.current = { counts: detail, at: Date.now() };
      const shown = latest.current.servers?.value;
      // A page that counts another number has seen a change the listing has not: read it again.
      if (shown !== undefined && shown !== detail.total) {
        void client.invalidateQueries({ queryKey: SERVERS_KEY }).then(() => refreshNow.current());
        return;
      }
      setReadouts((r) => ({ ...r, servers: { ...fleetReadout(detail), history: r.servers?.history } }));
    };
    window.addEventListener(EVENTS.fleetSummary, onSummary);
    return () => window.removeEventListener(EVENTS.fleetSummary, onSummary);
  }, [client]);

  useEffect(() => {
    latest.current = {};
    summary.current = null;
    setReadouts({});
    if (!userKey) return;
    let alive = true;
    let running = false;
    let again = false;
    const fetchers = readoutFetchers({ isAdmin, showLogs, ownsMembership, fleetSummary: () => summary.current, listServers, read });

    const refresh = async () => {
      if (document.visibilityState === 'hidden') return;
      if (running) return;
      running = true;
      await Promise.all(
        Object.entries(fetchers).map(async ([key, fetch]) => {
          const k = key as PageKey;
          let next: Readout;
          try {
            next = await fetch(latest.current[k]);
          } catch {
            // Keep the last figures; only the status says the refresh failed.
            next = { ...latest.current[k], status: UNAVAILABLE, tone: undefined };
          }
          if (alive) setReadouts((r) => ({ ...r, [k]: next }));
        }),
      );
      running = false;
      if (again && alive) {
        again = false;
        void refresh();
      }
    };
    // A change made in this window shows at once; one that lands while a
    // refresh runs is read by one more refresh right after it.
    const onChange = (e: Event) => {
      if (!touchesAny(changedCommand(e), READOUT_READS)) return;
      if (running) again = true;
      else void refresh();
    };
    refreshNow.current = () => {
      if (running) again = true;
      else void refresh();
    };

    void refresh();
    const timer = setInterval(refresh, READOUT_PERIOD_MS);
    document.addEventListener('visibilitychange', refresh);
    window.addEventListener(CORE_CHANGED, onChange);
    return () => {
      alive = false;
      clearInterval(timer);
      document.removeEventListener('visibilitychange', refresh);
      window.removeEventListener(CORE_CHANGED, onChange);
    };
  }, [userKey, isAdmin, showLogs, ownsMembership, listServers, read]);

  return readouts;
}
