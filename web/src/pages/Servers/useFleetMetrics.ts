// The fleet polling loop: one ticker for the whole page, at most one poll in
// flight per server, answers kept only while they still fit the server. Each
// answer goes to the server's own slot in the figures store, so it draws that
// server's row and nothing else.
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
}

export function useFleetMetrics(servers: readonly Server[] | null, perms: readonly ServerPermissions[] | null): void {
  const slots = useRef(new Map<string, Slot>());
  const current = useRef(new Map<string, Server>());
  const mounted = useRef(true);

  // The polled set follows the list and the grants; a changed identity drops
  // the figures and polls on the next tick.
  useEffect(() => {
    const list = polled(servers ?? [], perms);
    current.current = new Map(list.map((s) => [s.id, s]));
    const keep = new Set(list.map((s) => s.id));
    for (const s of list) {
      const slot = slots.current.get(s.id);
      if (!slot) slots.current.set(s.id, { server: s, lastStart: null, inFlight: false });
      else if (slot.server !== s) {
        if (identityKey(slot.server) !== identityKey(s)) {
          slot.lastStart = null;
          keep.delete(s.id);
        }
        slot.server = s;
      }
    }
    for (const id of slots.current.keys()) if (!current.current.has(id)) slots.current.delete(id);
    fleetMetrics.retain(keep);
  }, [servers, perms]);

  useEffect(() => {
    mounted.current = true;
    fleetMetrics.clear();
    fleetMetrics.active = true;
    // Due servers wait their turn here: a fleet's polls all due in one tick
    // would otherwise be sent at once, more than the browser takes (it refuses
    // requests by the thousand) and a burst of threads in the core for nothing.
    // A Set keeps the order servers were queued in and takes each out at no cost.
    const queued = new Set<string>();
    let running = 0;
    const start = (s: Server, slot: Slot) => {
      running++;
      slot.inFlight = true;
      slot.lastStart = Date.now();
      const settle = (m: Awaited<ReturnType<typeof pollMetrics>> | undefined) => {
        running--;
        slot.inFlight = false;
        if (!mounted.current) return;
        pump();
        const still = current.current.get(s.id);
        // The record itself unchanged says the identity is too, at no cost.
        if (!still || (still !== s && identityKey(still) !== identityKey(s))) return;
        fleetMetrics.set(s.id, m && acceptable(still, m, Date.now()) ? m : undefined);
      };
      pollMetrics(s.id).then(settle, () => settle(undefined));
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
      const t = Date.now();
      for (const s of current.current.values()) {
        const slot = slots.current.get(s.id);
        if (!slot || slot.inFlight || queued.has(s.id)) continue;
        if (slot.lastStart !== null && t - slot.lastStart < pollIntervalMs(s)) continue;
        queued.add(s.id);
      }
      pump();
    };
    tick();
    // The polls follow the page's clock, so a tick and the ages it shows agree.
    const stop = clock.subscribe(tick);
    return () => {
      mounted.current = false;
      fleetMetrics.active = false;
      fleetMetrics.clear();
      stop();
    };
  }, []);
}
