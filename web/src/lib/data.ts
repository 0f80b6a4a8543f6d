// How a view talks to the core: every call goes through `invoke`, and these
// hooks add what each view would otherwise write again — the latest request
// wins (an older answer arriving late is dropped), a busy flag, and nothing is
// applied once the view is gone.
import { useCallback, useEffect, useRef, useState, type DependencyList } from 'react';
import { errorText } from './errors';

export type Outcome<T> = { ok: true; value: T } | { ok: false; error: string };

export interface Requests {
  /** True while the latest request runs. */
  busy: boolean;
  /**
   * Runs one request. Resolves with its outcome, or with null when the answer
   * no longer counts: the view is gone, or a later request was started.
   */
  run<T>(request: () => Promise<T>): Promise<Outcome<T> | null>;
  /** Makes every answer already on its way stale (a newer value is known). */
  drop(): void;
  /** True until the view is gone. */
  alive(): boolean;
}

/** One channel of requests for a view; use one per independent kind of call. */
export function useRequests(): Requests {
  const mounted = useRef(true);
  const latest = useRef(0);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const run = useCallback(async <T,>(request: () => Promise<T>): Promise<Outcome<T> | null> => {
    const ticket = ++latest.current;
    setBusy(true);
    let outcome: Outcome<T>;
    try {
      outcome = { ok: true, value: await request() };
    } catch (err) {
      outcome = { ok: false, error: errorText(err) };
    }
    if (!mounted.current || ticket !== latest.current) return null;
    setBusy(false);
    return outcome;
  }, []);

  const drop = useCallback(() => {
    latest.current++;
    if (mounted.current) setBusy(false);
  }, []);

  const alive = useCallback(() => mounted.current, []);
  return { busy, run, drop, alive };
}

export interface Query<T> {
  /** The latest answer; null until the first one arrives. */
  data: T | null;
  /** The core's sentence when the latest foreground load failed. */
  error: string | null;
  busy: boolean;
  /** Loads again now; a background reload keeps a failure quiet. */
  reload(options?: { background?: boolean }): Promise<void>;
  /** Replaces the held answer (after a change made here) and drops answers already on their way. */
  set(update: T | ((current: T | null) => T)): void;
}

export interface QueryOptions {
  /** Polls in the background at this period. */
  refreshMs?: number;
  /** No load at all while false. */
  enabled?: boolean;
}

/**
 * A command's answer held for a view: loaded when `deps` change, optionally
 * polled, with background failures kept quiet and the last answer kept.
 */
export function useQuery<T>(load: () => Promise<T>, deps: DependencyList, options: QueryOptions = {}): Query<T> {
  const { refreshMs, enabled = true } = options;
  const { run: runRequest, drop: dropRequests, busy } = useRequests();
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const loader = useRef(load);
  loader.current = load;
  const running = useRef(0);

  const reload = useCallback(
    async ({ background = false }: { background?: boolean } = {}) => {
      // A poll never overtakes a load still on its way: on a slow core it would
      // otherwise drop every answer before it lands.
      if (background && running.current > 0) return;
      running.current++;
      const outcome = await runRequest(() => loader.current()).finally(() => running.current--);
      if (!outcome) return;
      if (outcome.ok) {
        setData(outcome.value);
        setError(null);
      } else if (!background) {
        setError(outcome.error);
      }
    },
    [runRequest],
  );

  useEffect(() => {
    if (!enabled) return;
    void reload();
    if (!refreshMs) return;
    const timer = setInterval(() => void reload({ background: true }), refreshMs);
    return () => clearInterval(timer);
    // the caller's deps decide when the load itself changes
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [enabled, refreshMs, reload, ...deps]);

  const set = useCallback(
    (update: T | ((current: T | null) => T)) => {
      dropRequests();
      setData((current) => (typeof update === 'function' ? (update as (c: T | null) => T)(current) : update));
    },
    [dropRequests],
  );

  return { data, error, busy, reload, set };
}
