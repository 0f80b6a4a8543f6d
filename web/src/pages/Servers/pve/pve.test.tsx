// The Proxmox views against a stand-in core: the number forms, the typed
// confirmation, and the task poller.
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { resetTransportForTests, type Args } from '../../../lib/ipc';
import { installFakeCore } from '../../../test/fakeCore';
import { server } from '../fixtures';
import { PENDING_NOTE, pollTask } from './load';
import { confirmationPhrase, formatBytes, formatLoad, formatUptime, powerActions, type PveOverview, type PveTask } from './model';
import { PvePanel } from './PvePanel';

afterEach(() => {
  cleanup();
  resetTransportForTests();
});

describe('number forms', () => {
  it.each([
    [null, '—'],
    [-1, '—'],
    [512, '512 B'],
    [2048, '2 KiB'],
    [1536 * 1024, '1.5 MiB'],
    [3221225472, '3.0 GiB'],
    [5 * 1024 ** 4, '5.0 TiB'],
    [2048 * 1024 ** 4, '2048.0 TiB'],
  ])('bytes %s read %s', (n, text) => expect(formatBytes(n)).toBe(text));

  it.each([
    [0.0523, '5.2%'],
    [null, '—'],
  ])('load %s reads %s', (f, text) => expect(formatLoad(f)).toBe(text));

  it.each([
    [3 * 86400 + 4 * 3600 + 59, '3d 4h'],
    [4 * 3600 + 12 * 60 + 59, '4h 12m'],
    [12 * 60 + 30, '12m'],
  ])('uptime %s reads %s', (s, text) => expect(formatUptime(s)).toBe(text));

  it('offers power actions by status', () => {
    expect(powerActions('Running')).toEqual(['shutdown', 'reboot']);
    expect(powerActions('stopped')).toEqual(['start']);
    expect(powerActions('paused')).toEqual([]);
    expect(confirmationPhrase('shutdown', 104)).toBe('SHUTDOWN 104');
  });
});

const task = (state: PveTask['state'], extra: Partial<PveTask> = {}): PveTask => ({
  id: 'pvetask-1',
  serverId: 'srv-g',
  integrationId: 'int-pve',
  upid: 'UPID:pve1:1:qmstart:104:root@pam:',
  node: 'pve1',
  vmid: 104,
  action: 'shutdown',
  state,
  updatedAt: '2026-01-01T00:00:00Z',
  ...extra,
});

describe('the task poller', () => {
  it('asks every 2.5 s until the task is resolved', async () => {
    const answers: PveTask['state'][] = ['running', 'succeeded'];
    const fake = installFakeCore({ get_pve_task_status: () => task(answers.shift() ?? 'succeeded') });
    const slept: number[] = [];
    const seen: string[] = [];
    let ended: string | null | undefined;
    await pollTask(task('accepted'), false, {
      live: () => true,
      update: (t) => seen.push(t.state),
      done: (_t, note) => (ended = note),
      sleep: async (ms) => void slept.push(ms),
    });
    expect(seen).toEqual(['running', 'succeeded']);
    expect(slept).toEqual([2500, 2500]);
    expect(ended).toBeNull();
    expect(fake.calls.filter((c) => c.cmd === 'get_pve_task_status').length).toBe(2);
  });

  it('leaves an unknown task alone unless asked, gives up after two minutes, and stops on a failed call', async () => {
    const fake = installFakeCore({ get_pve_task_status: () => task('running') });
    await pollTask(task('unknown'), false, { live: () => true, update: () => {}, done: () => {} });
    expect(fake.calls.length).toBe(0);

    let clock = 0;
    let note: string | null = null;
    await pollTask(task('unknown'), true, {
      live: () => true,
      update: () => {},
      done: (_t, n) => (note = n),
      sleep: async (ms) => void (clock += ms),
      now: () => clock,
    });
    expect(note).toBe(PENDING_NOTE);
    expect(fake.calls.length).toBe(48);

    installFakeCore({
      get_pve_task_status: () => {
        throw 'PVE task is not tracked in this application session';
      },
    });
    await pollTask(task('accepted'), true, { live: () => true, update: () => {}, done: (_t, n) => (note = n) });
    expect(note).toBe('Status check failed; task remains unconfirmed: PVE task is not tracked in this application session');
  });
});

