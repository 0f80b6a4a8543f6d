// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { GATHER_MS, MAX_REQUESTS, pollClient, servePolls, type PollAnswer, type PollPort, type ToWorker } from './pollRoad';

/**
 * The page's side and the worker's wired through a channel as a worker's is:
 * messages cloned and delivered in later tasks. `roads` workers can be
 * started one after the other, each failing when the case breaks it. The
 * workers' fetch answers from `answer`; every message the page got is in `delivered`.
 */
function road(answer: (cmd: string, body: string) => Response | Promise<Response>, roads = 1) {
  const fetch = vi.fn(async (url: string, init: RequestInit) =>
    url === '/ipc' ? batchOf(String(init.body), answer) : answer(decodeURIComponent(url.replace('/ipc/', '')), String(init.body)),
  );
  const delivered: PollAnswer[][] = [];
  const workers = Array.from({ length: roads }, () => {
    const toPage = new Set<(e: unknown) => void>();
    const broken = new Set<(e: unknown) => void>();
    const serve = servePolls(fetch, (answers) =>
      setTimeout(() => {
        delivered.push(answers);
        for (const l of toPage) l({ data: structuredClone(answers) });
      }, 0),
    );
    const port: PollPort = {
      postMessage: (m: ToWorker) => setTimeout(() => serve(structuredClone(m)), 0),
      addEventListener: (type: string, l: (e: never) => void) => void (type === 'message' ? toPage : broken).add(l as (e: unknown) => void),
    };
    return { port, breakIt: () => broken.forEach((l) => l(new Event('error'))) };
  });
  const opened: number[] = [];
  const direct = vi.fn(async (cmd: string) => `direct ${cmd}`);
  const call = pollClient((attempt) => (opened.push(attempt), workers[attempt]?.port ?? null), 'tok', direct);
  return { call, fetch, direct, delivered, opened, breakWorker: (k = 0) => workers[k].breakIt() };
}

// Gathered answers go out in the next task.
const soon = { now: () => 0, later: (run: () => void) => void setTimeout(run, 0) };

const json = (v: unknown, status = 200) => new Response(JSON.stringify(v), { status });

/** A streamed answer made of these pieces, each read on its own, then the end (or `fault`). */
function streamed(pieces: (string | Uint8Array)[], fault?: Error): Response {
  const bytes = pieces.map((p) => (typeof p === 'string' ? new TextEncoder().encode(p) : p));
  return new Response(
    new ReadableStream<Uint8Array>({
      pull(c) {
        const next = bytes.shift();
        if (next) c.enqueue(next);
        else if (fault) c.error(fault);
        else c.close();
      },
    }),
    { status: 200 },
  );
}

/** The browser shell's batch as the fake gives it: each call answered by `answer`, a line each as it settles. */
async function batchOf(body: string, answer: (cmd: string, body: string) => Response | Promise<Response>): Promise<Response> {
  const calls = JSON.parse(body) as { id: number; cmd: string; args: unknown }[];
  let push: (line: string) => void = () => {};
  let left = calls.length;
  const stream = new ReadableStream<Uint8Array>({
    start(c) {
      push = (line) => {
        c.enqueue(new TextEncoder().encode(line));
        if (--left === 0) c.close();
      };
    },
  });
  for (const { id, cmd, args } of calls)
    void Promise.resolve(answer(cmd, JSON.stringify(args))).then(async (r) => {
      const text = await r.text();
      push(`{"id":${id},"ok":${r.status === 200},"${r.status === 200 ? 'value' : 'error'}":${text}}\n`);
    });
  return new Response(stream, { status: 200 });
}

