// Patching on the Servers page: the judgements, the row badge, the fleet
// figure and the Patches tab against a stand-in core.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { ConfirmProvider } from '../../components/Confirm';
import { ToastProvider } from '../../components/Toasts';
import { resetTransportForTests, type Args } from '../../lib/ipc';
import type { PageProps } from '../../shell/pageProps';
import { installFakeCore, type FakeHandler } from '../../test/fakeCore';
import { NOW, at, server } from './fixtures';
import { applyScript, autoScanHours, patchBadge, securityFigure, type PatchApplyResult, type PatchStatus } from './patch';
import Servers from './Servers';

afterEach(() => {
  cleanup();
  resetTransportForTests();
  localStorage.clear();
});

const upd = (name: string, security = false) => ({ name, current: '1', candidate: '2', security });
const status = (over: Partial<PatchStatus> = {}): PatchStatus => ({ serverId: 'srv-1', pm: 'apt', updates: [], rebootRequired: false, scannedAt: at(-60_000), ...over });

describe('judgements', () => {
  it.each<[string, PatchStatus | undefined, string, string]>([
    ['no status', undefined, 'patch status unknown', 'No patch scan is available'],
    ['a failed scan', status({ error: 'boom', pm: 'unknown' }), 'scan failed', 'boom'],
    ['25 hours old', status({ scannedAt: at(-25 * 3600_000), updates: [upd('a')] }), 'security unknown', 'Scan is stale or this package manager cannot classify security updates'],
    ['a yum scan', status({ pm: 'apk', updates: [upd('a')] }), 'security unknown', 'Scan is stale or this package manager cannot classify security updates'],
    ['10 s ahead', status({ scannedAt: at(10_000) }), 'security unknown', 'Scan is stale or this package manager cannot classify security updates'],
    ['clear', status(), 'scanned · clear', 'Fresh scan found no updates'],
    ['security and reboot', status({ updates: [upd('a', true), upd('b')], rebootRequired: true }), '2 upd · 1 sec · reboot', '2 updates (1 security); reboot required — open Patches'],
    ['plain updates', status({ pm: 'zypper', updates: [upd('a')] }), '1 upd · 0 sec', '1 updates (0 security) — open Patches'],
  ])('the badge of %s', (_what, s, text, hover) => {
    const b = patchBadge(s, NOW);
    expect([b.text, b.hover]).toEqual([text, hover]);
  });

  it('counts flagged servers among known scans the user may see', () => {
    const statuses = new Map([
      ['a', status({ serverId: 'a', updates: [upd('x', true)] })],
      ['b', status({ serverId: 'b' })],
      ['c', status({ serverId: 'c', scannedAt: at(-2 * 86400_000), updates: [upd('x', true)] })],
      ['d', status({ serverId: 'd', updates: [upd('x', true)] })],
    ]);
    expect(securityFigure(['a', 'b', 'c', 'd', 'e'], statuses, null, NOW)).toEqual({ flagged: 2, known: 3, total: 5 });
    const perms = [{ serverId: 'a', features: ['patch' as const], writable: false }, { serverId: 'd', features: ['metrics' as const], writable: true }];
    expect(securityFigure(['a', 'd'], statuses, perms, NOW)).toEqual({ flagged: 1, known: 1, total: 2 });
  });

  it('reads the auto-scan hours and picks the weekly scripts', () => {
    expect(['2.7', '-3', '', 'x', ' 5 '].map(autoScanHours)).toEqual([2, 0, 0, 0, 5]);
    expect(applyScript('apt')).toBe('#!/bin/sh\nDEBIAN_FRONTEND=noninteractive apt-get -y upgrade');
    expect(applyScript('winget')).toBe('winget upgrade --all --silent');
    expect([applyScript('yum'), applyScript('unknown'), applyScript(undefined), applyScript('toString')]).toEqual([null, null, null, null]);
  });
});

const admin = { user: { id: 'u1', username: 'admin', role: 'admin' }, isAdmin: true, grants: [], navigate: () => {}, desktop: false } as unknown as PageProps;
const member = (grants: unknown[]) => ({ ...admin, user: { id: 'u2', username: 'm', role: 'member' }, isAdmin: false, grants }) as unknown as PageProps;

