// The page's two live regions, there from the start so that screen readers
// watch them: a polite one for what finished (a toast, a transfer, a
// diagnostic's result) and an assertive one for refusals. The toasts are
// drawn inside them; anything else that wants a change heard hands its
// sentence to `announce`, which adds it unseen to the same regions.
import { useEffect, useState, type ReactNode } from 'react';

export type Urgency = 'polite' | 'assertive';

type Listener = (text: string, urgency: Urgency) => void;
const listeners = new Set<Listener>();

export function announce(text: string, urgency: Urgency = 'polite'): void {
  if (!text) return;
  for (const fn of [...listeners]) fn(text, urgency);
}

/** How long an unseen sentence stays in its region: long enough to be read out. */
const KEPT_MS = 7000;

interface Said {
  id: number;
  text: string;
  urgency: Urgency;
}

let nextId = 1;

function useSaid(): Said[] {
  const [said, setSaid] = useState<Said[]>([]);
  useEffect(() => {
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const fn: Listener = (text, urgency) => {
      const id = nextId++;
      setSaid((list) => [...list, { id, text, urgency }]);
      const timer = setTimeout(() => {
        timers.delete(timer);
        setSaid((list) => list.filter((x) => x.id !== id));
      }, KEPT_MS);
      timers.add(timer);
    };
    listeners.add(fn);
    return () => {
      listeners.delete(fn);
      timers.forEach(clearTimeout);
    };
  }, []);
  return said;
}

/** The two regions, with what each shows (its toasts); each line added is heard. */
export function LiveRegions({ polite, assertive }: { polite: ReactNode; assertive: ReactNode }) {
  const said = useSaid();
  const unseen = (urgency: Urgency) =>
    said
      .filter((x) => x.urgency === urgency)
      .map((x) => (
        <div key={`said-${x.id}`} className="sr-only">
          {x.text}
        </div>
      ));
  return (
    <>
      <div className="live-region" aria-live="polite" aria-relevant="additions text" data-live="polite">
        {polite}
        {unseen('polite')}
      </div>
      <div className="live-region" aria-live="assertive" aria-relevant="additions text" data-live="assertive">
        {assertive}
        {unseen('assertive')}
      </div>
    </>
  );
}
