// The one road from the interface to the core. Pages call `invoke` and
// `listen` and never learn which of the three transports carries them:
//   desktop  - the window's WebKit message handler, answered by the native side
//              calling window.__morvane_resolve / window.__morvane_event;
//   serve    - the browser shell: POST /ipc/<command> and /events (an event
//              stream read with fetch, in a worker where one starts),
//              both behind the token printed by `morvane --serve`;
//   preview  - demo data in memory, for a page opened outside both shells.
// A rejection always carries the core's sentence unchanged. The commands, their
// arguments and their answers' types come from the module the build generates
// from the core's command table.
import { errorText } from './errors';
import { CHANGES_STATE, type CommandName, type CommandTypes } from '../generated/commands';
import { pollClient, type PollPort } from './pollRoad';
import { postCall, readAnswer } from './serveCall';
import type { ToEventsWorker } from './eventsWorker';
import { followEventStream, type SseMessage, type StreamEvent, toStreamEvent } from './sse';

export type { CommandName } from '../generated/commands';
export type Args = Record<string, unknown>;
export type Handler<T = unknown> = (payload: T) => void;
export type TransportKind = 'desktop' | 'serve' | 'preview';

export interface Transport {
  kind: TransportKind;
  invoke(cmd: string, args: Args): Promise<unknown>;
  listen(event: string, handler: Handler): () => void;
  /** A read repeated on a timer, where the transport has a cheaper road for it than `invoke`; `signal` gives it up. */
  poll?(cmd: string, args: Args, keep: boolean, signal?: AbortSignal): Promise<unknown>;
}

interface BridgeMessage {
  id: number;
  cmd: string;
  args: Args;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { morvane?: { postMessage(message: BridgeMessage): void } } };
    __morvane_resolve?: (id: number, ok: boolean, value: unknown) => void;
    __morvane_event?: (name: string, payload: unknown) => void;
  }
}

export const TOKEN_SESSION_KEY = 'morvane.serve.token';

/** Fan-out of one event name to its handlers; one faulty handler must not starve the rest. */
class Listeners {
  private byName = new Map<string, Set<Handler>>();

  add(event: string, handler: Handler): { first: boolean; remove: () => void } {
    let set = this.byName.get(event);
    const first = !set;
    if (!set) {
      set = new Set();
      this.byName.set(event, set);
    }
    set.add(handler);
    return { first, remove: () => set.delete(handler) };
  }

  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.byName.get(event) ?? [])]) {
      try {
        handler(payload);
      } catch (err) {
        console.error(`ipc: a listener of ${event} failed`, err);
      }
    }
  }
}

export function bridgeTransport(win: Window): Transport {
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (v: unknown) => void }>();
  const listeners = new Listeners();
  let nextId = 1;

  win.__morvane_resolve = (id, ok, value) => {
    const call = pending.get(id);
    if (!call) return; // answered twice or never asked: nothing waits for it
    pending.delete(id);
    if (ok) call.resolve(value);
    else call.reject(value);
  };
  win.__morvane_event = (name, payload) => listeners.emit(name, payload);

  return {
    kind: 'desktop',
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        try {
          win.webkit!.messageHandlers!.morvane!.postMessage({ id, cmd, args });
        } catch (err) {
          pending.delete(id);
          reject(err instanceof Error ? err.message : String(err));
        }
      });
    },
    listen(event, handler) {
      return listeners.add(event, handler).remove;
    },
  };
}

// Events handed to the page per task when the page reads the stream itself:
// a fast stream (a terminal printing megabytes) must leave room between its
// tasks for input and frames.
const DISPATCH_SLICE_MS = 8;

/**
 * Reads /events as EventSource would - the same framing, reconnect and
 * refusal - in a worker of its own where the page can start one, so the page
 * only takes the events; otherwise on the page, handing its events over in
 * short tasks: EventSource delivers all the data waiting in one long task,
 * which under a fast stream kept clicks waiting for hundreds of milliseconds.
 */
function openEventStream(win: Window, url: string, deliver: (event: StreamEvent) => void): void {
  const worker = openEventsWorker();
  if (!worker) return readEventStream(win, url, deliver);
  let broken = false;
  worker.addEventListener('message', (e: MessageEvent<StreamEvent[]>) => {
    if (broken) return;
    for (const event of e.data) {
      try {
        deliver(event);
      } catch (err) {
        console.error('ipc: an event could not be delivered', err);
      }
    }
  });
  const fail = (e: Event) => {
    if (broken) return;
    broken = true;
    worker.terminate();
    console.error(`ipc: the event stream's worker failed (${(e as ErrorEvent).message || e.type}); the page reads the stream itself`);
    readEventStream(win, url, deliver);
  };
  worker.addEventListener('error', fail);
  worker.addEventListener('messageerror', fail);
  worker.postMessage({ url } satisfies ToEventsWorker);
}

