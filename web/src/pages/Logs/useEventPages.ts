// The events matching the filters, a page at a time: the first page again on
// every filter change (the latest request wins), "Load more" appends, and a
// poll refreshes the first page while the list has not grown past it.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useRequests } from '../../lib/requests';
import { invoke } from '../../lib/ipc';
import type { AppEvent } from '../../generated/commands';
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

export function useEventPages(filters: FilterState, onTotal: (n: number) => void): EventPages {
  const { run: runFirst } = useRequests();
  const { run: runMore, drop: dropMore, busy: loadingMore } = useRequests();
  const [events, setEvents] = useState<AppEvent[]>([]);
  const [total, setTotal] = useState(0);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [retention, setRetention] = useState<number | null>(null);
  const loaded = useRef(0);
  const running = useRef(false);
  const filterRef = useRef(filters);
  filterRef.current = filters;
  const totalRef = useRef(onTotal);
  totalRef.current = onTotal;

  const takeTotal = useCallback((n: number) => {
    setTotal(n);
    totalRef.current(n);
  }, []);

  const fetchFirst = useCallback(
    async (background: boolean) => {
      if (background && (running.current || document.visibilityState !== 'visible')) return;
      running.current = true;
      if (!background) {
        setLoading(true);
        setError(null);
        dropMore(); // a page appended to the old filter's list does not belong to the new one
      }
      const outcome = await runFirst(async () => asLogPage(await invoke('list_log_events', { filter: buildFilter(filterRef.current, 0) })));
      running.current = false;
      if (!outcome) return;
      if (!background) setLoading(false);
      if (!outcome.ok) {
        if (!background) setError(outcome.error);
        return;
      }
      const page = outcome.value;
      takeTotal(page.total);
      setRetention((r) => r ?? page.retentionMonths);
      // A list extended by "Load more" is not cut back to one page by a poll.
      if (!background || loaded.current <= PAGE_SIZE) {
        setEvents(page.events);
        loaded.current = page.events.length;
      }
    },
    [runFirst, dropMore, takeTotal],
  );

  const key = `${filters.categories.join(',')}|${filters.minSeverity}|${filters.search}|${filters.user}`;
  useEffect(() => {
    void fetchFirst(false);
  }, [key, fetchFirst]);

  useEffect(() => {
    const timer = setInterval(() => void fetchFirst(true), REFRESH_MS);
    return () => clearInterval(timer);
  }, [fetchFirst]);

  const loadMore = useCallback(async () => {
    const outcome = await runMore(async () => asLogPage(await invoke('list_log_events', { filter: buildFilter(filterRef.current, loaded.current) })));
    if (!outcome) return;
    if (!outcome.ok) {
      setError(outcome.error);
      return;
    }
    setEvents((shown) => appendNew(shown, outcome.value.events));
    takeTotal(outcome.value.total);
    loaded.current += outcome.value.events.length;
  }, [runMore, takeTotal]);

  const reload = useCallback(() => fetchFirst(false), [fetchFirst]);

  return { events, total, loading, loadingMore, error, retention, loadMore, reload };
}
