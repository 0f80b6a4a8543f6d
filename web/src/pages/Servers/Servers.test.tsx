// The Servers page against a stand-in core: what it sends and what it shows.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ConfirmProvider } from '../../components/Confirm';
import { ToastProvider } from '../../components/Toasts';
import { resetTransportForTests, type Args } from '../../lib/ipc';
import type { PageProps } from '../../shell/pageProps';
import { installFakeCore, type FakeHandler } from '../../test/fakeCore';
import { dryRunCommand, type Authentication, type Server } from './model';
import { server } from './fixtures';
import Servers, { REFRESH_MS } from './Servers';

afterEach(() => {
  cleanup();
  resetTransportForTests();
  vi.useRealTimers();
  localStorage.clear();
});

const admin = { user: { id: 'u1', username: 'admin', role: 'admin' }, isAdmin: true, grants: [], navigate: () => {}, desktop: false } as unknown as PageProps;
const member = (grants: unknown[]) => ({ ...admin, user: { id: 'u2', username: 'm', role: 'member' }, isAdmin: false, grants }) as unknown as PageProps;

const AUTHS: Authentication[] = [
  { id: 'auth-1', name: 'deploy key', kind: 'ssh-key', hint: 'deploy', addedAt: '' },
  { id: 'auth-2', name: 'vnc pass', kind: 'password', hint: '', addedAt: '' },
];

/** A core holding servers in memory; update_server lays the patch over the record like the real one. */
function core(list: Server[], extra: Record<string, FakeHandler> = {}) {
  const db = { servers: structuredClone(list) };
  const fake = installFakeCore({
    list_servers: () => structuredClone(db.servers),
    list_auths: () => AUTHS,
    list_integrations: () => [{ id: 'int-pve', kind: 'pve', name: 'Proxmox VE', status: 'disconnected', detail: 'Not connected', config: {} }],
    update_server: ({ id, patch }: Args) => {
      const i = db.servers.findIndex((s) => s.id === id);
      if (i < 0) throw 'server not found';
      db.servers[i] = { ...db.servers[i], ...(patch as object) };
      return structuredClone(db.servers[i]);
    },
    add_server: ({ input }: Args) => {
      const s = { ...(input as Server), id: `srv-${db.servers.length + 1}`, status: 'unknown' };
      db.servers.push(s);
      return s;
    },
    remove_server: ({ id }: Args) => {
      db.servers = db.servers.filter((s) => s.id !== id);
      return null;
    },
    ...extra,
  });
  const sent = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  return { fake, db, sent };
}

function show(props: PageProps = admin) {
  return render(
    <ToastProvider>
      <ConfirmProvider>
        <Servers {...props} />
      </ConfirmProvider>
    </ToastProvider>,
  );
}

const toasts = () => [...document.querySelectorAll('.toast')].map((t) => [t.className.replace('toast toast-', ''), t.textContent]);