function openEventsWorker(): Worker | null {
  if (typeof Worker !== 'function') return null;
  try {
    return new Worker(new URL('./eventsWorker.ts', import.meta.url), { type: 'module', name: 'events' });
  } catch {
    return null;
  }
}

function readEventStream(win: Window, url: string, deliver: (event: StreamEvent) => void): void {
  // Parsed as each is handed over, so the parsing is sliced with the handing.
  let queue: SseMessage[] = [];
  let head = 0;
  let scheduled = false;
  // A task of its own, soon: a message through a channel waits neither for a
  // frame nor for the clamp nested timers get.
  const waiting: (() => void)[] = [];
  const channel = typeof MessageChannel === 'function' ? new MessageChannel() : null;
  if (channel) channel.port1.onmessage = () => waiting.shift()?.();
  const nextTask = (run: () => void) => {
    if (!channel) return void setTimeout(run, 0);
    waiting.push(run);
    channel.port2.postMessage(null);
  };

  function drain(): void {
    const until = performance.now() + DISPATCH_SLICE_MS;
    while (head < queue.length) {
      const message = queue[head++];
      try {
        deliver(toStreamEvent(message));
      } catch (err) {
        console.error('ipc: an event could not be delivered', err);
      }
      if (performance.now() >= until) break;
    }
    if (head < queue.length) return nextTask(drain);
    queue = [];
    head = 0;
    scheduled = false;
  }
  const take = (messages: SseMessage[]) => {
    for (const m of messages) queue.push(m);
    if (!scheduled && queue.length) {
      scheduled = true;
      nextTask(drain);
    }
  };

  // Data already waiting makes each read answer at once, so without a break
  // the loop would parse all of it in one task.
  let until = performance.now() + DISPATCH_SLICE_MS;
  const pause = () => {
    if (performance.now() < until) return undefined;
    return new Promise<void>((r) =>
      nextTask(() => {
        until = performance.now() + DISPATCH_SLICE_MS;
        r();
      }),
    );
  };
  void followEventStream((u, init) => win.fetch(u, init), url, take, pause);
}

/**
 * The worker that carries the polls: a shared one first, then a dedicated
 * one. A dedicated worker's every request also costs the page's own thread
 * (the browser reports each one's loading to the page that owns the worker),
 * a few tenths of a millisecond each, at a fleet's hundreds of polls a second
 * most of an idle page's time; a shared worker's requests are its own.
 */
function openPollWorker(attempt: number): PollPort | null {
  const roads = [typeof SharedWorker === 'function' ? 'shared' : null, typeof Worker === 'function' ? 'dedicated' : null].filter((r) => r !== null);
  const road = roads[attempt];
  if (road === 'shared') {
    const shared = new SharedWorker(new URL('./pollWorker.ts', import.meta.url), { type: 'module', name: 'polls' });
    return {
      postMessage: (m) => shared.port.postMessage(m),
      addEventListener: (type: string, listener: (e: never) => void) => {
        // A script that cannot start is reported on the worker, a message that cannot be read on its port.
        if (type === 'error') return shared.addEventListener('error', listener as (e: Event) => void);
        shared.port.addEventListener(type, listener as (e: Event) => void);
        if (type === 'message') shared.port.start();
      },
    } as PollPort;
  }
  if (road === 'dedicated') return new Worker(new URL('./pollWorker.ts', import.meta.url), { type: 'module', name: 'polls' }) as unknown as PollPort;
  return null;
}

export function serveTransport(win: Window, token: string): Transport {
  const listeners = new Listeners();
  let opened = false;
  const direct = async (cmd: string, args: unknown) => {
    const { status, text } = await postCall((u, init) => win.fetch(u, init), token, cmd, args);
    const answer = readAnswer(cmd, status, text);
    if (answer.ok) return answer.value;
    throw answer.error;
  };
  const poll = pollClient(openPollWorker, token, direct);

  return {
    kind: 'serve',
    invoke: direct,
    poll: (cmd, args, keep, signal) => poll(cmd, args, keep, signal),
    listen(event, handler) {
      const { remove } = listeners.add(event, handler);
      if (!opened) {
        opened = true;
        openEventStream(win, `/events?token=${encodeURIComponent(token)}`, (e) => listeners.emit(e.event, e.payload));
      }
      return remove;
    },
  };
}

