// Servers reached through the local docker client: the container terminal's
// line discipline, its header, and the page opening it against a stand-in core.
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ConfirmProvider } from '../../components/Confirm';
import { ToastProvider } from '../../components/Toasts';
import { resetTransportForTests, type Args } from '../../lib/ipc';
import type { PageProps } from '../../shell/pageProps';
import { closeAllFloatingTerminals, floatingTerminals } from '../../shell/floatingTerminals';
import { installFakeCore, type FakeHandler } from '../../test/fakeCore';
import { server } from './fixtures';
import { terminalAddress, terminalContainer, type Server } from './model';
import Servers from './Servers';
import { connectKeyOf, terminalAccess } from './TerminalPanel';
import { CONTAINER_HINT, LineEditor } from './TerminalView';

// The emulator needs a real canvas: this one records what is written and
// hands typed keys to the view.
const term = vi.hoisted(() => ({ written: [] as string[], type: (_d: string) => {}, options: [] as Record<string, unknown>[] }));
vi.mock('@xterm/xterm', () => ({
  Terminal: class {
    cols = 80;
    rows = 24;
    options: Record<string, unknown>;
    constructor(options: Record<string, unknown>) {
      this.options = options;
      term.options.push(options);
    }
    loadAddon() {}
    open() {}
    attachCustomKeyEventHandler() {}
    write(d: string) {
      term.written.push(d);
    }
    onData(handler: (d: string) => void) {
      term.type = handler;
      return { dispose() {} };
    }
    dispose() {}
  },
}));
vi.mock('@xterm/addon-fit', () => ({ FitAddon: class { fit() {} } }));

globalThis.ResizeObserver ??= class {
  observe() {}
  disconnect() {}
  unobserve() {}
} as unknown as typeof ResizeObserver;

afterEach(() => {
  cleanup();
  resetTransportForTests();
  closeAllFloatingTerminals();
  term.written = [];
  term.options = [];
  localStorage.clear();
});

const admin = { user: { id: 'u1', username: 'admin', role: 'admin' }, isAdmin: true, grants: [], navigate: () => {}, desktop: false } as unknown as PageProps;

const container = (over: Partial<Server> = {}) =>
  server({ id: 'srv-c', name: 'web-container', host: 'local', source: 'docker', group: 'DOCKER', tags: ['docker'], metricSource: 'none', access: [{ protocol: 'docker', port: 0, authId: null, container: 'web' }], ...over });

describe('the container terminal line discipline', () => {
  function editor() {
    const echoed: string[] = [];
    const sent: string[] = [];
    const e = new LineEditor(
      (t) => echoed.push(t),
      (l) => sent.push(l),
    );
    return { e, echoed, sent };
  }

  it.each<[string, string[], string[], string]>([
    ['a typed line goes out on Enter with a line feed', ['l', 's', '\r'], ['ls\n'], 'ls\r\n'],
    ['Backspace edits the line, and does nothing on an empty one', ['\x7f', 'l', 'x', '\x7f', 's', '\r'], ['ls\n'], 'lx\b \bs\r\n'],
    ['Ctrl+U erases the line', ['ab', '\x15', 'c\r'], ['c\n'], 'ab\b \b\b \bc\r\n'],
    ['Ctrl+C drops the line', ['sleep 9', '\x03', '\r'], ['\n'], 'sleep 9^C\r\n\r\n'],
    ['cursor keys and function keys are ignored', ['a\x1b[A\x1b[1;5C\x1bOP', 'b\r'], ['ab\n'], 'ab\r\n'],
    ['a pasted block sends each line, CR LF counted once', ['echo 1\r\necho 2\necho 3\r'], ['echo 1\n', 'echo 2\n', 'echo 3\n'], 'echo 1\r\necho 2\r\necho 3\r\n'],
    ['characters beyond ASCII are kept whole', ['é€😀', '\x7f', '\r'], ['é€\n'], 'é€😀\b \b\r\n'],
  ])('%s', (_what, keys, lines, echo) => {
    const { e, echoed, sent } = editor();
    for (const k of keys) e.input(k);
    expect(sent).toEqual(lines);
    expect(echoed.join('')).toBe(echo);
  });
});

describe('the rules of a container terminal', () => {
  it('follows the first docker method, as the core does', () => {
    expect(terminalContainer(container())).toBe('web');
    expect(terminalContainer(server())).toBeNull();
    expect(terminalContainer(server({ access: [{ protocol: 'docker', port: 0, authId: null, container: null as never }, { protocol: 'docker', port: 0, authId: null, container: 'later' }] }))).toBeNull();
    expect(terminalContainer(server({ access: [{ protocol: 'docker', port: 0, authId: null, container: 'first' }, { protocol: 'docker', port: 0, authId: null, container: 'second' }] }))).toBe('first');
  });

  it('names the container and its engine, and counts as configured without a credential', () => {
    expect(terminalAddress(container(), [])).toBe('container web · local docker engine');
    expect(terminalAddress(container({ host: '' }), [])).toBe('container web · local docker engine');
    expect(terminalAddress(container({ host: 'tcp://10.0.0.5:2375' }), [])).toBe('container web · tcp://10.0.0.5:2375');
    expect(terminalAccess(container(), null, true)).toEqual({ allowed: true, usable: true, hasSsh: false });
    // Refused, it carries the core's sentence.
    const refused = [{ serverId: container().id, features: ['metrics' as const], writable: false, terminalRefused: 'you do not have permission to access this team server' }];
    expect(terminalAccess(container(), refused, false)).toEqual({ allowed: false, refusal: 'you do not have permission to access this team server', usable: true, hasSsh: false });
    // Another container reconnects the terminal.
    const other = container({ access: [{ protocol: 'docker', port: 0, authId: null, container: 'api' }] });
    expect(connectKeyOf(other)).not.toBe(connectKeyOf(container()));
  });
});