describe('the list', () => {
  it('counts servers and configured Proxmox instances only, and offers the first server', async () => {
    core([]);
    show();
    expect(screen.getByText('Loading…')).toBeTruthy();
    expect(await screen.findByText('No servers yet')).toBeTruthy();
    expect(screen.getByText('0 saved servers · 0 Proxmox integrations')).toBeTruthy();
    expect(screen.getAllByRole('button', { name: 'Add server' })).toHaveLength(2);
  });

  it('shows the load failure with a retry that works', async () => {
    let fail = true;
    core([server()], {
      list_servers: () => {
        if (fail) throw 'store writes are blocked for recovery';
        return [server()];
      },
    });
    show();
    expect(await screen.findByText(/Failed to load servers\./)).toBeTruthy();
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    expect(await screen.findByText('web-01')).toBeTruthy();
    expect(screen.queryByText(/Failed to load servers\./)).toBeNull();
  });

  it('answers an SSH button without a credential with the binding hint', async () => {
    core([server({ access: [{ protocol: 'ssh', port: 22, authId: null }] })]);
    show();
    const c = await screen.findByRole('article', { name: 'web-01' });
    expect(within(c).getByText('authentication required')).toBeTruthy();
    fireEvent.click(within(c).getByRole('button', { name: 'SSH' }));
    expect(toasts()).toEqual([['warn', 'Bind a compatible authentication in Access before connecting']]);
  });

  it.each<[string, unknown[], string[]]>([
    ['metrics only', [{ serverId: 'srv-1', features: ['metrics'], writable: true }], ['Tests']],
    ['terminal on a server that is not writable', [{ serverId: 'srv-1', features: ['terminal', 'files'], writable: false }], ['File Tirrel']],
    ['terminal on a writable server', [{ serverId: 'srv-1', features: ['terminal'], writable: true }], ['SSH']],
  ])('a member with %s sees only the buttons the rights allow', async (_what, grants, buttons) => {
    core([server()]);
    show(member(grants));
    const c = await screen.findByRole('article', { name: 'web-01' });
    // The card's own open control comes first, then the actions the rights allow.
    expect(within(c).queryAllByRole('button').map((b) => b.textContent)).toEqual(['web-01', ...buttons]);
    for (const name of ['Add server', 'Select', 'Batch operations']) expect(screen.queryByRole('button', { name })).toBeNull();
  });

  it('a read-only member sees a team server without a badge and with the File Tirrel the host serves', async () => {
    core([server({ fromQuorvel: true, access: [{ protocol: 'ssh', port: 22, authId: null }] })]);
    show(member([{ serverId: 'srv-1', features: ['metrics', 'files'], writable: false, terminalRefused: 'you do not have permission to access this team server' }]));
    const c = await screen.findByRole('article', { name: 'web-01' });
    expect(within(c).queryByText('authentication required')).toBeNull();
    expect(within(c).queryAllByRole('button').map((b) => b.textContent)).toEqual(['web-01', 'File Tirrel', 'Tests']);
  });

  it('filters by tag chips and clears every filter at once', async () => {
    core([server({ tags: ['prod'] }), server({ id: 'srv-2', name: 'db-01', tags: ['db'] })]);
    show();
    await screen.findByText('db-01');
    fireEvent.click(within(screen.getByRole('group', { name: 'Tags' })).getByRole('button', { name: /^db/ }));
    expect(screen.queryByText('web-01')).toBeNull();
    fireEvent.change(screen.getByPlaceholderText('Search servers, hosts, tags…'), { target: { value: 'nothing' } });
    expect(screen.getByText('No servers match these filters')).toBeTruthy();
    fireEvent.click(screen.getAllByRole('button', { name: 'Clear filters' }).at(-1)!);
    expect(screen.getByText('web-01')).toBeTruthy();
    expect(screen.getByText('db-01')).toBeTruthy();
  });

  it('tells the shell its fleet summary', async () => {
    core([server(), server({ id: 'srv-2', name: 'b', status: 'up' }), server({ id: 'srv-3', name: 'c', status: 'down' })]);
    const seen: unknown[] = [];
    const onSummary = (e: Event) => seen.push((e as CustomEvent).detail);
    window.addEventListener('mv-fleet-summary', onSummary);
    show();
    await screen.findByText('c');
    // The summary goes out from an effect, which may run after the text shows.
    await waitFor(() => expect(seen).toEqual([{ total: 3, up: 1, down: 1, unknown: 1 }]));
    window.removeEventListener('mv-fleet-summary', onSummary);
  });

  it('tells a steady fleet summary again after each round, so the shell never finds it stale', async () => {
    vi.useFakeTimers();
    core([server({ status: 'up' })]);
    const seen: unknown[] = [];
    const onSummary = (e: Event) => seen.push((e as CustomEvent).detail);
    window.addEventListener('mv-fleet-summary', onSummary);
    show();
    const flush = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
    await flush(0);
    expect(seen).toHaveLength(1);
    // Three rounds later it has been told at least once a round, each time the same.
    await flush(3 * REFRESH_MS);
    expect(seen.length).toBeGreaterThanOrEqual(4);
    expect(new Set(seen.map((s) => JSON.stringify(s)))).toEqual(new Set([JSON.stringify({ total: 1, up: 1, down: 0, unknown: 0 })]));
    window.removeEventListener('mv-fleet-summary', onSummary);
  });
});