describe('the poll road', () => {
  it.each([
    { name: 'a value', respond: () => json({ serverId: 's1', cpuPct: 5 }), resolves: { serverId: 's1', cpuPct: 5 } },
    { name: "the core's sentence", respond: () => json('ssh: connection refused', 400), rejects: 'ssh: connection refused' },
    { name: 'a failure of the road', respond: () => new Response('<html>', { status: 502 }), rejects: 'ipc: poll_metrics failed with HTTP status 502' },
    {
      name: 'a core that cannot be reached',
      respond: () => Promise.reject(new TypeError('Failed to fetch')),
      rejects: 'ipc: the Morvane core did not answer (Failed to fetch)',
    },
  ])('answers as the page itself would: $name', async ({ respond, resolves, rejects }) => {
    const { call, fetch } = road(respond);
    const answer = call('poll_metrics', { serverId: 's1' }, false);
    if (rejects !== undefined) await expect(answer).rejects.toBe(rejects);
    else await expect(answer).resolves.toEqual(resolves);
    expect(fetch).toHaveBeenCalledWith('/ipc/poll_metrics', expect.objectContaining({ method: 'POST', body: '{"serverId":"s1"}', headers: expect.objectContaining({ Authorization: 'Bearer tok' }) }));
  });

  it('gathers the answers that stream in, and every call gets its own', async () => {
    const { call, delivered } = road((_, body) => json(JSON.parse(body)));
    const ids = Array.from({ length: 40 }, (_, i) => `s${i}`);
    const answers = await Promise.all(ids.map((serverId) => call('poll_metrics', { serverId }, false)));
    expect(answers).toEqual(ids.map((serverId) => ({ serverId })));
    expect(delivered.flat()).toHaveLength(40);
    expect(delivered.length).toBeLessThan(40);
  });

  it('a lone answer goes at once; those right after it wait for the next gathering', async () => {
    const posted: PollAnswer[][] = [];
    let now = 0;
    const later: { run: () => void; ms: number }[] = [];
    const serve = servePolls(
      async (url, init) => (url === '/ipc' ? batchOf(String(init.body), () => json(1)) : json(1)),
      (a) => posted.push(a),
      { now: () => now, later: (run, ms) => void later.push({ run, ms }) },
    );
    const answered = () => new Promise((r) => setTimeout(r, 0));
    serve({ calls: [{ id: 1, cmd: 'poll_metrics', args: {} }] });
    await answered();
    expect(posted).toEqual([[{ id: 1, ok: true, value: 1 }]]);
    now = 10;
    serve({ calls: [2, 3].map((id) => ({ id, cmd: 'poll_metrics', args: {} })) });
    await answered();
    expect([posted.length, later.map((l) => l.ms)]).toEqual([1, [GATHER_MS - 10]]);
    later[0].run();
    expect(posted[1]).toEqual([
      { id: 2, ok: true, value: 1 },
      { id: 3, ok: true, value: 1 },
    ]);
  });

  it('carries the calls of one message in one batch, and reads its lines however they are cut', async () => {
    const posted: PollAnswer[][] = [];
    const lines = ['{"id":1,"ok":true,"value":{"name":"Zoë"}}', '{"id":2,"ok":false,"error":"ssh: connection refused"}', '{"id":3,"ok":true,"value":[1]}'].join('\n') + '\n';
    const bytes = new TextEncoder().encode(lines);
    const cut = bytes.indexOf(0xc3) + 1; // inside the ë
    const fetch = vi.fn(async () => streamed([bytes.slice(0, 5), bytes.slice(5, cut), bytes.slice(cut, cut + 30), bytes.slice(cut + 30)]));
    const serve = servePolls(fetch, (a) => posted.push(a), soon);
    serve({ token: 'tok' });
    serve({ calls: [1, 2, 3].map((id) => ({ id, cmd: 'poll_metrics', args: { serverId: `s${id}` } })) });
    await vi.waitFor(() => expect(posted.flat()).toHaveLength(3));
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(fetch).toHaveBeenCalledWith('/ipc', expect.objectContaining({ method: 'POST', headers: expect.objectContaining({ Authorization: 'Bearer tok' }) }));
    const [, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(JSON.parse(String(init.body))).toEqual(
      [1, 2, 3].map((id) => ({ id, cmd: 'poll_metrics', args: { serverId: `s${id}` } })),
    );
    expect(posted.flat()).toEqual([
      { id: 1, ok: true, value: { name: 'Zoë' } },
      { id: 2, ok: false, error: 'ssh: connection refused' },
      { id: 3, ok: true, value: [1] },
    ]);
  });

  it.each([
    { name: 'refused with a sentence', respond: () => json('missing or wrong token', 401), first: 'missing or wrong token', second: 'missing or wrong token' },
    { name: 'refused by something else', respond: () => new Response('<html>', { status: 502 }), first: 'ipc: poll_metrics failed with HTTP status 502', second: 'ipc: list_servers failed with HTTP status 502' },
    { name: 'not reached', respond: () => Promise.reject(new TypeError('Failed to fetch')), first: 'ipc: the Morvane core did not answer (Failed to fetch)', second: 'ipc: the Morvane core did not answer (Failed to fetch)' },
    {
      name: 'cut off after its first answer',
      respond: () => streamed(['{"id":1,"ok":true,"value":7}\n{"id":2,"ok":tr'], new TypeError('network error')),
      first: 7,
      second: 'ipc: the Morvane core did not answer (network error)',
    },
  ])('a batch $name fails each call it did not answer as the call\'s own request would', async ({ respond, first, second }) => {
    const posted: PollAnswer[][] = [];
    const serve = servePolls(respond as () => Promise<Response>, (a) => posted.push(a), soon);
    serve({ calls: [{ id: 1, cmd: 'poll_metrics', args: {} }, { id: 2, cmd: 'list_servers', args: {}, keep: 'k', have: true }] });
    await vi.waitFor(() => expect(posted.flat()).toHaveLength(2));
    const byId = new Map(posted.flat().map((a) => [a.id, a.ok ? a.value : a.error]));
    expect([byId.get(1), byId.get(2)]).toEqual([first, second]);
  });

  it('a kept call answered the same text gets the very value it got before, a changed one the new', async () => {
    let listing = [{ id: 's1' }];
    const { call } = road(() => json(listing));
    const first = await call('list_servers', {}, true);
    expect(await call('list_servers', {}, true)).toBe(first);
    listing = [{ id: 's1' }, { id: 's2' }];
    const changed = await call('list_servers', {}, true);
    expect(changed).toEqual(listing);
    expect(await call('list_servers', {}, true)).toBe(changed);
    // A call not kept gets a value of its own each time.
    expect(await call('list_servers', {}, false)).not.toBe(changed);
  });

  it('a worker that fails hands its calls and every later one to the page', async () => {
    const { call, direct, breakWorker } = road(() => new Promise<Response>(() => {}));
    const waiting = call('poll_metrics', { serverId: 's1' }, false);
    await new Promise((r) => setTimeout(r, 0));
    breakWorker();
    await expect(waiting).resolves.toBe('direct poll_metrics');
    await expect(call('list_servers', {}, true)).resolves.toBe('direct list_servers');
    expect(direct).toHaveBeenCalledTimes(2);
  });

  it('a worker that fails hands its calls to the next road, which answers them and the later ones', async () => {
    let hold = true;
    const { call, direct, breakWorker, opened } = road((_, body) => (hold ? new Promise<Response>(() => {}) : json(JSON.parse(body))), 2);
    const waiting = call('poll_metrics', { serverId: 's1' }, false);
    await new Promise((r) => setTimeout(r, 0));
    hold = false;
    breakWorker(0);
    await expect(waiting).resolves.toEqual({ serverId: 's1' });
    await expect(call('poll_metrics', { serverId: 's2' }, false)).resolves.toEqual({ serverId: 's2' });
    expect(opened).toEqual([0, 1]);
    expect(direct).not.toHaveBeenCalled();
  });

  it('a view that goes gives up its polls: a request none of whose calls is wanted is aborted, one still wanted goes on', async () => {
    // Requests held until released, each failing as the browser's does when aborted.
    const requests: { body: string; signal: AbortSignal; release: () => void }[] = [];
    const fetch = vi.fn(
      (url: string, init: RequestInit) =>
        new Promise<Response>((resolve, reject) => {
          const signal = init.signal!;
          signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
          const body = String(init.body);
          requests.push({ body, signal, release: () => resolve(url === '/ipc' ? batchOf(body, (_, b) => json(JSON.parse(b))) : json(JSON.parse(body))) });
        }),
    );
    const serve = servePolls(fetch, (answers) => setTimeout(() => toPage?.({ data: structuredClone(answers) } as MessageEvent<PollAnswer[]>), 0), soon);
    let toPage: ((e: MessageEvent<PollAnswer[]>) => void) | undefined;
    const port: PollPort = {
      postMessage: (m: ToWorker) => setTimeout(() => serve(structuredClone(m)), 0),
      addEventListener: (type: string, l: (e: never) => void) => void (type === 'message' && (toPage = l as (e: MessageEvent<PollAnswer[]>) => void)),
    };
    const call = pollClient(() => port, 'tok', vi.fn());
    const leaving = new AbortController();
    const sent = (n: number) => vi.waitFor(() => expect(requests).toHaveLength(n));

    const gone = [call('poll_metrics', { serverId: 'a' }, false, leaving.signal), call('poll_metrics', { serverId: 'b' }, false, leaving.signal)];
    await sent(1);
    const mixed = [call('poll_metrics', { serverId: 'c' }, false, leaving.signal), call('list_servers', {}, true)];
    await sent(2);
    // Given up in the task that asked it: never sent at all.
    const unsent = call('poll_metrics', { serverId: 'd' }, false, leaving.signal);
    leaving.abort('the page left');
    for (const p of [...gone, mixed[0], unsent]) await expect(p).rejects.toBe('the page left');
    await vi.waitFor(() => expect(requests[0].signal.aborted).toBe(true));
    expect(requests[1].signal.aborted).toBe(false);
    requests[1].release();
    await expect(mixed[1]).resolves.toEqual({});
    await expect(call('poll_metrics', { serverId: 'e' }, false, leaving.signal)).rejects.toBe('the page left');
    expect(requests.map((r) => r.body)).toEqual([
      JSON.stringify([{ id: 1, cmd: 'poll_metrics', args: { serverId: 'a' } }, { id: 2, cmd: 'poll_metrics', args: { serverId: 'b' } }]),
      JSON.stringify([{ id: 3, cmd: 'poll_metrics', args: { serverId: 'c' } }, { id: 4, cmd: 'list_servers', args: {} }]),
    ]);
  });

  it('holds at most a few requests open, so the page keeps connections for its own reads; the calls beyond wait and go together', async () => {
    const releases: (() => void)[] = [];
    const bodies: string[] = [];
    const fetch = vi.fn(
      (_url: string, init: RequestInit) =>
        new Promise<Response>((resolve) => {
          bodies.push(String(init.body));
          releases.push(() => resolve(json(1)));
        }),
    );
    const serve = servePolls(fetch, () => {}, soon);
    for (let id = 1; id <= MAX_REQUESTS + 2; id++) serve({ calls: [{ id, cmd: 'poll_metrics', args: { serverId: `s${id}` } }] });
    expect(fetch).toHaveBeenCalledTimes(MAX_REQUESTS);
    releases[0]();
    await vi.waitFor(() => expect(fetch).toHaveBeenCalledTimes(MAX_REQUESTS + 1));
    // The two that waited, in one batch.
    expect(JSON.parse(bodies.at(-1)!).map((c: { id: number }) => c.id)).toEqual([MAX_REQUESTS + 1, MAX_REQUESTS + 2]);
  });

  it('a page that cannot start a worker uses its own road', async () => {
    const direct = vi.fn(async () => 'direct');
    const call = pollClient(() => null, 'tok', direct);
    await expect(call('poll_metrics', { serverId: 's1' }, false)).resolves.toBe('direct');
    expect(direct).toHaveBeenCalledWith('poll_metrics', { serverId: 's1' });
  });
});
