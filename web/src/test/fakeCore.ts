// A stand-in for the core behind the command facade, for tests of the views.
import { resetTransportForTests, type Args, type Transport } from '../lib/ipc';

export type FakeHandler = (args: Args) => unknown;

export interface FakeCore {
  /** Every call made, a poll's with the signal that gives it up. */
  calls: { cmd: string; args: Args; signal?: AbortSignal }[];
  emit(event: string, payload: unknown): void;
}

/** Handlers answer (or throw the core's sentence); anything else is refused the way an unbuilt command is. */
export function installFakeCore(handlers: Record<string, FakeHandler>): FakeCore {
  const calls: FakeCore['calls'] = [];
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const transport: Transport = {
    kind: 'serve',
    async invoke(cmd, args) {
      calls.push({ cmd, args });
      const handler = handlers[cmd];
      if (!handler) throw `${cmd} is not available in this build yet`;
      return handler(args);
    },
    // A poll is answered as a call; its signal is kept for the case to look at.
    async poll(cmd, args, _keep, signal) {
      calls.push({ cmd, args, signal });
      const handler = handlers[cmd];
      if (!handler) throw `${cmd} is not available in this build yet`;
      return handler(args);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)!.delete(handler);
    },
  };
  resetTransportForTests(transport);
  return {
    calls,
    emit: (event, payload) => listeners.get(event)?.forEach((h) => h(payload)),
  };
}
