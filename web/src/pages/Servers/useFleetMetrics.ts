// The fleet polling loop: one ticker for the whole page, at most one poll in
// flight per server, answers kept only while they still fit the server. Each
// answer goes to the server's own slot in the figures store, so it draws that
// server's row and nothing else. A tick takes out the servers due, never
// walking the rest of the fleet.
import { useEffect, useRef } from 'react';
import { clock, fleetMetrics } from './fleetStore';
import { acceptable, identityKey, pollIntervalMs, pollMetrics, polled } from './metrics';
import type { Server, ServerPermissions } from './model';

/** Polls the page has on their way at once, across the fleet. */
export const MAX_IN_FLIGHT = 32;

interface Slot {
  /** The record the slot was last set from; its identity is compared only when the record changed. */
  server: Server;
  lastStart: number | null;
  inFlight: boolean;
  /** It fell due while its poll was still on its way: due again as that poll ends. */
  overdue?: boolean;
}

/**
 * When each server falls due. A poll started at t makes its server due at t
 * plus its period; starts only grow, so for each period the servers wait in
 * the order they fall due, and a tick takes from the front of each line only
 * those due. A server to poll at the next tick (new, or with a changed
 * identity) waits apart. An entry whose server was polled since, or is gone,
 * is passed over.
 */
export class DueLines {
  // Per period, the servers and their starts side by side (a fleet's worth of small records would weigh more).
  private lines = new Map<number, { ids: string[]; starts: number[]; head: number }>();
  private soon = new Set<string>();

  /** `id`'s poll started at `start`; it is due `period` ms later. */
  started(id: string, start: number, period: number): void {
    let line = this.lines.get(period);
    if (!line) this.lines.set(period, (line = { ids: [], starts: [], head: 0 }));
    line.ids.push(id);
    line.starts.push(start);
  }

  /** `id` is due at the next tick. */
  next(id: string): void {
    this.soon.add(id);
  }

  /** Hands each server due at `now` to `take`, with the start its entry was made for (null for one due at once). */
  take(now: number, take: (id: string, start: number | null) => void): void {
    const soon = [...this.soon];
    this.soon.clear();
    for (const id of soon) take(id, null);
    for (const [period, line] of this.lines) {
      const { ids, starts } = line;
      let head = line.head;
      while (head < ids.length && starts[head] + period <= now) {
        take(ids[head], starts[head]);
        head++;
      }
      // The front taken is let go of now and then, not at every tick.
      if (head === ids.length) this.lines.delete(period);
      else if (head > 1024 && head * 2 > ids.length) this.lines.set(period, { ids: ids.slice(head), starts: starts.slice(head), head: 0 });
      else line.head = head;
    }
  }
}

export function useFleetMetrics(servers: readonly Server[] | null, perms: readonly ServerPermissions[] | null): void {
  const slots = useRef(new Map<string, Slot>());
  const current = useRef(new Map<string, Server>());
  const due = useRef(new DueLines());
  const mounted = useRef(true);

  // The polled set follows the list and the grants; a changed identity drops
  // the figures and polls on the next tick.
  useEffect(() => {
    const list = polled(servers ?? [], perms);
    current.current = new Map(list.map((s) => [s.id, s]));
    const keep = new Set(list.map((s) => s.id));
    for (const s of list) {
      const slot = slots.current.get(s.id);
      if (!slot) {
        slots.current.set(s.id, { server: s, lastStart: null, inFlight: false });
        due.current.next(s.id);
      } else if (slot.server !== s) {
        if (identityKey(slot.server) !== identityKey(s)) {
          slot.lastStart = null;
          keep.delete(s.id);
          due.current.next(s.id);
        }
        slot.server = s;
      }
    }
    for (const id of slots.current.keys()) if (!current.current.has(id)) slots.current.delete(id);
    fleetMetrics.retain(keep);
  }, [servers, perms]);

  useEffect(() => {
    mounted.current = true;
    const lines = due.current;
    fleetMetrics.clear();
    fleetMetrics.active = true;
    // Due servers wait their turn here: a fleet's polls all due in one tick
    // would otherwise be sent at once, more than the browser takes (it refuses
    // requests by the thousand) and a burst of threads in the core for nothing.
    // A Set keeps the order servers were queued in and takes each out at no cost.
    const queued = new Set<string>();
    let running = 0;
    // Polls still on their way when the page goes are given up: they would
    // hold the connections the next page's reads need.
    const leaving = new AbortController();
    const start = (s: Server, slot: Slot) => {
      running++;
      slot.inFlight = true;
      const began = Date.now();
      slot.lastStart = began;
      lines.started(s.id, began, pollIntervalMs(s));
      const settle = (m: Awaited<ReturnType<typeof pollMetrics>> | undefined) => {
        running--;
        slot.inFlight = false;
        if (slot.overdue) {
          slot.overdue = false;
          lines.next(s.id);
        }
        if (!mounted.current) return;
        pump();
        const still = current.current.get(s.id);
        // The record itself unchanged says the identity is too, at no cost.
        if (!still || (still !== s && identityKey(still) !== identityKey(s))) return;
        fleetMetrics.set(s.id, m && acceptable(still, m, Date.now()) ? m : undefined);
      };
      pollMetrics(s.id, leaving.signal).then(settle, () => settle(undefined));
    };
    const pump = () => {
      for (const id of queued) {
        if (running >= MAX_IN_FLIGHT) break;
        queued.delete(id);
        const s = current.current.get(id);
        const slot = slots.current.get(id);
        if (s && slot && !slot.inFlight) start(s, slot);
      }
    };
    const tick = () => {
      lines.take(Date.now(), (id, start) => {
        const s = current.current.get(id);
        const slot = slots.current.get(id);
        // Polled again since this entry was made, or gone.
        if (!s || !slot || (start !== null && slot.lastStart !== start)) return;
        if (queued.has(id)) return;
        if (slot.inFlight) {
          slot.overdue = true;
          return;
        }
        queued.add(id);
      });
      pump();
    };
    // The first round starts once the page has been drawn: its requests would
    // otherwise be made in the task that draws the page, and the work they
    // start compete with that drawing.
    let first: ReturnType<typeof setTimeout> | undefined;
    const frame = typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => (first = setTimeout(tick, 0))) : undefined;
    if (frame === undefined) first = setTimeout(tick, 0);
    // The polls follow the page's clock, so a tick and the ages it shows agree.
    const stop = clock.subscribe(tick);
    return () => {
      if (frame !== undefined) cancelAnimationFrame(frame);
      clearTimeout(first);
      mounted.current = false;
      leaving.abort();
      // Those waiting their turn are due as soon as the page polls again.
      for (const id of queued) lines.next(id);
      fleetMetrics.active = false;
      fleetMetrics.clear();
      stop();
    };
  }, []);
}
