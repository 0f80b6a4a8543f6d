// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { bridgeTransport, chooseTransport, serveTransport, TOKEN_SESSION_KEY } from './ipc';

/** Just enough of a window for the transports: address, session storage, bridge, fetch. */
function fakeWindow({ search = '', stored = null as string | null, bridge = false, fetch = vi.fn() } = {}) {
  const session = new Map<string, string>(stored ? [[TOKEN_SESSION_KEY, stored]] : []);
  const postMessage = vi.fn();
  const win = {
    location: { search },
    sessionStorage: {
      getItem: (k: string) => session.get(k) ?? null,
      setItem: (k: string, v: string) => void session.set(k, v),
    },
    webkit: bridge ? { messageHandlers: { morvane: { postMessage } } } : undefined,
    fetch,
  } as unknown as Window;
  return { win, session, postMessage, fetch };
}

describe('transport selection', () => {
  it.each([
    { name: 'the desktop bridge wins over a token', opts: { bridge: true, search: '?token=t1' }, kind: 'desktop' },
    { name: 'a token in the address means the browser shell', opts: { search: '?token=t1' }, kind: 'serve' },
    { name: 'a token kept from earlier in this tab still counts', opts: { stored: 't0' }, kind: 'serve' },
    { name: 'neither gives the preview', opts: {}, kind: 'preview' },
    { name: 'an empty token gives the preview', opts: { search: '?token=' }, kind: 'preview' },
  ])('$name', async ({ opts, kind }) => {
    expect(chooseTransport(fakeWindow(opts).win).kind).toBe(kind);
    // The preview loads its demo data lazily; let that load finish inside the
    // test, not after the environment is gone.
    if (kind === 'preview') await import('./preview');
  });

  it('keeps the token of the address for later loads of this tab, replacing an older one', () => {
    const { win, session } = fakeWindow({ search: '?token=new&x=1', stored: 'old' });
    chooseTransport(win);
    expect(session.get(TOKEN_SESSION_KEY)).toBe('new');
  });
});

describe('desktop bridge', () => {
  it('posts {id, cmd, args} and settles each call by its own id, in any order', async () => {
    const { win, postMessage } = fakeWindow({ bridge: true });
    const t = bridgeTransport(win);
    const first = t.invoke('list_servers', {});
    const second = t.invoke('remove_server', { id: 's1' });
    const [m1, m2] = postMessage.mock.calls.map((c) => c[0]);
    expect(m1).toEqual({ id: m1.id, cmd: 'list_servers', args: {} });
    expect(m2).toEqual({ id: m2.id, cmd: 'remove_server', args: { id: 's1' } });
    expect(m1.id).not.toBe(m2.id);

    win.__morvane_resolve!(m2.id, false, 'server not found');
    win.__morvane_resolve!(m1.id, true, [{ id: 's1' }]);
    // a second answer for a settled call, or one for no call, changes nothing
    win.__morvane_resolve!(m1.id, false, 'late');
    win.__morvane_resolve!(999, true, null);

    await expect(second).rejects.toBe('server not found');
    await expect(first).resolves.toEqual([{ id: 's1' }]);
  });

  it('delivers events by name to every listener until it is removed, past a failing one', () => {
    const { win } = fakeWindow({ bridge: true });
    const t = bridgeTransport(win);
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: unknown[] = [];
    t.listen('term://data', () => {
      throw new Error('broken view');
    });
    const off = t.listen('term://data', (p) => seen.push(p));
    t.listen('vnc://size', () => seen.push('wrong event'));

    win.__morvane_event!('term://data', { sessionId: 'term-1', data: 'hi' });
    off();
    win.__morvane_event!('term://data', { sessionId: 'term-1', data: 'gone' });

    expect(seen).toEqual([{ sessionId: 'term-1', data: 'hi' }]);
    expect(error).toHaveBeenCalledTimes(2);
  });

  it('rejects at once when the bridge refuses the message', async () => {
    const { win, postMessage } = fakeWindow({ bridge: true });
    postMessage.mockImplementation(() => {
      throw new Error('DataCloneError');
    });
    await expect(bridgeTransport(win).invoke('auth_state', {})).rejects.toBe('DataCloneError');
  });
});

