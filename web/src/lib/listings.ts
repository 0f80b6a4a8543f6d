// The core's listings that several views read, each under one key with one
// loader: whichever view (a page, the side menu's readouts, a dialog) asks
// first, the others are given the same answer, and a change invalidates it
// once for all of them.
import { useQueryClient } from '@tanstack/react-query';
import { useCallback } from 'react';
import type { Authentication, CfZoneSummary, GdriveStatus, Integration, QuorvelStatus, Schedule, User } from '../generated/commands';
import { asList, asMemberStatus, asQuorvelStatus, type MemberStatus } from './answers';
import { invoke } from './ipc';
import { useCoreQuery, type CoreQuery, type CoreQueryOptions } from './query';

const LOADERS = {
  list_auths: async (): Promise<Authentication[]> => asList<Authentication>(await invoke('list_auths')),
  list_integrations: async (): Promise<Integration[]> => asList<Integration>(await invoke('list_integrations')),
  list_schedules: async (): Promise<Schedule[]> => asList<Schedule>(await invoke('list_schedules')),
  list_users: async (): Promise<User[]> => asList<User>(await invoke('list_users')),
  list_zones: async (): Promise<CfZoneSummary[]> => asList<CfZoneSummary>(await invoke('list_zones')),
  member_status: async (): Promise<MemberStatus> => asMemberStatus(await invoke('member_status')),
  quorvel_status: async (): Promise<QuorvelStatus | null> => asQuorvelStatus(await invoke('quorvel_status')),
  gdrive_status: async (): Promise<GdriveStatus> => {
    const s: unknown = await invoke('gdrive_status');
    const v = s && typeof s === 'object' ? (s as Partial<GdriveStatus>) : {};
    return { configured: v.configured === true, connected: v.connected === true, ...(typeof v.reason === 'string' ? { reason: v.reason } : {}) };
  },
};

export type ListingName = keyof typeof LOADERS;
export type ListingOf<N extends ListingName> = Awaited<ReturnType<(typeof LOADERS)[N]>>;

// An answer this young is given again to a reader outside a view instead of asking anew.
const SHARED_MS = 1_000;

/** One of the shared listings, held for a view. */
export function useListing<N extends ListingName>(name: N, options: Omit<CoreQueryOptions, 'reads'> = {}): CoreQuery<ListingOf<N>> {
  return useCoreQuery<ListingOf<N>>([name], LOADERS[name] as () => Promise<ListingOf<N>>, options);
}

/**
 * Reads a shared listing outside a view's render (a readout, a loader of
 * several answers, a look after an action), through the same cache: an
 * answer younger than `maxAgeMs` is given again, an older one asked anew for
 * every view that shows it. A failure rejects.
 */
export function useListingReader(): <N extends ListingName>(name: N, maxAgeMs?: number) => Promise<ListingOf<N>> {
  const client = useQueryClient();
  return useCallback(
    <N extends ListingName>(name: N, maxAgeMs = SHARED_MS) => client.fetchQuery({ queryKey: [name], queryFn: LOADERS[name] as () => Promise<ListingOf<N>>, staleTime: maxAgeMs }),
    [client],
  );
}