export function previewTransport(win: Window): Transport {
  const listeners = new Listeners();
  const fresh = new URLSearchParams(win.location.search).has('fresh');
  // The demo data set is only needed outside both shells, so it stays out of
  // the bundle the real shells load.
  const facade = import('./preview').then((m) => m.createPreview({ fresh, emit: (name, payload) => listeners.emit(name, payload) }));
  return {
    kind: 'preview',
    async invoke(cmd, args) {
      return (await facade).invoke(cmd, args);
    },
    listen(event, handler) {
      return listeners.add(event, handler).remove;
    },
  };
}

function serveToken(win: Window): string | null {
  const fromAddress = new URLSearchParams(win.location.search).get('token');
  try {
    if (fromAddress) {
      win.sessionStorage.setItem(TOKEN_SESSION_KEY, fromAddress);
      return fromAddress;
    }
    return win.sessionStorage.getItem(TOKEN_SESSION_KEY);
  } catch {
    return fromAddress;
  }
}

export function chooseTransport(win: Window): Transport {
  if (win.webkit?.messageHandlers?.morvane) return bridgeTransport(win);
  const token = serveToken(win);
  if (token) return serveTransport(win, token);
  return previewTransport(win);
}

let current: Transport | null = null;

/** Chosen once, at the first call, for the life of the page. */
function transport(): Transport {
  current ??= chooseTransport(window);
  return current;
}

/** Announced on the window after a command that may have changed what the core holds; `detail.command` names it. */
export const CORE_CHANGED = 'mv-core-changed';

export type ArgsOf<N extends CommandName> = CommandTypes[N]['args'];
export type ResultOf<N extends CommandName> = CommandTypes[N]['result'];
// The arguments may be left out when none of them is required.
type ArgsParam<N extends CommandName> = N extends CommandName ? ({} extends ArgsOf<N> ? [args?: ArgsOf<N>] : [args: ArgsOf<N>]) : never;
/** The commands whose answer no record of the core describes: their callers say what they expect. */
export type Undescribed = { [N in CommandName]: unknown extends ResultOf<N> ? N : never }[CommandName];

/** A name the table does not hold changes state, as every command does unless it only reads. */
export function changesState(name: string): boolean {
  return !Object.hasOwn(CHANGES_STATE, name) || CHANGES_STATE[name as CommandName];
}

export function invoke<N extends CommandName>(name: N, ...args: ArgsParam<N>): Promise<ResultOf<N>>;
export function invoke<T, N extends Undescribed = Undescribed>(name: N, ...args: ArgsParam<N>): Promise<T>;
export function invoke(name: CommandName, args: Args = {}): Promise<unknown> {
  return announced(name, transport().invoke(name, args));
}

/**
 * The core's sentence when a team host answered that it no longer knows this
 * device: the core has then removed all the host supplied, whichever call
 * (a sync, a server's metrics, a file window) heard it.
 */
export function saysDeviceRevoked(text: string): boolean {
  return /^The Quorvel at .+ revoked this device/.test(text);
}

function noticeRevocation(err: unknown): never {
  if (typeof window !== 'undefined' && saysDeviceRevoked(errorText(err))) window.dispatchEvent(new CustomEvent(CORE_CHANGED, { detail: { command: 'leave_quorvel' } }));
  throw err;
}

/** The answer, announced as a change when the command may have made one. */
function announced(name: CommandName, answer: Promise<unknown>): Promise<unknown> {
  if (!changesState(name)) return answer.catch(noticeRevocation);
  return answer.catch(noticeRevocation).then((value) => {
    if (typeof window !== 'undefined') window.dispatchEvent(new CustomEvent(CORE_CHANGED, { detail: { command: name } }));
    return value;
  });
}

/**
 * A call a view repeats on a timer (a server's metrics, the fleet's listing):
 * the same answer as `invoke`, on the transport's cheapest road for many of
 * them. With `keep`, an answer the same as the last one to the same call is
 * the very value given then, so whoever holds it sees nothing changed. A view
 * that goes away aborts its `signal`: its polls still on their way are given
 * up (rejected with the signal's reason), so they hold none of the browser's
 * few connections to the core that the next view's reads need.
 */
export function pollCore<N extends CommandName>(name: N, args: ArgsOf<N>, options: { keep?: boolean; signal?: AbortSignal } = {}): Promise<ResultOf<N>> {
  const t = transport();
  const answer = t.poll ? t.poll(name, args as Args, options.keep ?? false, options.signal) : t.invoke(name, args as Args);
  return announced(name, answer) as Promise<ResultOf<N>>;
}

export function listen<T = unknown>(event: string, handler: Handler<T>): () => void {
  return transport().listen(event, handler as Handler);
}

export function transportKind(): TransportKind {
  return transport().kind;
}

/** Tests swap transports; the page never does. */
export function resetTransportForTests(next: Transport | null = null): void {
  current = next;
}
