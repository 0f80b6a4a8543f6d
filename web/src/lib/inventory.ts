// The inventory records as the core sends them, and the one listing of the
// servers every view shares: one query, so one `list_servers` answer feeds the
// Servers page, the side menu, the Team tabs, the Scheduler and the rest.
import { useQueryClient } from '@tanstack/react-query';
import { useCallback, useMemo } from 'react';
import { pollCore } from './ipc';
import { useCoreQuery, type CoreQuery, type CoreQueryOptions } from './query';
import type { Server } from '../generated/commands';

export type { AccessMethod, Authentication, Integration, Server, ServerNote } from '../generated/commands';

/** Counts of the fleet the Servers page publishes for the side menu: the interface's own, no answer of the core. */
export interface FleetSummary {
  total: number;
  up: number;
  down: number;
  unknown: number;
}

export const SERVERS_KEY = ['list_servers'] as const;

const isString = (v: unknown): v is string => typeof v === 'string';
const soundAccess = (a: unknown) => !!a && typeof a === 'object' && typeof (a as { protocol?: unknown }).protocol === 'string';

/** Lists default to empty so a record missing one cannot break the page; a sound record is kept as it is, not copied. */
export function normaliseServer(raw: unknown): Server | null {
  if (!raw || typeof raw !== 'object') return null;
  const s = raw as Partial<Server>;
  if (typeof s.id !== 'string') return null;
  const sound =
    isString(s.name) &&
    isString(s.host) &&
    isString(s.source) &&
    (s.group === null || isString(s.group)) &&
    Array.isArray(s.tags) &&
    s.tags.every(isString) &&
    Array.isArray(s.access) &&
    s.access.every(soundAccess) &&
    Array.isArray(s.notes);
  if (sound) return s as Server;
  return {
    ...(s as Server),
    name: typeof s.name === 'string' ? s.name : '',
    host: typeof s.host === 'string' ? s.host : '',
    tags: Array.isArray(s.tags) ? s.tags.filter((t): t is string => typeof t === 'string') : [],
    group: typeof s.group === 'string' ? s.group : null,
    source: typeof s.source === 'string' ? s.source : '',
    access: Array.isArray(s.access) ? s.access.filter(soundAccess) : [],
    notes: Array.isArray(s.notes) ? s.notes : [],
  };
}

export function normaliseServers(raw: unknown): Server[] {
  return Array.isArray(raw) ? raw.map(normaliseServer).filter((s): s is Server => s !== null) : [];
}

// The cache holds the listing as answered (a count reads every entry); views
// read it normalised, made again only when the answer changed. It is polled,
// and an answer the same as the last is the same value, unparsed.
async function loadListing(): Promise<unknown[]> {
  const answer: unknown = await pollCore('list_servers', {}, { keep: true });
  return Array.isArray(answer) ? answer : [];
}

// Each answer is normalised once for every view and every visit of a page,
// so a view opened again finds the fleet's records ready, and the same ones.
const normalised = new WeakMap<readonly unknown[], Server[]>();
function normalisedOnce(listing: readonly unknown[]): Server[] {
  let servers = normalised.get(listing);
  if (!servers) normalised.set(listing, (servers = normaliseServers(listing)));
  return servers;
}

/** The fleet as the core lists it, shared by every view under one key. */
export function useServerList(options: Omit<CoreQueryOptions, 'reads'> = {}): CoreQuery<Server[]> {
  const listing = useCoreQuery<unknown[]>(SERVERS_KEY, loadListing, options);
  const servers = useMemo(() => (listing.data ? normalisedOnce(listing.data) : null), [listing.data]);
  return {
    data: servers,
    get pending() {
      return listing.pending;
    },
    error: listing.error,
    get busy() {
      return listing.busy;
    },
    reload: listing.reload,
    set: listing.set as CoreQuery<Server[]>['set'] as never,
  };
}

/** Reads the shared listing, as answered, outside a view's render (a readout's refresh), loading it when none is fresh. */
export function useServerListReader(): () => Promise<unknown[]> {
  const client = useQueryClient();
  return useCallback(() => client.fetchQuery({ queryKey: SERVERS_KEY, queryFn: loadListing, staleTime: 1_000 }), [client]);
}

/** The shared listing normalised, for a load that needs it beside other answers. */
export function useServersReader(): () => Promise<Server[]> {
  const read = useServerListReader();
  return useCallback(async () => normaliseServers(await read()), [read]);
}
