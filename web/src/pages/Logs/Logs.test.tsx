// The Logs page against a stand-in core: what it asks for and what it shows.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ToastProvider } from '../../components/Toasts';
import { resetTransportForTests } from '../../lib/ipc';
import { installFakeCore } from '../../test/fakeCore';
import type { PageProps } from '../../shell/pageProps';
import Logs from './Logs';
import { buildFilter, checkRule, exportName, parseRetention } from './logic';

const events = (n: number) => Array.from({ length: n }, (_, i) => ({ id: `e${i}`, ts: '2026-01-01T00:00:00Z', category: 'system', severity: 'info', title: `t${i}`, body: '', meta: {} }));

afterEach(() => {
  cleanup();
  resetTransportForTests();
  vi.useRealTimers();
});

describe('filter and field rules', () => {
  it.each([
    [{ categories: [], minSeverity: 'info' as const, search: '  ', user: '' }, 0, { minSeverity: 'info' as const, offset: 0, limit: 100 }],
    [{ categories: ['system', 'server'], minSeverity: 'warn' as const, search: ' disk ', user: 'local' }, 200, { categories: ['server', 'system'], minSeverity: 'warn' as const, search: 'disk', user: 'local', offset: 200, limit: 100 }],
  ])('builds the core filter %#', (state, offset, expected) => {
    expect(buildFilter(state, offset)).toEqual(expected);
  });

  it.each([['0', null], ['25', null], ['abc', null], ['', null], ['6.7', 6], ['24', 24], ['1', 1]])('retention field %s gives %s', (text, months) => {
    expect(parseRetention(text)).toBe(months);
  });

  it('stamps the export name in UTC', () => {
    expect(exportName('csv', new Date(Date.UTC(2026, 0, 2, 3, 4, 5)))).toBe('morvane-logs-20260102-030405.csv');
  });

  const form = { name: 'Ops', categories: [], minSeverity: 'warn' as const, recipients: 'a@b.io', throttle: '15' };
  it.each([
    [{ name: '  ' }, 'Name is required.'],
    [{ recipients: ' ,, ' }, 'At least one recipient is required.'],
    [{ recipients: 'a@b.io oops' }, '"oops" doesn\'t look like a valid email address.'],
    [{ recipients: 'a@b@c.io' }, '"a@b@c.io" doesn\'t look like a valid email address.'],
    [{ throttle: '0.5' }, 'Throttle must be at least 1 minute.'],
  ])('refuses rule %o', (change, message) => {
    expect(checkRule({ ...form, ...change }, true)).toEqual({ error: message });
  });

  it('splits recipients at commas and spaces', () => {
    expect(checkRule({ ...form, name: ' Ops ', recipients: 'a@b.io,,c@d.io', throttle: '7.9' }, false)).toEqual({
      record: { name: 'Ops', enabled: false, categories: [], minSeverity: 'warn' as const, recipients: ['a@b.io', 'c@d.io'], throttleMin: 7 },
    });
  });
});

const props = { user: { id: 'u', username: 'a', role: 'admin' }, isAdmin: true, grants: [], navigate: () => {}, desktop: false } as unknown as PageProps;
const flush = () => act(async () => {
  await vi.advanceTimersByTimeAsync(0);
});

