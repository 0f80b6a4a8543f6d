// The Proxmox host view against a stand-in core: a card per guest, imported
// guests as ordinary cards fed by the host's figures, the read-only dialog of
// a guest that is not imported, and the way back.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ConfirmProvider } from '../../../components/Confirm';
import { ToastProvider } from '../../../components/Toasts';
import { resetTransportForTests } from '../../../lib/ipc';
import type { PageProps } from '../../../shell/pageProps';
import { installFakeCore, type FakeHandler } from '../../../test/fakeCore';
import { server } from '../fixtures';
import Servers from '../Servers';
import { EXPLICIT_IMPORT } from './HostView';
import { guestFigures, hostWaiting, usedOfTotal, type PveGuestRow, type PveOverview } from './model';

afterEach(() => {
  cleanup();
  resetTransportForTests();
});

const GiB = 1024 ** 3;
const row = (over: Partial<PveGuestRow> = {}): PveGuestRow => ({
  serverId: null,
  vmid: 104,
  node: 'pve1',
  type: 'qemu',
  name: 'web',
  status: 'running',
  cpu: 0.25,
  cpuCores: 2,
  memoryUsed: GiB / 2,
  memoryTotal: 2 * GiB,
  diskUsed: null,
  diskTotal: 32 * GiB,
  uptimeSeconds: 600,
  ...over,
});

describe('guest figures from the host inventory', () => {
  it.each<[string, Partial<PveGuestRow>, Partial<Record<'cpu' | 'ram' | 'disk' | 'network', { value: string; detail: string }>>]>([
    [
      'a running VM without disk usage',
      {},
      {
        cpu: { value: '25%', detail: '2 cores' },
        ram: { value: '0.5 / 2.0 GiB', detail: '25% used' },
        disk: { value: 'Usage unknown', detail: '32.0 GiB allocated' },
        network: { value: 'Unknown', detail: 'Not reported by inventory' },
      },
    ],
    ['a container with disk usage', { type: 'lxc', diskUsed: 8 * GiB }, { disk: { value: '8.0 / 32.0 GiB', detail: '25% used' } }],
    [
      'a guest that reports nothing',
      { cpu: null, cpuCores: null, memoryUsed: null, memoryTotal: null, diskTotal: null },
      { cpu: { value: 'Unknown', detail: 'Core count unknown' }, ram: { value: 'Usage unknown', detail: '' }, disk: { value: 'Usage unknown', detail: '' } },
    ],
    ['a guest with zero cores and more used than allocated', { cpuCores: 0, memoryUsed: 3 * GiB }, { cpu: { value: '25%', detail: '0 cores' }, ram: { value: 'Usage unknown', detail: '' } }],
  ])('%s', (_what, over, want) => {
    const f = guestFigures(row(over));
    for (const [k, v] of Object.entries(want)) expect(f[k as keyof typeof want]).toEqual(v);
  });

  it.each<[number | null, number | null, string | null]>([
    [512 * 1024 ** 2, 2 * GiB, '0.5 / 2.0 GiB'],
    [300, 900, '300 / 900 B'],
    [1024 ** 4, 2 * 1024 ** 4, '1.0 / 2.0 TiB'],
    [1, 0, null],
    [null, GiB, null],
  ])('%s of %s reads %s in one unit', (used, total, text) => expect(usedOfTotal(used, total)).toBe(text));

  it('says why there are no cards', () => {
    expect(hostWaiting(false, true, 'x')).toBe('Reconnect this integration to load live inventory.');
    expect(hostWaiting(true, true, 'x')).toBe('Loading live inventory…');
    expect(hostWaiting(true, false, 'x')).toBe('Inventory unavailable');
    expect(hostWaiting(true, false, undefined)).toBe('Waiting for live inventory');
  });
});