describe('the page', () => {
  function core(list: Server[], extra: Record<string, FakeHandler> = {}) {
    return installFakeCore({
      list_servers: () => structuredClone(list),
      list_auths: () => [],
      list_integrations: () => [],
      open_terminal: () => 'term-1',
      write_terminal: () => null,
      resize_terminal: () => null,
      close_terminal: () => null,
      ...extra,
    });
  }
  function show() {
    return render(
      <ToastProvider>
        <ConfirmProvider>
          <Servers {...admin} />
        </ConfirmProvider>
      </ToastProvider>,
    );
  }
  const sent = (fake: ReturnType<typeof core>, cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

  it('opens a container shell from its card and sends whole lines', async () => {
    const fake = core([container()]);
    show();
    const card = await screen.findByRole('article', { name: 'web-container' });
    fireEvent.click(within(card).getByRole('button', { name: 'DOCKER' }));

    expect(await screen.findByText('container web · local docker engine')).toBeTruthy();
    expect(screen.getByText('Container terminal')).toBeTruthy();
    // Its access row names the container and offers no credential.
    expect(screen.getByText('container web')).toBeTruthy();
    expect(screen.queryByLabelText('DOCKER credential')).toBeNull();
    expect(screen.queryByText('Some access methods have no credential bound.')).toBeNull();
    await waitFor(() => expect(sent(fake, 'open_terminal')).toEqual([{ serverId: 'srv-c', size: { cols: 80, rows: 24 } }]));
    await waitFor(() => expect(screen.getByTestId('connection-state').textContent).toMatch(/^Connected/));
    // Output is shown a frame later.
    await waitFor(() => expect(term.written.join('')).toContain(CONTAINER_HINT));
    // The shell's bare line feeds start new lines.
    expect(term.options.at(-1)?.convertEol).toBe(true);

    fake.emit('term://data', { sessionId: 'term-1', data: 'ready\n', from: 0, to: 6 });
    await waitFor(() => expect(term.written.join('')).toContain('ready\n'));
    term.type('ls');
    term.type('\r');
    await waitFor(() => expect(sent(fake, 'write_terminal')).toEqual([{ sessionId: 'term-1', data: 'ls\n' }]));
    await waitFor(() => expect(term.written.join('')).toContain('ready\nls\r\n'));

    fireEvent.click(screen.getByRole('button', { name: 'Separate window' }));
    expect(floatingTerminals().map((w) => w.container)).toEqual(['web']);
  });

  it('shows the core refusal for a container terminal it will not open', async () => {
    const refusal = 'container terminals open only on servers of this installation, not on servers supplied by a team host';
    const fake = core([container({ fromQuorvel: true })], {
      open_terminal: () => {
        throw refusal;
      },
    });
    show();
    const card = await screen.findByRole('article', { name: 'web-container' });
    fireEvent.click(within(card).getByRole('button', { name: 'DOCKER' }));
    expect(await screen.findByText(refusal)).toBeTruthy();
    expect(screen.getByTestId('connection-state').textContent).toBe('Connection failed');
    await waitFor(() => expect(term.written.join('')).toContain(`Connection failed: ${refusal}`));
    expect(sent(fake, 'write_terminal')).toEqual([]);
  });

  it('sends keys one write at a time, in the order typed', async () => {
    const answers: (() => void)[] = [];
    const fake = core([server()], {
      list_auths: () => [{ id: 'auth-1', name: 'key', kind: 'ssh-key', hint: 'deploy', addedAt: '' }] as Args[],
      write_terminal: () => new Promise((resolve) => answers.push(() => resolve(null))),
    });
    show();
    const card = await screen.findByRole('article', { name: 'web-01' });
    fireEvent.click(within(card).getByRole('button', { name: 'SSH' }));
    await waitFor(() => expect(screen.getByTestId('connection-state').textContent).toMatch(/^Connected/));
    term.type('e');
    term.type('x');
    term.type('i');
    // Keys typed while a write is on its way wait for its answer and go out together.
    expect(sent(fake, 'write_terminal')).toEqual([{ sessionId: 'term-1', data: 'e' }]);
    answers.shift()!();
    await waitFor(() => expect(sent(fake, 'write_terminal')).toHaveLength(2));
    term.type('t');
    term.type('\r');
    answers.shift()!();
    await waitFor(() => expect(sent(fake, 'write_terminal')).toHaveLength(3));
    answers.shift()!();
    expect(sent(fake, 'write_terminal').map((a) => a.data)).toEqual(['e', 'xi', 't\r']);
  });

  it('keeps an SSH server on the raw terminal', async () => {
    const fake = core([server()], { list_auths: () => [{ id: 'auth-1', name: 'key', kind: 'ssh-key', hint: 'deploy', addedAt: '' }] as Args[] });
    show();
    const card = await screen.findByRole('article', { name: 'web-01' });
    fireEvent.click(within(card).getByRole('button', { name: 'SSH' }));
    await waitFor(() => expect(sent(fake, 'open_terminal')).toHaveLength(1));
    await waitFor(() => expect(screen.getByTestId('connection-state').textContent).toMatch(/^Connected/));
    expect(screen.getByText('SSH terminal')).toBeTruthy();
    expect(term.options.at(-1)?.convertEol).toBe(false);
    term.type('l');
    await waitFor(() => expect(sent(fake, 'write_terminal')).toEqual([{ sessionId: 'term-1', data: 'l' }]));
    expect(term.written.join('')).not.toContain(CONTAINER_HINT);
  });
});