describe('events tab', () => {
  it('pages 250 events with Load more and a refresh does not cut the list back', async () => {
    vi.useFakeTimers();
    const all = events(250);
    const fake = installFakeCore({
      list_log_events: ({ filter }) => {
        const f = filter as { offset: number; limit: number };
        return { events: all.slice(f.offset, f.offset + f.limit), total: all.length, retentionMonths: 3 };
      },
      list_mail_rules: () => [],
    });
    render(<ToastProvider><Logs {...props} /></ToastProvider>);
    await flush();
    expect(screen.getByText('100 of 250 events · retention 3 months')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Load more' }));
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Load more' }));
    await flush();
    expect(screen.getByText('250 of 250 events · retention 3 months')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Load more' })).toBeNull();
    all.unshift(...events(1).map((e) => ({ ...e, id: 'new' })));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(15_000);
    });
    expect(screen.getByText('250 of 251 events · retention 3 months')).toBeTruthy();
    const offsets = fake.calls.filter((c) => c.cmd === 'list_log_events').map((c) => (c.args.filter as { offset: number }).offset);
    expect(offsets).toEqual([0, 100, 200, 0]);
  });

  it('sends one search 300 ms after the last key, and shows the core refusal unchanged', async () => {
    vi.useFakeTimers();
    const fake = installFakeCore({ list_log_events: () => ({ events: [], total: 0, retentionMonths: 6 }) });
    render(<ToastProvider><Logs {...props} /></ToastProvider>);
    await flush();
    const box = screen.getByPlaceholderText('Search title & body…');
    for (const v of ['d', 'di', 'dis', 'disk ']) {
      fireEvent.change(box, { target: { value: v } });
      await act(async () => {
        await vi.advanceTimersByTimeAsync(100);
      });
    }
    await act(async () => {
      await vi.advanceTimersByTimeAsync(300);
    });
    // The search's answer lands.
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    const searches = fake.calls.filter((c) => c.cmd === 'list_log_events').map((c) => (c.args.filter as { search?: string }).search);
    expect(searches).toEqual([undefined, 'disk']);
    expect(screen.getByText('No events')).toBeTruthy();
    expect(screen.getByText('list_mail_rules is not available in this build yet')).toBeTruthy();
  });
});

describe('what the rights allow', () => {
  const member = { ...props, user: { id: 'm', username: 'm', role: 'member' }, isAdmin: false } as unknown as PageProps;
  const mail = (status: string) => [{ id: 'int-mail', kind: 'mail', name: 'Mail', status, detail: '', config: {} }];

  it('shows a member the controls the core keeps for administrators disabled, with the reason, and asks for nothing it refuses', async () => {
    vi.useFakeTimers();
    const fake = installFakeCore({ list_log_events: () => ({ events: events(1), total: 1, retentionMonths: 6 }) });
    render(<ToastProvider><Logs {...member} /></ToastProvider>);
    await flush();
    for (const name of ['Save', 'Export CSV', 'Export PDF', 'Export JSON', 'Purge old logs', 'New rule']) {
      const button = screen.getByRole('button', { name, hidden: true }) as HTMLButtonElement;
      expect([name, button.disabled, button.title]).toEqual([name, true, 'Administrators only']);
    }
    expect(screen.getByText('Administrators only: retention, export, purge.')).toBeTruthy();
    expect(screen.getByText('Alert rules are set up by an administrator of this installation.')).toBeTruthy();
    expect(screen.queryByText(/Connect the Mail integration/)).toBeNull();
    expect(fake.calls.map((c) => c.cmd).filter((c) => c === 'list_mail_rules' || c === 'list_integrations')).toEqual([]);
  });

  it.each<[string, () => unknown, boolean]>([
    ['connected', () => mail('connected'), false],
    ['not connected', () => mail('disconnected'), true],
    ['none', () => [], true],
    ['unreadable', () => { throw 'store writes are blocked for recovery'; }, false],
  ])('tells an administrator to connect mail only when the page knows it is not (%s)', async (_what, integrations, hint) => {
    vi.useFakeTimers();
    installFakeCore({
      list_log_events: () => ({ events: [], total: 0, retentionMonths: 6 }),
      list_mail_rules: () => [],
      list_integrations: integrations,
    });
    render(<ToastProvider><Logs {...props} /></ToastProvider>);
    await flush();
    expect(screen.queryByText('Connect the Mail integration to deliver alerts.') !== null).toBe(hint);
    for (const name of ['Save', 'Purge old logs', 'New rule']) expect((screen.getAllByRole('button', { name, hidden: true })[0] as HTMLButtonElement).disabled).toBe(false);
    expect(screen.queryByText(/^Administrators only/)).toBeNull();
  });
});
