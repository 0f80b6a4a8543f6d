// The calls a view repeats on a timer (each server's metrics, the fleet's
// listing) go, in the browser shell, through a worker of their own: the
// requests and the reading of their answers then cost the page's thread
// nothing, which at a fleet's size (hundreds of polls a second) was most of
// its time. The answers come back gathered, one message per GATHER_MS at most
// while they stream (a lone answer goes at once), and a call asked to keep its
// answer is given the very value it got last time when the core answered the
// same text, unparsed: a listing reloaded unchanged costs the page nothing.
// The calls of one message go out in one request (a batch, answered line by
// line as each call finishes), as a tick's polls come together. A call its
// caller gave up on (a page left) is dropped, and a request none of whose
// calls is still wanted is aborted: the browser keeps a handful of connections
// to the core, and a page's own reads must not wait behind slow polls nobody
// reads any more.
import { postBatch, postCall, readAnswer, unreached } from './serveCall';

export const GATHER_MS = 50;
/** The most calls the browser shell takes in one batch. */
export const BATCH_MAX = 64;
/**
 * The most requests the polls hold open at once. The browser keeps six
 * connections to the core and the event stream holds one; a slow server's
 * poll holds its request until the core gives up, so without a bound the
 * polls take every connection and the page's own reads wait behind them.
 */
export const MAX_REQUESTS = 3;

export interface PollCall {
  id: number;
  cmd: string;
  args: unknown;
  /** Set for a call whose answer is compared with the last to the same call: the two sides' key for it. */
  keep?: string;
  /** The page still holds the last value for `keep`. */
  have?: boolean;
}

export type PollAnswer = { id: number; ok: true; value?: unknown; same?: true } | { id: number; ok: false; error: unknown };
export type ToWorker = { token: string } | { calls: PollCall[] } | { cancel: number[] };

interface Timers {
  now: () => number;
  later: (run: () => void, ms: number) => void;
}
const realTimers: Timers = { now: () => performance.now(), later: (run, ms) => void setTimeout(run, ms) };

/** The worker's side: makes the calls it is sent and posts the answers, gathered. */
export function servePolls(fetch: (url: string, init: RequestInit) => Promise<Response>, post: (answers: PollAnswer[]) => void, timers: Timers = realTimers): (message: ToWorker) => void {
  let token = '';
  // The last text answered for each kept call.
  const last = new Map<string, string>();
  let out: PollAnswer[] = [];
  let sentAt = -Infinity;
  let waiting = false;
  const flush = () => {
    waiting = false;
    sentAt = timers.now();
    const answers = out;
    out = [];
    post(answers);
  };
  const answer = (a: PollAnswer) => {
    out.push(a);
    if (waiting) return;
    const wait = sentAt + GATHER_MS - timers.now();
    if (wait <= 0) return flush();
    waiting = true;
    timers.later(flush, wait);
  };
  // What the call's own request answered, read.
  const settle = (call: PollCall, status: number, text: string) => {
    if (call.keep !== undefined && status === 200) {
      const same = last.get(call.keep) === text;
      last.set(call.keep, text);
      if (same && call.have) return answer({ id: call.id, ok: true, same: true });
    }
    const read = readAnswer(call.cmd, status, text);
    answer(read.ok ? { id: call.id, ok: true, value: read.value } : { id: call.id, ok: false, error: read.error });
  };
  // Each request's controller and the calls of it still wanted.
  const requests = new Map<number, { abort: AbortController; wanted: Set<number> }>();
  const opened = (calls: readonly PollCall[]) => {
    const request = { abort: new AbortController(), wanted: new Set(calls.map((c) => c.id)) };
    for (const c of calls) requests.set(c.id, request);
    const signal = request.abort.signal;
    return {
      fetch: (url: string, init: RequestInit) => fetch(url, { ...init, signal }),
      // A call given up on is answered no more.
      wanted: (id: number) => request.wanted.has(id),
      done: () => {
        for (const c of calls) if (requests.get(c.id) === request) requests.delete(c.id);
      },
    };
  };
  const cancel = (ids: readonly number[]) => {
    for (const id of ids) {
      const request = requests.get(id);
      if (!request) continue;
      requests.delete(id);
      request.wanted.delete(id);
      if (request.wanted.size === 0) request.abort.abort();
    }
  };
  const run = async (call: PollCall) => {
    const request = opened([call]);
    try {
      const { status, text } = await postCall(request.fetch, token, call.cmd, call.args);
      if (request.wanted(call.id)) settle(call, status, text);
    } catch (err) {
      if (request.wanted(call.id)) answer({ id: call.id, ok: false, error: err });
    } finally {
      request.done();
    }
  };
  // The calls of one message in one request: each request costs the browser
  // far more than the few bytes of a poll, and a tick's polls come together.
  const runBatch = async (calls: PollCall[]) => {
    const waiting = new Map(calls.map((c) => [c.id, c]));
    const request = opened(calls);
    let lost: unknown = unreached('the answers stopped before this one');
    try {
      const refused = await postBatch(request.fetch, token, calls, (id, status, text) => {
        const call = waiting.get(id);
        if (!call) return;
        waiting.delete(id);
        if (request.wanted(id)) settle(call, status, text);
      });
      if (refused) {
        // A refused batch fails each call as its own request would have failed.
        for (const call of waiting.values()) if (request.wanted(call.id)) settle(call, refused.status, refused.text);
        return;
      }
    } catch (err) {
      lost = err;
    } finally {
      request.done();
    }
    for (const call of waiting.values()) if (request.wanted(call.id)) answer({ id: call.id, ok: false, error: lost });
  };
  // Calls waiting for one of the requests to end, sent together then.
  let held: PollCall[] = [];
  let open = 0;
  const send = (calls: PollCall[]) => {
    open++;
    void (calls.length === 1 ? run(calls[0]) : runBatch(calls)).finally(() => {
      open--;
      pump();
    });
  };
  const pump = () => {
    while (open < MAX_REQUESTS && held.length > 0) send(held.splice(0, BATCH_MAX));
  };
  return (message) => {
    if ('token' in message) token = message.token;
    else if ('cancel' in message) {
      const gone = new Set(message.cancel);
      held = held.filter((c) => !gone.has(c.id));
      cancel(message.cancel);
    } else {
      held.push(...message.calls);
      pump();
    }
  };
}