const LAB = { id: 'int-pve', kind: 'pve', name: 'Lab', status: 'connected', detail: '', config: { host: 'pve.lan', user: 'root' } };
const overview = (): PveOverview => ({
  integrationId: 'int-pve',
  capturedAt: '2026-01-01T00:00:00Z',
  nodes: [{ node: 'pve1', status: 'online', cpu: 0.1, memoryUsed: GiB, memoryTotal: 4 * GiB }],
  guests: [row({ serverId: 'srv-g' }), row({ vmid: 105, type: 'lxc', name: '', status: 'stopped', cpu: 0, cpuCores: 1, diskUsed: GiB, diskTotal: 8 * GiB })],
  storage: [],
  tasks: [],
});
const imported = server({ id: 'srv-g', name: 'web', host: '', source: 'pve', metricSource: 'pve', sourceIntegrationId: 'int-pve', sourceVmid: 104, sourceNode: 'pve1', access: [{ protocol: 'ssh', port: 22, authId: null }] });
const gone = server({ id: 'srv-old', name: 'retired', host: '', source: 'pve', metricSource: 'pve', sourceIntegrationId: 'int-pve', sourceVmid: 199, sourceNode: 'pve1' });
const plain = server({ id: 'srv-1', name: 'db-01' });

function page(overviewHandler: FakeHandler, props: Partial<PageProps> = {}, host = LAB) {
  const navigate = vi.fn();
  const fake = installFakeCore({
    list_servers: () => [plain, imported, gone],
    list_auths: () => [],
    list_integrations: () => [host],
    get_pve_overview: overviewHandler,
    poll_metrics: () => {
      throw 'no figures here';
    },
    list_patch_statuses: () => [],
  });
  const all = { user: { id: 'u1', username: 'admin', role: 'admin' }, isAdmin: true, grants: [], navigate, desktop: false, ...props } as PageProps;
  render(
    <ToastProvider>
      <ConfirmProvider>
        <Servers {...all} />
      </ConfirmProvider>
    </ToastProvider>,
  );
  return { navigate, fake };
}

