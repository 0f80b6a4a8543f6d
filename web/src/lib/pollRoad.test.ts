import { describe, expect, it, vi } from 'vitest';
import { GATHER_MS, pollClient, servePolls, type PollAnswer, type PollPort, type ToWorker } from './pollRoad';

/**
 * The page's side and the worker's wired through a channel as a worker's is:
 * messages cloned and delivered in later tasks. `roads` workers can be
 * started one after the other, each failing when the case breaks it. The
 * workers' fetch answers from `answer`; every message the page got is in `delivered`.
 */
function road(answer: (cmd: string, body: string) => Response | Promise<Response>, roads = 1) {
  const fetch = vi.fn(async (url: string, init: RequestInit) => answer(decodeURIComponent(url.replace('/ipc/', '')), String(init.body)));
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

const json = (v: unknown, status = 200) => new Response(JSON.stringify(v), { status });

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
      async () => json(1),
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

  it('a page that cannot start a worker uses its own road', async () => {
    const direct = vi.fn(async () => 'direct');
    const call = pollClient(() => null, 'tok', direct);
    await expect(call('poll_metrics', { serverId: 's1' }, false)).resolves.toBe('direct');
    expect(direct).toHaveBeenCalledWith('poll_metrics', { serverId: 's1' });
  });
});