function core(statuses: PatchStatus[], extra: Record<string, FakeHandler> = {}) {
  const db = { servers: [server({ patchIntervalHours: 0 })], history: [] as PatchApplyResult[] };
  const fake = installFakeCore({
    list_servers: () => structuredClone(db.servers),
    list_auths: () => [],
    list_integrations: () => [],
    list_patch_statuses: () => statuses,
    list_patch_history: () => db.history,
    update_server: ({ id, patch }: Args) => {
      db.servers = db.servers.map((s) => (s.id === id ? { ...s, ...(patch as object) } : s));
      return db.servers[0];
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
const toasts = () => [...document.querySelectorAll('.toast')].map((t) => t.textContent);

async function openTab() {
  const card = await screen.findByRole('article', { name: 'web-01' });
  fireEvent.click(within(card).getByRole('button', { name: /patch status unknown|upd|scanned|security unknown|scan failed/ }));
  return screen.findByText('Apply history');
}

describe('the page', () => {
  it('keeps each row badge and the fleet figure from listings and events', async () => {
    const c = core([]);
    show();
    const card = await screen.findByRole('article', { name: 'web-01' });
    expect(within(card).getByText('patch status unknown')).toBeTruthy();
    expect(screen.getByText('with flagged security updates')).toBeTruthy();
    act(() => c.fake.emit('patch://status', status({ scannedAt: new Date().toISOString(), updates: [upd('openssl', true)] })));
    expect(within(card).getByText('1 upd · 1 sec')).toBeTruthy();
    expect(screen.getByText('1 recent scans · 0 unknown or stale')).toBeTruthy();
  });

  it('shows nothing of patching to a member without the patch feature', async () => {
    const c = core([status()]);
    show(member([{ serverId: 'srv-1', features: ['metrics'], writable: true }]));
    await screen.findByRole('article', { name: 'web-01' });
    expect(screen.queryByText('with flagged security updates')).toBeNull();
    expect(c.sent('list_patch_statuses')).toEqual([]);
  });

  it('scans, applies with the chosen options and reloads the history', async () => {
    const c = core([status({ scannedAt: new Date().toISOString(), updates: [upd('openssl', true), upd('curl')] })], {
      scan_patches: () => status({ updates: [upd('a')] }),
      apply_patches: ({ opts }: Args) => {
        const r = { id: 'patch-1', serverId: 'srv-1', startedAt: at(0), finishedAt: at(1000), ok: true, dryRun: (opts as { dryRun: boolean }).dryRun, securityOnly: false, exitCode: 0, output: 'Inst openssl' };
        c.db.history = [r];
        return r;
      },
    });
    show();
    await openTab();
    expect(screen.getByText('! 2 updates (1 security)')).toBeTruthy();
    expect(screen.getByText('2 of 2 shown')).toBeTruthy();
    fireEvent.click(within(document.querySelector<HTMLElement>('.patches-filter')!).getByRole('checkbox', { name: 'Security only' }));
    expect(screen.getByText('1 of 2 shown')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Scan now' }));
    await waitFor(() => expect(toasts()).toContain('Scan complete — 1 update.'));

    fireEvent.click(screen.getByRole('button', { name: 'Apply (dry run)' }));
    await screen.findByText('Dry-run output');
    expect(c.sent('apply_patches')).toEqual([{ serverId: 'srv-1', opts: { securityOnly: false, dryRun: true } }]);
    expect(toasts()).toContain('Dry run finished on web-01.');
    expect(await screen.findByText('dry run')).toBeTruthy();
    expect(screen.getByText('exit 0', { selector: '.patches-modes span' })).toBeTruthy();
  });

  it('never asks brew for a security-only run, and saves the auto-scan hours', async () => {
    const c = core([status({ pm: 'brew', updates: [upd('git')] })], {
      apply_patches: () => ({ id: 'p', serverId: 'srv-1', startedAt: at(0), finishedAt: at(1), ok: false, dryRun: false, securityOnly: false, exitCode: 1, output: 'no' }),
    });
    show();
    await openTab();
    const box = screen.getAllByRole('checkbox', { name: 'Security only' }).find((b) => (b as HTMLInputElement).disabled)!;
    expect(box.closest('label')!.getAttribute('title')).toBe('Security-only apply is not supported by brew');
    fireEvent.click(screen.getByRole('checkbox', { name: 'Dry run' }));
    fireEvent.click(screen.getByRole('button', { name: 'Apply' }));
    await waitFor(() => expect(toasts()).toContain('Apply failed — see output.'));
    expect(c.sent('apply_patches')[0]).toEqual({ serverId: 'srv-1', opts: { securityOnly: false, dryRun: false } });

    const hours = () => screen.getByLabelText('Auto-scan every') as HTMLInputElement;
    // Saved by the button, and by Enter in the field: the browser submits the field's form through its submit button.
    for (const [typed, sent, notice, by] of [['2.7', 2, 'Auto-scan every 2h.', 'click'], ['-3', 0, 'Auto-scan off.', 'enter']] as const) {
      fireEvent.change(hours(), { target: { value: typed } });
      if (by === 'click') fireEvent.click(screen.getByRole('button', { name: 'Save' }));
      else {
        expect(hours().form?.querySelector('button[type="submit"]')?.textContent).toBe('Save');
        fireEvent.submit(hours().form!);
      }
      await waitFor(() => expect(toasts()).toContain(notice));
      expect(c.sent('update_server').at(-1)).toEqual({ id: 'srv-1', patch: { patchIntervalHours: sent } });
      // The notice comes before the save has ended and the server is read
      // again; the next value is typed once the field shows the saved one.
      await waitFor(() => {
        expect(hours().value).toBe(sent ? String(sent) : '');
        expect((screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement).disabled).toBe(false);
      });
    }
  });

  it('registers a disabled weekly schedule for a manager with a script', async () => {
    const c = core([status({ pm: 'apt', updates: [upd('a')] })], { add_schedule: () => ({ id: 'sch-1' }) });
    show();
    await openTab();
    fireEvent.click(screen.getByRole('button', { name: 'Schedule apply…' }));
    await waitFor(() => expect(toasts()).toContain('Schedule "Weekly patch apply — web-01" added (disabled) — enable it in Scheduler.'));
    expect(c.sent('add_schedule')).toEqual([
      {
        input: {
          name: 'Weekly patch apply — web-01',
          kind: 'server-command',
          enabled: false,
          serverIds: ['srv-1'],
          script: '#!/bin/sh\nDEBIAN_FRONTEND=noninteractive apt-get -y upgrade',
          cadence: { kind: 'weekly', weekday: 0, time: '04:00' },
        },
      },
    ]);
  });

  it('gives a member without write access the updates alone', async () => {
    core([status({ pm: 'dnf', updates: [upd('a')] })]);
    show(member([{ serverId: 'srv-1', features: ['patch'], writable: false }]));
    await openTab();
    expect(screen.getByText('1 of 1 shown')).toBeTruthy();
    expect(screen.queryByRole('button', { name: /Apply/ })).toBeNull();
    expect(screen.queryByText('Auto-scan every')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Schedule apply…' })).toBeNull();
  });
});
