// The fleet polling loop: one ticker for the whole page, at most one poll in
// flight per server, answers kept only while they still fit the server.
import { useEffect, useRef, useState } from 'react';
import { acceptable, identityKey, pollIntervalMs, pollMetrics, polled } from './metrics';
import type { Metrics, Server, ServerPermissions } from './model';

interface Slot {
  key: string;
  lastStart: number | null;
  inFlight: boolean;
}

export function useFleetMetrics(servers: readonly Server[] | null, perms: readonly ServerPermissions[] | null): { metrics: ReadonlyMap<string, Metrics>; now: number } {
  const [metrics, setMetrics] = useState<ReadonlyMap<string, Metrics>>(() => new Map());
  const [now, setNow] = useState(() => Date.now());
  const slots = useRef(new Map<string, Slot>());
  const current = useRef<Server[]>([]);
  const mounted = useRef(true);

  // The polled set follows the list and the grants; a changed identity drops
  // the figures and polls on the next tick.
  useEffect(() => {
    const list = polled(servers ?? [], perms);
    current.current = list;
    const keep = new Set(list.map((s) => s.id));
    for (const s of list) {
      const key = identityKey(s);
      const slot = slots.current.get(s.id);
      if (!slot) slots.current.set(s.id, { key, lastStart: null, inFlight: false });
      else if (slot.key !== key) {
        slot.key = key;
        slot.lastStart = null;
        keep.delete(s.id);
      }
    }
    setMetrics((old) => {
      let changed = false;
      const next = new Map(old);
      for (const id of old.keys())
        if (!keep.has(id)) {
          next.delete(id);
          changed = true;
        }
      return changed ? next : old;
    });
  }, [servers, perms]);

  useEffect(() => {
    mounted.current = true;
    const tick = () => {
      const t = Date.now();
      setNow(t);
      for (const s of current.current) {
        const slot = slots.current.get(s.id);
        if (!slot || slot.inFlight) continue;
        if (slot.lastStart !== null && t - slot.lastStart < pollIntervalMs(s)) continue;
        slot.inFlight = true;
        slot.lastStart = t;
        const key = slot.key;
        const settle = (m: Metrics | undefined) => {
          slot.inFlight = false;
          if (!mounted.current) return;
          const still = current.current.find((x) => x.id === s.id);
          if (!still || identityKey(still) !== key) return;
          setMetrics((old) => {
            const next = new Map(old);
            if (m && acceptable(still, m, Date.now())) next.set(s.id, m);
            else next.delete(s.id);
            return next;
          });
        };
        pollMetrics(s.id).then(settle, () => settle(undefined));
      }
    };
    tick();
    const timer = window.setInterval(tick, 1000);
    return () => {
      mounted.current = false;
      window.clearInterval(timer);
    };
  }, []);

  return { metrics, now };
}
