// A view's channel of requests to the core that are not cached answers (a
// save, a page of events): the latest request wins (an older answer arriving
// late is dropped), a busy flag, and nothing is applied once the view is gone.
// Listings a view shows live in the query cache (./query).
import { useCallback, useEffect, useRef, useState } from 'react';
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
