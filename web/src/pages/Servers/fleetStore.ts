// Where the fleet's live figures are held apart from the page: each server's
// latest metrics answer has its own subscribers, so an answer draws that
// server's row again and nothing else; and one shared second-clock, read
// through what a view derives from it, so the tick draws again only what it
// changes (a status word turning stale, an age going up).
import { useRef, useSyncExternalStore } from 'react';
import type { Metrics } from './model';

type Listener = () => void;

export class MetricsStore {
  private byId = new Map<string, Metrics>();
  private rows = new Map<string, Set<Listener>>();
  private all = new Set<Listener>();
  /** True while a page polls into this store; rows elsewhere read what they are given. */
  active = false;

  get(id: string): Metrics | undefined {
    return this.byId.get(id);
  }

  /** Every held answer; read, never kept across answers. */
  map(): ReadonlyMap<string, Metrics> {
    return this.byId;
  }

  set(id: string, m: Metrics | undefined): void {
    if (this.byId.get(id) === m) return;
    if (m) this.byId.set(id, m);
    else if (!this.byId.delete(id)) return;
    this.rows.get(id)?.forEach((l) => l());
    this.all.forEach((l) => l());
  }

  /** Drops the answers of the servers not kept. */
  retain(keep: ReadonlySet<string>): void {
    for (const id of [...this.byId.keys()]) if (!keep.has(id)) this.set(id, undefined);
  }

  clear(): void {
    for (const id of [...this.byId.keys()]) this.set(id, undefined);
  }

  subscribeRow(id: string, listener: Listener): () => void {
    let set = this.rows.get(id);
    if (!set) this.rows.set(id, (set = new Set()));
    set.add(listener);
    return () => {
      set.delete(listener);
      if (set.size === 0) this.rows.delete(id);
    };
  }

  subscribeAll(listener: Listener): () => void {
    this.all.add(listener);
    return () => this.all.delete(listener);
  }
}

/** The Servers page's figures: one page polls at a time. */
export const fleetMetrics = new MetricsStore();

const rowSubscriptions = new Map<string, (l: Listener) => () => void>();
function subscribeRowOf(id: string): (l: Listener) => () => void {
  let s = rowSubscriptions.get(id);
  if (!s) rowSubscriptions.set(id, (s = (l) => fleetMetrics.subscribeRow(id, l)));
  return s;
}

/** One server's latest figures while the page polls; `given` where nothing polls (a row drawn on its own). */
export function useServerMetrics(id: string, given?: Metrics): Metrics | undefined {
  const held = useSyncExternalStore(subscribeRowOf(id), () => fleetMetrics.get(id));
  return fleetMetrics.active ? held : given;
}

// ---- the second-clock ---------------------------------------------------------

const TICK_MS = 1_000;

class Clock {
  private listeners = new Set<Listener>();
  private timer: ReturnType<typeof setInterval> | null = null;
  private current = Date.now();

  /** The time of the last tick; the time itself while nobody follows the clock. */
  now = (): number => {
    if (this.listeners.size === 0) this.current = Date.now();
    return this.current;
  };

  subscribe = (listener: Listener): (() => void) => {
    if (this.listeners.size === 0) this.current = Date.now();
    this.listeners.add(listener);
    this.timer ??= setInterval(() => {
      this.current = Date.now();
      this.listeners.forEach((l) => l());
    }, TICK_MS);
    return () => {
      this.listeners.delete(listener);
      if (this.listeners.size === 0 && this.timer !== null) {
        clearInterval(this.timer);
        this.timer = null;
      }
    };
  };
}

export const clock = new Clock();

/**
 * A value derived from the time, kept while `same` finds it unchanged: the
 * view is drawn again only when the tick changes what it shows.
 */
export function useClock<T>(derive: (now: number) => T, same: (a: T, b: T) => boolean = Object.is): T {
  const kept = useRef<{ value: T } | null>(null);
  const snapshot = () => {
    const next = derive(clock.now());
    if (kept.current && same(kept.current.value, next)) return kept.current.value;
    kept.current = { value: next };
    return next;
  };
  return useSyncExternalStore(clock.subscribe, snapshot);
}

/** The time, drawn again at every tick: for a view that shows an age throughout. */
export function useNow(): number {
  return useSyncExternalStore(clock.subscribe, clock.now);
}

const noSubscription = () => () => {};

/**
 * For a view that judges the whole fleet's figures (a filter on them, a
 * fleet-wide tile): drawn again at each tick, which shows the answers landed
 * since, at most once a second however many land. Follows nothing while
 * `follow` is false.
 */
export function useFleetFigures(follow = true): { metrics: ReadonlyMap<string, Metrics>; now: number } {
  const now = useSyncExternalStore(follow ? clock.subscribe : noSubscription, clock.now);
  return { metrics: fleetMetrics.map(), now };
}
