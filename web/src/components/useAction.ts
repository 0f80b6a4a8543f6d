// One user action on the core, as every view runs it: a busy mark while it
// runs (which row, when a list has several), the core's sentence as a toast
// when it fails, and no state set once the view is gone.
import { useCallback, useState } from 'react';
import { useRequests } from '../lib/requests';
import { errorText } from '../lib/errors';
import { useToast } from './Toasts';

export type Failure = (text: string) => string;

export interface Action<K> {
  /** What runs now (the key given to `runFor`), null while nothing does. */
  running: K | null;
  busy: boolean;
  /**
   * Runs `work` under `key`; resolves with its value, or undefined once its
   * failure is toasted. `failure` words the toast where the view says more
   * than the core's sentence (it is given that sentence).
   */
  runFor<T>(key: K, work: () => Promise<T>, failure?: Failure): Promise<T | undefined>;
  /** `runFor` for an action without keys. */
  run<T>(work: () => Promise<T>, failure?: Failure): Promise<T | undefined>;
  /** True until the view is gone. */
  alive(): boolean;
}

export function useAction<K = true>(): Action<K> {
  const toast = useToast();
  const { alive } = useRequests();
  const [running, setRunning] = useState<K | null>(null);

  const runFor = useCallback(
    async <T,>(key: K, work: () => Promise<T>, failure?: Failure): Promise<T | undefined> => {
      setRunning(() => key);
      try {
        return await work();
      } catch (err) {
        const text = errorText(err);
        toast.push(failure ? failure(text) : text, 'bad');
        return undefined;
      } finally {
        if (alive()) setRunning(null);
      }
    },
    [toast, alive],
  );
  const run = useCallback(<T,>(work: () => Promise<T>, failure?: Failure) => runFor(true as K, work, failure), [runFor]);

  return { running, busy: running !== null, runFor, run, alive };
}