describe('the management panel', () => {
  const overview: PveOverview = {
    integrationId: 'int-pve',
    capturedAt: '2026-01-01T00:00:00Z',
    nodes: [{ node: 'pve1', status: 'online', cpu: 0.1, memoryUsed: 1024, memoryTotal: 4096 }],
    guests: [
      { serverId: 'srv-g', vmid: 104, node: 'pve1', type: 'qemu', name: 'web', status: 'running', cpu: 0.05, cpuCores: 2, memoryUsed: null, memoryTotal: null, diskUsed: null, diskTotal: 1024, uptimeSeconds: 60 },
      { serverId: null, vmid: 105, node: 'pve1', type: 'lxc', name: 'paused-ct', status: 'paused', cpu: null, cpuCores: null, memoryUsed: null, memoryTotal: null, diskUsed: 0, diskTotal: null, uptimeSeconds: null },
    ],
    storage: [],
    tasks: [],
  };
  const imported = server({ id: 'srv-g', name: 'web', source: 'pve', metricSource: 'pve', sourceIntegrationId: 'int-pve', sourceVmid: 104, sourceNode: 'pve1' });
  const integration = { id: 'int-pve', kind: 'pve' as const, name: 'Lab', status: 'connected' as const, detail: '', config: { host: 'pve.lan', user: 'root' } };

  it('sends the action only once the phrase is typed exactly', async () => {
    const fake = installFakeCore({
      get_pve_overview: () => structuredClone(overview),
      list_servers: () => [imported],
      run_pve_power_action: ({ confirmation }: Args) => task('accepted', { confirmation } as Partial<PveTask>),
      get_pve_task_status: () => task('running'),
    });
    render(<PvePanel integration={integration} isAdmin onClose={() => {}} onDiscover={() => {}} onServer={() => {}} />);
    await screen.findByText('pve.lan:22 · SSH user root');
    fireEvent.click(await screen.findByRole('tab', { name: 'Guests' }));
    const paused = (await screen.findByText('paused-ct')).closest('tr')!;
    expect(within(paused).queryByRole('button', { name: 'Start' })).toBeNull();
    expect(within(paused).getByRole('button', { name: 'Discover / import' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Graceful shutdown' }));
    const dialog = screen.getByRole('dialog', { name: 'Confirm shutdown' });
    const confirm = within(dialog).getByRole('button', { name: 'Graceful shutdown' }) as HTMLButtonElement;
    for (const typed of ['shutdown 104', 'SHUTDOWN  104', 'SHUTDOWN 104 ']) {
      fireEvent.change(within(dialog).getByLabelText('Confirmation'), { target: { value: typed } });
      expect(confirm.disabled).toBe(true);
    }
    fireEvent.change(within(dialog).getByLabelText('Confirmation'), { target: { value: 'SHUTDOWN 104' } });
    expect(confirm.disabled).toBe(false);
    fireEvent.click(confirm);
    await waitFor(() => expect(fake.calls.some((c) => c.cmd === 'run_pve_power_action')).toBe(true));
    expect(fake.calls.find((c) => c.cmd === 'run_pve_power_action')!.args).toEqual({ serverId: 'srv-g', action: 'shutdown', confirmation: 'SHUTDOWN 104' });
    await screen.findByText('UPID:pve1:1:qmstart:104:root@pam:');
    expect(screen.getByRole('tab', { name: 'Tasks' }).getAttribute('aria-selected')).toBe('true');
  });

  it('shows the refusal in the core words', async () => {
    installFakeCore({
      get_pve_overview: () => {
        throw 'PVE integration is not connected';
      },
      list_servers: () => [],
    });
    render(<PvePanel integration={integration} isAdmin onClose={() => {}} onDiscover={() => {}} onServer={() => {}} />);
    await screen.findByText('PVE integration is not connected');
  });
});