/** What the page needs of the worker. */
export interface PollPort {
  postMessage(message: ToWorker): void;
  addEventListener(type: 'message', listener: (e: MessageEvent<PollAnswer[]>) => void): void;
  addEventListener(type: 'error' | 'messageerror', listener: (e: Event) => void): void;
}

type Direct = (cmd: string, args: unknown) => Promise<unknown>;

/**
 * The page's side: `call` sends through the worker (the calls of one task in
 * one message). `open(k)` starts the k-th road to try (null when there is no
 * further one); a worker that fails hands its calls to the next road, and
 * when none is left, they and every later one go to `direct`, the page's own.
 */
export function pollClient(
  open: (attempt: number) => PollPort | null,
  token: string,
  direct: Direct,
): (cmd: string, args: unknown, keep: boolean, signal?: AbortSignal) => Promise<unknown> {
  let port: PollPort | null | undefined;
  let attempt = 0;
  let nextId = 1;
  const pending = new Map<number, { call: PollCall; resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  const kept = new Map<string, unknown>();
  let queue: PollCall[] = [];

  const broken = (from: PollPort, e: Event) => {
    // A road already left behind may still report.
    if (port !== from) return;
    port = undefined;
    attempt++;
    queue = [];
    const next = connect();
    console.error(`ipc: the poll worker failed (${(e as ErrorEvent).message || e.type}); polls go ${next ? 'through another worker' : "the page's own road"}`);
    const calls = [...pending.values()];
    pending.clear();
    for (const { call, resolve, reject } of calls) {
      if (!next) {
        direct(call.cmd, call.args).then(resolve, reject);
        continue;
      }
      // The new worker holds no answer of the old one's to compare with.
      const again: PollCall = call.keep !== undefined ? { ...call, have: false } : call;
      pending.set(call.id, { call: again, resolve, reject });
    }
    if (next && pending.size > 0) next.postMessage({ calls: [...pending.values()].map((p) => p.call) });
  };
  const connect = (): PollPort | null => {
    if (port !== undefined) return port;
    let opened: PollPort | null;
    try {
      opened = open(attempt);
    } catch {
      opened = null;
    }
    port = opened;
    if (!opened) return null;
    opened.addEventListener('message', (e) => {
      if (port !== opened) return;
      for (const a of e.data) {
        const p = pending.get(a.id);
        if (!p) continue;
        pending.delete(a.id);
        if (!a.ok) {
          p.reject(a.error);
          continue;
        }
        const key = p.call.keep;
        if (a.same && key !== undefined && kept.has(key)) {
          p.resolve(kept.get(key));
          continue;
        }
        if (key !== undefined) kept.set(key, a.value);
        p.resolve(a.value);
      }
    });
    opened.addEventListener('error', (e) => broken(opened, e));
    opened.addEventListener('messageerror', (e) => broken(opened, e));
    opened.postMessage({ token });
    return opened;
  };

  // Calls given up on since the last message, told to the worker together.
  let cancels: number[] = [];
  const giveUp = (id: number, reason: unknown) => {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    p.reject(reason);
    const waiting = queue.indexOf(p.call);
    // Not sent yet: it never will be.
    if (waiting >= 0) return void queue.splice(waiting, 1);
    cancels.push(id);
    if (cancels.length > 1) return;
    queueMicrotask(() => {
      const ids = cancels;
      cancels = [];
      if (ids.length && port) port.postMessage({ cancel: ids });
    });
  };

  return (cmd, args, keep, signal) => {
    if (signal?.aborted) return Promise.reject(signal.reason);
    const to = connect();
    if (!to) return direct(cmd, args);
    const key = keep ? `${cmd}\u0000${JSON.stringify(args ?? {})}` : undefined;
    const call: PollCall = { id: nextId++, cmd, args, ...(key !== undefined ? { keep: key, have: kept.has(key) } : {}) };
    return new Promise((resolve, reject) => {
      if (signal) {
        const onAbort = () => giveUp(call.id, signal.reason);
        signal.addEventListener('abort', onAbort, { once: true });
        const settled = () => signal.removeEventListener('abort', onAbort);
        pending.set(call.id, { call, resolve: (v) => (settled(), resolve(v)), reject: (e) => (settled(), reject(e)) });
      } else pending.set(call.id, { call, resolve, reject });
      queue.push(call);
      if (queue.length > 1) return;
      queueMicrotask(() => {
        const calls = queue;
        queue = [];
        if (calls.length && port) port.postMessage({ calls });
      });
    });
  };
}
