// The Proxmox host cards of the Servers page, each with its live summary,
// refreshed in the background while the window is visible.
import { useQueries } from '@tanstack/react-query';
import { useCallback, useMemo } from 'react';
import { errorText } from '../../../lib/errors';
import type { Integration } from '../model';
import { loadOverview, overviewKey } from './load';
import { hostSummary, type PveOverview } from './model';

export const HOST_POLL_MS = 15_000;

export interface HostState {
  overview?: PveOverview;
  error?: string;
  /** An overview request is in flight. */
  loading?: boolean;
}

/**
 * The last good overview and the last error of each connected integration,
 * kept apart: each the integration's one answer in the cache, polled while
 * the window is visible and no panel of one is open, and read again when the
 * window comes back.
 */
export function usePveOverviews(hosts: readonly Integration[], paused: boolean): Record<string, HostState> {
  const key = hosts
    .filter((h) => h.status === 'connected')
    .map((h) => h.id)
    .join('\n');
  const connected = useMemo(() => (key === '' ? [] : key.split('\n')), [key]);
  // One function for the same hosts, so an unchanged set of answers is the same state.
  const combine = useCallback(
    (results: { data?: PveOverview; isError: boolean; error: unknown; isFetching: boolean }[]) => {
      const state: Record<string, HostState> = {};
      results.forEach((r, i) => {
        state[connected[i]] = { overview: r.data, error: r.isError ? errorText(r.error) : undefined, loading: r.isFetching };
      });
      return state;
    },
    [connected],
  );
  return useQueries({
    queries: connected.map((id) => ({
      queryKey: overviewKey(id),
      queryFn: () => loadOverview(id),
      refetchInterval: paused ? (false as const) : HOST_POLL_MS,
      refetchIntervalInBackground: false,
      refetchOnWindowFocus: !paused,
    })),
    combine,
  });
}

export function hostLine(h: Integration, s: HostState | undefined): string {
  if (h.status !== 'connected') return 'Reconnect to load inventory';
  if (s?.overview) return hostSummary(s.overview) + (s.error ? ' · stale snapshot' : '');
  return s?.error ? 'Live inventory unavailable' : 'Live inventory loading';
}

export const hostAddress = (h: Integration) => h.config?.host || h.detail || 'Proxmox integration';

export function StatusPill({ status }: { status: string }) {
  return <span className={`pill ${status === 'connected' ? 'ok' : status === 'error' ? 'bad' : ''}`}>{status}</span>;
}

export interface PveHostCardsProps {
  hosts: readonly Integration[];
  overviews: Record<string, HostState>;
  onOpen: (h: Integration) => void;
  onManage: (h: Integration) => void;
}

/** One card per host; the button on its name (named with its state) opens the host's view, "Manage" its panel; a press elsewhere on the card opens it too, for the mouse. */
export function PveHostCards({ hosts, overviews, onOpen, onManage }: PveHostCardsProps) {
  if (hosts.length === 0) return null;
  return (
    <div className="server-cards pve-hosts" role="list" aria-label="Proxmox hosts">
      {hosts.map((h) => (
        <article key={h.id} className="card pve-host-card" role="listitem" aria-label={h.name} data-integration-id={h.id} onClick={() => onOpen(h)}>
          <header className="pve-host-head">
            <button
              type="button"
              className="link-btn pve-host-name"
              aria-label={`${h.name}, ${h.status}`}
              onClick={(e) => {
                e.stopPropagation();
                onOpen(h);
              }}
            >
              {h.name}
            </button>
            <StatusPill status={h.status} />
          </header>
          <p className="mono">{hostAddress(h)}</p>
          <p className="note">{hostLine(h, overviews[h.id])}</p>
          <button
            type="button"
            className="btn btn-small"
            onClick={(e) => {
              e.stopPropagation();
              onManage(h);
            }}
          >
            Manage
          </button>
        </article>
      ))}
    </div>
  );
}
