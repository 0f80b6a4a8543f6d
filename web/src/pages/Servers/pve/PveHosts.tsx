// The Proxmox host cards of the Servers page, each with its live summary,
// refreshed in the background while the window is visible.
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../../../lib/errors';
import type { Integration } from '../model';
import { loadOverview } from './load';
import { hostSummary, type PveOverview } from './model';

export const HOST_POLL_MS = 15_000;

interface HostState {
  overview?: PveOverview;
  error?: string;
}

/** The last good overview and the last error of each integration, kept apart. */
export function usePveOverviews(hosts: readonly Integration[], paused: boolean): Record<string, HostState> {
  const [state, setState] = useState<Record<string, HostState>>({});
  const connected = hosts.filter((h) => h.status === 'connected').map((h) => h.id);
  const key = connected.join(',');
  const pausedRef = useRef(paused);
  pausedRef.current = paused;

  useEffect(() => {
    if (key === '') return;
    let alive = true;
    const ids = key.split(',');
    const refresh = () => {
      if (document.hidden || pausedRef.current) return;
      for (const id of ids)
        loadOverview(id)
          .then((o) => alive && setState((s) => ({ ...s, [id]: { overview: o } })))
          .catch((err) => alive && setState((s) => ({ ...s, [id]: { overview: s[id]?.overview, error: errorText(err) } })));
    };
    refresh();
    const timer = setInterval(refresh, HOST_POLL_MS);
    const onVisible = () => !document.hidden && refresh();
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      alive = false;
      clearInterval(timer);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, [key]);
  return state;
}

export function hostLine(h: Integration, s: HostState | undefined): string {
  if (h.status !== 'connected') return 'Reconnect to load inventory';
  if (s?.overview) return hostSummary(s.overview) + (s.error ? ' · stale snapshot' : '');
  return s?.error ? 'Live inventory unavailable' : 'Live inventory loading';
}

export function PveHostCards({ hosts, overviews, onManage }: { hosts: readonly Integration[]; overviews: Record<string, HostState>; onManage: (h: Integration) => void }) {
  if (hosts.length === 0) return null;
  return (
    <div className="server-cards pve-hosts" role="list" aria-label="Proxmox hosts">
      {hosts.map((h) => (
        <article key={h.id} className="card pve-host-card" role="listitem" aria-label={h.name}>
          <header className="pve-host-head">
            <strong>{h.name}</strong>
            <span className={`pill ${h.status === 'connected' ? 'ok' : h.status === 'error' ? 'bad' : ''}`}>{h.status}</span>
          </header>
          <p className="mono">{h.config?.host || h.detail || 'Proxmox integration'}</p>
          <p className="note">{hostLine(h, overviews[h.id])}</p>
          <button type="button" className="btn btn-small" onClick={() => onManage(h)}>
            Manage
          </button>
        </article>
      ))}
    </div>
  );
}