describe('the polls', () => {
  it('polls each server at its own period, never twice at once, and a server whose identity changed at the next tick', async () => {
    vi.useFakeTimers();
    // Each poll waits until the case ends it, so a slow one can outlast its period.
    const open = new Map<string, () => void>();
    const c = core([server({ id: 'fast', name: 'fast', pollIntervalSec: 5 }), server({ id: 'slow', name: 'slow' }), server({ id: 'off', name: 'off', metricSource: 'none' })], {
      poll_metrics: ({ serverId }: Args) => new Promise((_, reject) => open.set(serverId as string, () => (open.delete(serverId as string), reject('refused')))),
    });
    show();
    const flush = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
    const polls = () => {
      const n: Record<string, number> = {};
      for (const a of c.sent('poll_metrics')) n[a.serverId as string] = (n[a.serverId as string] ?? 0) + 1;
      return n;
    };
    const end = (id: string) => act(async () => open.get(id)?.());
    // The list lands; the first tick after it polls every server.
    await flush(1_000);
    expect(polls()).toEqual({ fast: 1, slow: 1 });
    await end('slow');
    // "fast" is still on its way when its period is up: no second poll until it ends.
    await flush(7_000);
    expect(polls()).toEqual({ fast: 1, slow: 1 });
    await end('fast');
    await flush(1_000);
    expect(polls()).toEqual({ fast: 2, slow: 1 });
    await end('fast');
    await flush(5_000);
    expect(polls()).toEqual({ fast: 3, slow: 1 });
    await end('fast');
    // "slow" falls due 15 s after its first poll started.
    await flush(2_000);
    expect(polls()).toEqual({ fast: 3, slow: 2 });
    await end('slow');
    // A new host is a new identity: polled at the next tick, not at the end of the period.
    c.db.servers[1] = { ...c.db.servers[1], host: '10.0.0.9' };
    await flush(REFRESH_MS + 1_000);
    expect(polls().slow).toBe(3);
  });
});

describe('odd figures', () => {
  // What the core writes for a figure that is not finite is null; the rest
  // can only come from a peer that does not speak JSON as written.
  const odd: [string, unknown][] = [
    ['null', null],
    ['NaN', Number.NaN],
    ['inf', Number.POSITIVE_INFINITY],
    ['1e308', 1e308],
  ];
  const paths = ['cpuPct', 'memPct', 'memUsedGb', 'memTotalGb', 'netRxKbps', 'netTxKbps', 'disks.0.usedGb', 'disks.0.totalGb', 'disks.0.pct'];
  const good = (id: string) => ({
    serverId: id,
    cpuPct: 20,
    memPct: 50,
    memUsedGb: 2,
    memTotalGb: 4,
    cpuCores: 4,
    netRxKbps: 100,
    netTxKbps: 50,
    networkAvailable: true,
    loadAvg: [0.1, 0.2, 0.3],
    procCount: 10,
    uptimeSec: 3600,
    disks: [{ mount: '/', usedGb: 10, totalGb: 40, pct: 25 }],
    updatedAt: new Date().toISOString(),
  });
  // One odd value per figure here, in turn; the rule itself is tried on every pair in model.test.ts.
  const cases = paths.map((path, i) => ({ id: `odd-${path}-${odd[i % odd.length][0]}`, path, value: odd[i % odd.length][1] }));
  const answer = (id: string) => {
    const m = good(id) as unknown as Record<string, unknown>;
    const c = cases.find((x) => x.id === id);
    if (!c) return m;
    const keys = c.path.split('.');
    let at: Record<string, unknown> = m;
    for (const k of keys.slice(0, -1)) at = at[k] as Record<string, unknown>;
    at[keys.at(-1)!] = c.value;
    return m;
  };

  it('keep every card drawn: a server whose figure is not a number waits, the others show theirs', async () => {
    const list = [server({ id: 'fine', name: 'fine' }), ...cases.map((c) => server({ id: c.id, name: c.id }))];
    core(list, { poll_metrics: ({ serverId }: Args) => answer(serverId as string) });
    show();
    const fine = (await screen.findByRole('article', { name: 'fine' })) as HTMLElement;
    await waitFor(() => expect(within(fine).getByText('RX 100 kbit/s')).toBeTruthy());
    await waitFor(() => {
      for (const c of cases) {
        const card = screen.getByRole('article', { name: c.id });
        // 1e308 is finite: where no range forbids it (rates, totals) the card draws it.
        const shown = c.value === 1e308 && ['netRxKbps', 'netTxKbps', 'memTotalGb', 'disks.0.totalGb'].includes(c.path);
        expect(within(card).queryByText('Waiting for metrics') === null).toBe(shown);
      }
    });
    expect(screen.queryByText('This card could not be drawn')).toBeNull();
    expect(screen.getByRole('group', { name: 'Fleet overview' }).textContent).toContain('with a disk ≥80%');
  }, 30_000);

  it.each([
    ['a rate', { netRxKbps: null }],
    ['a disk', { disks: [{ mount: '/', usedGb: null, totalGb: 40, pct: 25 }] }],
    ['the load', { loadAvg: [null, 1, 2], uptimeSec: null }],
  ])('keep the server page whole when its own poll brings a null %s', async (_what, change) => {
    const { sent } = core([server()], { poll_metrics: () => ({ ...good('srv-1'), ...change }) });
    show();
    fireEvent.click(await screen.findByRole('article', { name: 'web-01' }));
    await screen.findByRole('heading', { name: 'System' });
    // The page's own poll has answered too.
    await waitFor(() => expect(sent('poll_metrics').length).toBeGreaterThanOrEqual(2));
    await act(async () => {});
    if ('loadAvg' in change) {
      await waitFor(() => expect(document.querySelector('.server-live')?.getAttribute('title')).toBe('Network · load — / 1 / 2 · 10 processes'));
      expect(document.querySelector('.server-live')?.textContent).toContain('↓ 100 · ↑ 50 kbit/s');
    } else expect(document.querySelector('.server-live')?.textContent).toBe('Metrics…');
    expect(screen.queryByText('This card could not be drawn')).toBeNull();
  });
});