describe('browser shell', () => {
  const respond = (status: number, body: string) => vi.fn().mockResolvedValue(new Response(body, { status }));

  it('posts the JSON arguments to /ipc/<command> with the bearer token', async () => {
    const fetch = respond(200, '[]');
    const t = serveTransport(fakeWindow({ fetch }).win, 'tok-123');
    await expect(t.invoke('list_log_events', { filter: { limit: 1 } })).resolves.toEqual([]);
    expect(fetch).toHaveBeenCalledWith('/ipc/list_log_events', {
      method: 'POST',
      headers: { Authorization: 'Bearer tok-123', 'Content-Type': 'application/json' },
      body: '{"filter":{"limit":1}}',
    });
  });

  it.each([
    { status: 200, body: 'null', resolves: null },
    { status: 200, body: '', resolves: null },
    { status: 200, body: '{"hasUsers":false}', resolves: { hasUsers: false } },
    { status: 400, body: '"auth_state is not available in this build yet"', rejects: 'auth_state is not available in this build yet' },
    { status: 400, body: '"No Cloudflare token configured — add one under Authentications"', rejects: 'No Cloudflare token configured — add one under Authentications' },
    { status: 401, body: '"missing or wrong token"', rejects: 'missing or wrong token' },
    { status: 500, body: '<html>oops</html>', rejects: 'ipc: auth_state failed with HTTP status 500' },
    { status: 200, body: 'not json', rejects: 'ipc: auth_state failed with HTTP status 200' },
  ])('answers $status $body', async ({ status, body, resolves, rejects }) => {
    const t = serveTransport(fakeWindow({ fetch: respond(status, body) }).win, 't');
    const call = t.invoke('auth_state', {});
    if (rejects !== undefined) await expect(call).rejects.toBe(rejects);
    else await expect(call).resolves.toEqual(resolves);
  });

  it('says so when the core cannot be reached', async () => {
    const fetch = vi.fn().mockRejectedValue(new TypeError('Failed to fetch'));
    await expect(serveTransport(fakeWindow({ fetch }).win, 't').invoke('auth_state', {})).rejects.toBe('ipc: the Morvane core did not answer (Failed to fetch)');
  });

  describe('events', () => {
    /** An /events answer whose body the test writes to and ends. */
    function stream(status = 200) {
      let control!: ReadableStreamDefaultController<Uint8Array>;
      const body = new ReadableStream<Uint8Array>({ start: (c) => void (control = c) });
      return {
        response: { status, headers: new Headers({ 'Content-Type': 'text/event-stream' }), body },
        send: (text: string) => control.enqueue(new TextEncoder().encode(text)),
        end: () => control.close(),
      };
    }

    it('opens one stream with the token and hands each event to the handlers of its name', async () => {
      const first = stream();
      const fetch = vi.fn().mockResolvedValue(first.response);
      const t = serveTransport(fakeWindow({ fetch }).win, 'a b');
      const terminal: unknown[] = [];
      const schedule: unknown[] = [];
      t.listen('term://data', (p) => terminal.push(p));
      const off = t.listen('term://data', (p) => terminal.push(['second', p]));
      t.listen('schedule://run', (p) => schedule.push(p));

      expect(fetch.mock.calls.map((c) => c[0])).toEqual(['/events?token=a%20b']);
      first.send('event: term://data\ndata: {"sessionId":"term-1","data":"ls\\r\\n"}\n\n');
      await vi.waitFor(() => expect(terminal).toHaveLength(2));
      off();
      first.send('event: term://data\ndata: {"sessionId":"term-1","data":"x"}\n\n: keep-alive\n\nevent: schedule://run\ndata: not json\n\n');
      await vi.waitFor(() => expect(schedule).toHaveLength(1));

      expect(terminal).toEqual([{ sessionId: 'term-1', data: 'ls\r\n' }, ['second', { sessionId: 'term-1', data: 'ls\r\n' }], { sessionId: 'term-1', data: 'x' }]);
      expect(schedule).toEqual(['not json']);
    });

    it('reads the stream in a worker where one starts, and on the page once the worker fails', async () => {
      const workers: FakeWorker[] = [];
      class FakeWorker extends EventTarget {
        posted: unknown[] = [];
        terminated = false;
        constructor(
          readonly url: URL,
          readonly options: WorkerOptions,
        ) {
          super();
          workers.push(this);
        }
        postMessage(message: unknown) {
          this.posted.push(message);
        }
        terminate() {
          this.terminated = true;
        }
      }
      vi.stubGlobal('Worker', FakeWorker);
      const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
      try {
        const page = stream();
        const fetch = vi.fn().mockResolvedValue(page.response);
        const got: unknown[] = [];
        serveTransport(fakeWindow({ fetch }).win, 'a b').listen('term://data', (p) => got.push(p));
        const worker = workers.find((w) => w.options.name === 'events')!;
        expect(worker.posted).toEqual([{ url: '/events?token=a%20b' }]);
        worker.dispatchEvent(new MessageEvent('message', { data: [{ event: 'term://data', payload: 'one' }, { event: 'schedule://run', payload: 1 }] }));
        expect(got).toEqual(['one']);
        expect(fetch).not.toHaveBeenCalled();

        worker.dispatchEvent(new Event('error'));
        expect(worker.terminated).toBe(true);
        worker.dispatchEvent(new MessageEvent('message', { data: [{ event: 'term://data', payload: 'from a stopped worker' }] }));
        expect(fetch.mock.calls.map((c) => c[0])).toEqual(['/events?token=a%20b']);
        page.send('event: term://data\ndata: "two"\n\n');
        await vi.waitFor(() => expect(got).toEqual(['one', 'two']));
      } finally {
        quiet.mockRestore();
        vi.unstubAllGlobals();
      }
    });

    it('connects again after the stream ends, at the delay it asked for', async () => {
      const first = stream();
      const second = stream();
      const fetch = vi.fn().mockResolvedValueOnce(first.response).mockResolvedValueOnce(second.response);
      const got: unknown[] = [];
      serveTransport(fakeWindow({ fetch }).win, 't').listen('patch://status', (p) => got.push(p));
      first.send('retry: 1\nid: 4\nevent: patch://status\ndata: 1\n\n');
      first.end();
      await vi.waitFor(() => expect(fetch).toHaveBeenCalledTimes(2));
      expect(fetch.mock.calls[1][1].headers['Last-Event-ID']).toBe('4');
      second.send('event: patch://status\ndata: 2\n\n');
      await vi.waitFor(() => expect(got).toEqual([1, 2]));
    });
  });
});
