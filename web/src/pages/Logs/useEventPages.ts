// The events matching the filters, a page at a time. The first page is the
// cache's answer for the filter: read afresh on each filter change and each
// visit (the previous filter's events stay shown meanwhile), polled while the
// document is visible. "Load more" appends pages after it; a poll refreshes
// the first page while the list has not grown past it.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useRequests } from '../../lib/requests';
import { invoke } from '../../lib/ipc';
import { useCoreQuery } from '../../lib/query';
import type { AppEvent, LogPage } from '../../generated/commands';
import { asLogPage } from '../../lib/answers';
import { PAGE_SIZE, REFRESH_MS, appendNew, buildFilter, type FilterState } from './logic';

export interface EventPages {
  events: AppEvent[];
  total: number;
  loading: boolean;
  loadingMore: boolean;
  error: string | null;
  /** The stored retention, as the first answer gave it. */
  retention: number | null;
  loadMore: () => Promise<void>;
  reload: () => Promise<void>;
}

/** What "Load more" added after the first page, for the filter it was read with. */
interface Extended {
  filter: string;
  /** The list shown: the first page as it was when more were asked for, and what came after it. */
  events: AppEvent[];
  /** Events the answers gave, the first page's included: the next page's offset. */
  loaded: number;
}

export function useEventPages(filters: FilterState, onTotal: (n: number) => void): EventPages {
  const { run: runMore, drop: dropMore, busy: loadingMore } = useRequests();
  const filter = useMemo(() => buildFilter(filters, 0), [filters]);
  const filterText = JSON.stringify(filter);
  const first = useCoreQuery(['list_log_events', filter], async () => asLogPage(await invoke('list_log_events', { filter })), {
    refreshMs: REFRESH_MS,
    pollWhenHidden: false,
    afresh: true,
    keepPrevious: true,
  });
  const page: LogPage | null = first.pending ? null : first.data;
  const [extended, setExtended] = useState<Extended | null>(null);
  const [moreError, setMoreError] = useState<string | null>(null);
  const [reloading, setReloading] = useState(false);
  const [retention, setRetention] = useState<number | null>(null);
  // The total of the latest answer, a first page's or a further one's.
  const [latest, setLatest] = useState<{ total: number; of: LogPage | null } | null>(null);

  // A page appended to the old filter's list does not belong to the new one.
  useEffect(() => {
    dropMore();
    setExtended(null);
    setMoreError(null);
  }, [filterText, dropMore]);

  useEffect(() => {
    if (!page) return;
    // The first answer after opening the page tells the stored retention.
    setRetention((r) => r ?? page.retentionMonths);
    setLatest({ total: page.total, of: page });
  }, [page]);

  const more = extended && extended.filter === filterText && extended.loaded > PAGE_SIZE ? extended : null;
  // A failed first page leaves what was shown.
  const lastShown = useRef<AppEvent[]>([]);
  const events = more ? more.events : (first.data?.events ?? (first.error !== null ? lastShown.current : []));
  lastShown.current = events;
  const total = latest?.total ?? 0;

  const totalRef = useRef(onTotal);
  totalRef.current = onTotal;
  useEffect(() => {
    if (latest) totalRef.current(latest.total);
  }, [latest]);

  const held = useRef({ events, loaded: page?.events.length ?? 0 });
  held.current = more ? { events: more.events, loaded: more.loaded } : { events, loaded: page?.events.length ?? 0 };
  const loadMore = useCallback(async () => {
    const from = held.current;
    const outcome = await runMore(async () => asLogPage(await invoke('list_log_events', { filter: { ...filter, offset: from.loaded } })));
    if (!outcome) return;
    if (!outcome.ok) {
      setMoreError(outcome.error);
      return;
    }
    const next = outcome.value;
    setExtended({ filter: filterText, events: appendNew(from.events, next.events), loaded: from.loaded + next.events.length });
    setLatest({ total: next.total, of: null });
  }, [runMore, filter, filterText]);

  // After a purge: the first page alone again, shown as loading until it comes.
  const { reload: reloadFirst } = first;
  const reload = useCallback(async () => {
    dropMore();
    setExtended(null);
    setMoreError(null);
    setReloading(true);
    try {
      await reloadFirst();
    } finally {
      setReloading(false);
    }
  }, [reloadFirst, dropMore]);

  const loading = (first.pending && first.error === null) || reloading;
  return { events, total, loading, loadingMore, error: first.error ?? moreError, retention, loadMore, reload };
}