describe('the server form', () => {
  it('adds a server once name and host are given', async () => {
    const { sent } = core([]);
    show();
    fireEvent.click((await screen.findAllByRole('button', { name: 'Add server' }))[0]);
    const dialog = screen.getByRole('dialog', { name: 'Add server' });
    const submit = within(dialog).getByRole('button', { name: 'Add server' }) as HTMLButtonElement;
    expect(submit.disabled).toBe(true);
    fireEvent.change(within(dialog).getByLabelText('Name'), { target: { value: ' web-02 ' } });
    expect(submit.disabled).toBe(true);
    fireEvent.change(within(dialog).getByLabelText('Host'), { target: { value: '203.0.113.9' } });
    fireEvent.change(within(dialog).getByLabelText('SSH credential'), { target: { value: 'auth-1' } });
    fireEvent.click(submit);
    await screen.findByText('web-02');
    expect(sent('add_server')[0].input).toMatchObject({ name: 'web-02', host: '203.0.113.9', access: [{ protocol: 'ssh', port: 22, authId: 'auth-1' }] });
    expect(toasts()).toContainEqual(['ok', 'Added web-02.']);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('clears jump host and engine through the form and keeps the docker method', async () => {
    const { sent } = core([
      server({ jumpServerId: 'srv-2', dbEngine: 'redis', access: [{ protocol: 'ssh', port: 22, authId: 'auth-1' }, { protocol: 'docker', port: 0, authId: null, container: 'app' }] }),
      server({ id: 'srv-2', name: 'bastion' }),
    ]);
    show();
    fireEvent.contextMenu(await screen.findByRole('article', { name: 'web-01' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Edit server…' }));
    const dialog = screen.getByRole('dialog', { name: 'Edit server — web-01' });
    expect((within(dialog).getByLabelText('Reach via jump host (optional)') as HTMLSelectElement).value).toBe('srv-2');
    fireEvent.change(within(dialog).getByLabelText('Reach via jump host (optional)'), { target: { value: '' } });
    fireEvent.change(within(dialog).getByLabelText('Database engine (optional)'), { target: { value: '' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save changes' }));
    await waitFor(() => expect(toasts()).toContainEqual(['ok', 'Server updated.']));
    const patch = sent('update_server')[0].patch as Record<string, unknown>;
    expect(patch).toMatchObject({ jumpServerId: null, dbEngine: null });
    expect(patch.access).toEqual([{ protocol: 'ssh', port: 22, authId: 'auth-1' }, { protocol: 'docker', port: 0, authId: null, container: 'app' }]);
  });

  it('removes a server after the confirmation', async () => {
    const { sent } = core([server()]);
    show();
    fireEvent.contextMenu(await screen.findByRole('article', { name: 'web-01' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Remove server…' }));
    const ask = await screen.findByRole('dialog', { name: 'Remove server' });
    expect(ask.textContent).toContain('Remove “web-01”? Its credentials stay in the vault; only the server entry goes.');
    fireEvent.click(within(ask).getByRole('button', { name: 'Remove' }));
    expect(await screen.findByText('No servers yet')).toBeTruthy();
    expect(sent('remove_server')).toEqual([{ id: 'srv-1' }]);
    expect(toasts()).toContainEqual(['ok', 'Server removed.']);
  });

  it('sends a dry run as a syntax check and shows its results', async () => {
    const { sent } = core([server()], { bulk_run: () => [{ serverId: 'srv-1', serverName: 'web-01', exitCode: 0, ok: true, output: '[dry-run] syntax OK', ms: 12 }] });
    show();
    await screen.findByText('web-01');
    fireEvent.click(screen.getByRole('button', { name: 'Batch operations' }));
    const dialog = screen.getByRole('dialog', { name: 'Batch operations' });
    fireEvent.change(within(dialog).getByLabelText('Command / shell script'), { target: { value: 'uptime' } });
    expect((within(dialog).getByRole('button', { name: 'Dry run' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(within(dialog).getByRole('button', { name: 'All' }));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Dry run' }));
    const results = await screen.findByRole('dialog', { name: 'Dry run results (nothing executed)' });
    expect(sent('bulk_run')).toEqual([{ serverIds: ['srv-1'], script: dryRunCommand('uptime') }]);
    expect(within(results).getByText('[dry-run] syntax OK')).toBeTruthy();
    expect(toasts()).toContainEqual(['ok', 'Dry run complete: 1/1 ok.']);
  });
});

describe('the server view', () => {
  async function openView(list: Server[], extra: Record<string, FakeHandler> = {}) {
    const c = core(list, extra);
    show();
    fireEvent.click(await screen.findByRole('article', { name: 'web-01' }));
    await screen.findByText('deploy@10.0.0.1:22');
    return c;
  }

  it('refuses a second method of a protocol and unbinds one of two without touching the other', async () => {
    const { sent } = await openView([server({ access: [{ protocol: 'ssh', port: 22, authId: 'auth-1' }, { protocol: 'vnc', port: 5900, authId: 'auth-2' }] })]);
    fireEvent.click(screen.getByRole('button', { name: 'Add access method' }));
    expect(toasts()).toEqual([['warn', 'SSH access already exists — edit its port or credential in the row above.']]);
    expect(sent('update_server')).toEqual([]);
    fireEvent.change(screen.getByLabelText('VNC credential'), { target: { value: '' } });
    await waitFor(() => expect(toasts()).toContainEqual(['ok', 'Credential unbound.']));
    expect(sent('update_server')).toEqual([{ id: 'srv-1', patch: { access: [{ protocol: 'ssh', port: 22, authId: 'auth-1' }, { protocol: 'vnc', port: 5900, authId: null }] } }]);
  });

  it('adds a method on the chosen protocol’s default port', async () => {
    const { sent } = await openView([server()]);
    fireEvent.change(screen.getByLabelText('Protocol'), { target: { value: 'rdp' } });
    expect((screen.getByLabelText('Port') as HTMLInputElement).value).toBe('3389');
    fireEvent.click(screen.getByRole('button', { name: 'Add access method' }));
    await waitFor(() => expect(toasts()).toContainEqual(['ok', 'RDP access added — bind a credential to make it connectable.']));
    expect((sent('update_server')[0].patch as { access: unknown[] }).access[1]).toEqual({ protocol: 'rdp', port: 3389, authId: null });
  });

  it('keeps the jump host Save disabled until the choice differs', async () => {
    const { sent } = await openView([server(), server({ id: 'srv-2', name: 'bastion' })]);
    const save = screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('Jump host'), { target: { value: 'srv-2' } });
    expect(save.disabled).toBe(false);
    fireEvent.change(screen.getByLabelText('Jump host'), { target: { value: '' } });
    expect(save.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('Jump host'), { target: { value: 'srv-2' } });
    fireEvent.click(save);
    await waitFor(() => expect(toasts()).toContainEqual(['ok', 'SSH to web-01 now routes via bastion.']));
    expect(sent('update_server')).toEqual([{ id: 'srv-1', patch: { jumpServerId: 'srv-2' } }]);
  });

  it('warns that a server other servers hop through must connect directly', async () => {
    await openView([server(), server({ id: 'srv-2', name: 'app', jumpServerId: 'srv-1' })]);
    expect(screen.getByText('This server is the jump host for app — it must connect directly (nested jumps are not supported).')).toBeTruthy();
  });

  it('refuses a blank name in the details dialog', async () => {
    const { sent } = await openView([server()]);
    fireEvent.click(screen.getByRole('button', { name: 'Edit' }));
    const dialog = screen.getByRole('dialog', { name: 'Edit web-01' });
    fireEvent.change(within(dialog).getByLabelText('Name'), { target: { value: '  ' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save changes' }));
    expect(toasts()).toEqual([['warn', 'Name is required.']]);
    expect(sent('update_server')).toEqual([]);
  });
});

describe('notes', () => {
  const flush = (ms = 0) =>
    act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });

  async function openNotes(notes: Server['notes'] = []) {
    vi.useFakeTimers();
    const c = core([server({ notes })]);
    show();
    await flush();
    fireEvent.click(screen.getByRole('article', { name: 'web-01' }));
    await flush();
    const savedNotes = () => c.sent('update_server').map((a) => (a.patch as { notes: { text: string }[] }).notes.map((n) => n.text));
    return { ...c, savedNotes };
  }

  it('saves two quick edits once, carrying both, and saves at once when the card closes', async () => {
    const { savedNotes } = await openNotes();
    expect(screen.getByText(/Nothing noted for this server yet\./)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'First note' }));
    await flush();
    expect(savedNotes()).toEqual([['']]);
    const editor = screen.getByLabelText('Note');
    fireEvent.change(editor, { target: { value: 'Disk' } });
    await flush(300);
    fireEvent.change(editor, { target: { value: 'Disk full' } });
    await flush(599);
    expect(savedNotes()).toHaveLength(1);
    await flush(1);
    expect(savedNotes()).toEqual([[''], ['Disk full']]);
    fireEvent.change(screen.getByLabelText('Note'), { target: { value: 'Disk full\nvar' } });
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    await flush();
    expect(savedNotes()).toEqual([[''], ['Disk full'], ['Disk full\nvar']]);
  });

  it('deleting the selected note selects the first remaining one, or none', async () => {
    const at = '2026-01-01T00:00:00.000Z';
    const { savedNotes } = await openNotes([
      { id: 'n1', text: 'first', addedAt: at, updatedAt: at },
      { id: 'n2', text: 'second', addedAt: at, updatedAt: at },
    ]);
    fireEvent.click(screen.getByRole('button', { name: /second/ }));
    for (const [left, selected] of [
      [['first'], 'first'],
      [[], null],
    ] as const) {
      fireEvent.click(screen.getByRole('button', { name: 'Delete the selected note' }));
      await flush();
      const ask = screen.getByRole('dialog', { name: 'Delete this note?' });
      fireEvent.click(within(ask).getByRole('button', { name: 'Delete' }));
      await flush();
      expect(savedNotes().at(-1)).toEqual(left);
      if (selected) expect((screen.getByLabelText('Note') as HTMLTextAreaElement).value).toBe(selected);
      else expect(screen.getByText(/Nothing noted/)).toBeTruthy();
    }
  });
});