describe('the host view', () => {
  it('opens from the host card with one card per guest, and sends a guest that is not imported to the explicit import', async () => {
    const { navigate } = page(() => overview());
    const host = await screen.findByRole('listitem', { name: 'Lab' });
    await within(host).findByText('1 node · 2 guests · 1 running');
    // Imported guests live in their host's view, not in the main list.
    expect(screen.getByRole('article', { name: 'db-01' })).toBeTruthy();
    expect(screen.queryByRole('article', { name: 'web' })).toBeNull();
    expect(screen.queryByRole('article', { name: 'retired' })).toBeNull();

    // The card's one open control, named with the host's state (a press on the card does the same).
    fireEvent.click(within(host).getByRole('button', { name: 'Lab, connected' }));
    expect(screen.getByRole('heading', { name: 'Lab' })).toBeTruthy();
    expect(screen.getByText('2 guests · 1 imported · 1 node')).toBeTruthy();
    expect(screen.queryByRole('article', { name: 'db-01' })).toBeNull();

    const card = screen.getByRole('article', { name: 'web' });
    const tile = (title: string) => within(card).getByText(title, { selector: '.metric-tile-title' }).parentElement!.textContent;
    expect(tile('CPU')).toBe('CPU25%2 cores');
    expect(tile('RAM')).toBe('RAM0.5 / 2.0 GiB25% used');
    expect(tile('Disk')).toBe('DiskUsage unknown32.0 GiB allocated');
    expect(tile('Network')).toBe('NetworkUnknownNot reported by inventory');
    expect(within(card).getByRole('img', { name: 'CPU 25%' })).toBeTruthy();
    // A server whose guest the host no longer reports stays reachable here.
    expect(screen.getByRole('article', { name: 'retired' })).toBeTruthy();

    const placeholder = screen.getByRole('listitem', { name: 'LXC 105' });
    expect(within(placeholder).getByText('pve1 · LXC 105')).toBeTruthy();
    expect(within(placeholder).getByText('Proxmox')).toBeTruthy();
    expect(within(placeholder).getByText('lxc')).toBeTruthy();
    expect(placeholder.querySelector('[tabindex]')).toBeNull();
    fireEvent.click(within(placeholder).getByRole('button', { name: 'LXC 105, stopped' }));
    const dialog = screen.getByRole('dialog', { name: 'LXC 105' });
    const facts = [...dialog.querySelectorAll('.system-row')].map((r) => [r.querySelector('dt')!.textContent, r.querySelector('dd')!.textContent]);
    expect(facts).toEqual([
      ['Node', 'pve1'],
      ['Type / ID', 'LXC / 105'],
      ['Status', 'stopped'],
      ['CPU', '0.0% · 1 cores'],
      ['Memory', '512.0 MiB / 2.0 GiB'],
      ['Disk', '1.0 GiB / 8.0 GiB'],
    ]);
    expect(within(dialog).getByText(EXPLICIT_IMPORT)).toBeTruthy();
    expect(within(dialog).queryByRole('button', { name: /Start|Shutdown|Reboot/ })).toBeNull();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Open explicit import' }));
    expect(navigate).toHaveBeenCalledWith('integrations', { discoverIntegrationId: 'int-pve' });

    fireEvent.click(within(dialog).getByRole('button', { name: 'Close' }));
    fireEvent.click(screen.getByRole('button', { name: '← Servers' }));
    expect(await screen.findByRole('article', { name: 'db-01' })).toBeTruthy();
  });

  it('is where a return from the import lands, and an imported guest opens its server and comes back', async () => {
    page(() => overview(), { focus: { pveIntegrationId: 'int-pve' } });
    // Until the overview is in, the imported server is listed apart; its card
    // moves among the guests when the overview comes, and a card found before
    // that may be gone by the time it is clicked.
    await screen.findByText('2 guests · 1 imported · 1 node');
    const card = await screen.findByRole('article', { name: 'web' });
    fireEvent.click(card);
    fireEvent.click(await screen.findByRole('button', { name: 'Servers' }));
    expect(await screen.findByText('2 guests · 1 imported · 1 node')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Manage' }));
    expect(await screen.findByRole('dialog', { name: 'Manage Lab' })).toBeTruthy();
  });

  it.each<[string, typeof LAB, string]>([
    ['an overview on its way', LAB, 'Loading live inventory…'],
    ['a host that is not connected', { ...LAB, status: 'error' }, 'Reconnect this integration to load live inventory.'],
  ])('without a snapshot says why: %s', async (_what, host, text) => {
    // Loads are shared across views by integration, so this one must end before the next case.
    let release = (_o: PveOverview) => {};
    const { fake } = page(() => new Promise<PveOverview>((r) => (release = r)), {}, host);
    fireEvent.click(await screen.findByRole('listitem', { name: 'Lab' }));
    expect(await screen.findByText(text)).toBeTruthy();
    expect(screen.getByRole('article', { name: 'web' })).toBeTruthy();
    if (host.status !== 'connected') expect(fake.calls.some((c) => c.cmd === 'get_pve_overview')).toBe(false);
    await act(async () => release(overview()));
  });

  it('keeps the last snapshot after a failed refresh, and shows the core sentence when there never was one', async () => {
    let fail: string | null = null;
    page(() => {
      if (fail) throw fail;
      return overview();
    });
    fireEvent.click(await screen.findByRole('listitem', { name: 'Lab' }));
    await screen.findByText('2 guests · 1 imported · 1 node');
    fail = 'PVE overview request timed out';
    act(() => void document.dispatchEvent(new Event('visibilitychange')));
    await screen.findByText('Live inventory refresh failed. Showing the last successful snapshot when available. Snapshot may be stale.');
    expect(screen.getByText('2 guests · 1 imported · 1 node')).toBeTruthy();
    cleanup();

    page(() => {
      throw 'PVE integration is not connected';
    });
    fireEvent.click(await screen.findByRole('listitem', { name: 'Lab' }));
    await screen.findByText('Live inventory refresh failed. Showing the last successful snapshot when available. PVE integration is not connected');
    await waitFor(() => expect(screen.getByText('Inventory unavailable')).toBeTruthy());
    expect(screen.getByRole('article', { name: 'retired' })).toBeTruthy();
  });
});
