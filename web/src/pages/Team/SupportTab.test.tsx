// The Technical Support tab against a stand-in core.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ConfirmProvider } from '../../components/Confirm';
import { ToastProvider } from '../../components/Toasts';
import { resetTransportForTests } from '../../lib/ipc';
import { installFakeCore, type FakeHandler } from '../../test/fakeCore';
import { mintInput, mintedCountText, revokedText, statusDisplay, suggestedHost } from './supportLogic';
import Team from './Team';

// The emulator needs a real canvas; the window around it is what is tested here.
vi.mock('@xterm/xterm', () => ({
  Terminal: class {
    cols = 80;
    rows = 24;
    written: string[] = [];
    options: Record<string, unknown> = {};
    loadAddon() {}
    open() {}
    write(d: string) {
      (globalThis as { termOutput?: string[] }).termOutput?.push(d);
    }
    onData() {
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
  vi.useRealTimers();
});

describe('support texts and rules', () => {
  it.each([
    ['waiting', 'waiting', 'am', 'Revoke'],
    ['active', 'active', 'ok', 'Revoke'],
    ['used', 'used', '', 'Remove'],
    ['ended', 'ended', 'bad', 'Remove'],
    ['expired', 'expired', 'bad', 'Remove'],
  ])('status %s shows %s / %s / %s', (status, pill, tone, action) => expect(statusDisplay(status)).toEqual({ pill, tone, action }));

  it.each([
    [0, '0 tokens minted so far.'],
    [1, '1 token minted so far.'],
    [2, '2 tokens minted so far.'],
  ])('%i tokens read %j', (n, text) => expect(mintedCountText(n)).toBe(text));

  it('revoke and remove toasts', () => {
    expect(revokedText({ label: 'X', status: 'waiting' })).toBe('Revoked "X". The listener is stopped.');
    expect(revokedText({ label: 'X', status: 'ended' })).toBe('Removed "X".');
  });

  it.each([
    [{ label: ' ', host: 'h', port: '', ttl: '30', target: '' }, { error: 'Label is required.' }],
    [{ label: 'a', host: ' ', port: '', ttl: '30', target: '' }, { error: 'Host is required.' }],
    [{ label: ' a ', host: ' h ', port: '', ttl: '0', target: '' }, { label: 'a', host: 'h', targetServerId: null, ttlMin: 30 }],
    [{ label: 'a', host: 'h', port: ' 5000 ', ttl: '', target: 'srv-1' }, { label: 'a', host: 'h', targetServerId: 'srv-1', port: 5000, ttlMin: 30 }],
    [{ label: 'a', host: 'h', port: '', ttl: '90', target: '' }, { label: 'a', host: 'h', targetServerId: null, ttlMin: 90 }],
  ])('mint form %j gives %j', (form, out) => expect(mintInput(form)).toEqual(out));

  it('the first detected address other than loopback becomes the host', () => {
    expect(suggestedHost([])).toBeNull();
    expect(suggestedHost(['127.0.0.1', '10.0.0.5'])).toBe('10.0.0.5');
  });
});

const waiting = { id: 'supp-1', label: 'Vendor X', targetServerId: 'srv-1', host: '10.0.0.5', port: 47611, addedAt: '2026-01-01T00:00:00+00:00', expiresAt: '2026-01-01T00:30:00+00:00', usedAt: null, status: 'waiting' };
const ended = { ...waiting, id: 'supp-2', label: 'Old', status: 'ended' };

function open(core: Record<string, FakeHandler>) {
  const fake = installFakeCore(core);
  render(
    <ToastProvider>
      <ConfirmProvider>
        <Team isAdmin />
      </ConfirmProvider>
    </ToastProvider>,
  );
  fireEvent.click(screen.getByRole('tab', { name: /Technical Support/ }));
  return fake;
}

describe('technical support tab', () => {
  it('lists tokens and revokes or removes them by status', async () => {
    let tokens = [waiting, ended];
    const fake = open({
      list_users: () => [],
      list_support_tokens: () => tokens,
      revoke_support_token: ({ id }) => {
        tokens = tokens.filter((t) => t.id !== id);
        return null;
      },
    });
    await screen.findByText('2 tokens minted so far.');
    const rows = screen.getAllByRole('row').slice(1);
    expect(rows.map((r) => r.textContent)).toEqual([expect.stringContaining('10.0.0.5:47611waiting'), expect.stringContaining('ended')]);
    fireEvent.click(within(rows[0]).getByRole('button', { name: /Revoke/ }));
    expect(await screen.findByText('Revoked "Vendor X". The listener is stopped.')).toBeTruthy();
    fireEvent.click(within(screen.getAllByRole('row')[1]).getByRole('button', { name: /Remove/ }));
    expect(await screen.findByText('Removed "Old".')).toBeTruthy();
    await screen.findByText('No tokens yet');
    expect(fake.calls.filter((c) => c.cmd === 'revoke_support_token').map((c) => c.args)).toEqual([{ id: 'supp-1' }, { id: 'supp-2' }]);
  });

  it('a timed refresh that fails says so in the core words and keeps the list; the next one clears it', async () => {
    vi.useFakeTimers();
    const tick = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
    let refused = false;
    open({
      list_users: () => [],
      list_support_tokens: () => {
        if (refused) throw 'administrator permission required';
        return [waiting];
      },
    });
    await tick(0);
    expect(screen.getByText('1 token minted so far.')).toBeTruthy();
    refused = true;
    await tick(15_000);
    expect(screen.getAllByRole('alert').map((a) => a.textContent)).toContain('administrator permission required');
    expect(screen.getByText('Vendor X')).toBeTruthy();
    refused = false;
    await tick(15_000);
    expect(screen.queryByText('administrator permission required')).toBeNull();
  });

  it('a refused mint keeps the dialog open with the core sentence', async () => {
    const fake = open({
      list_users: () => [],
      list_support_tokens: () => [],
      detect_local_ips: () => ['10.0.0.5'],
      list_servers: () => [{ id: 'srv-1', name: 'web-1', host: '10.0.0.1' }],
      mint_support_token: () => {
        throw 'pick the server the technician should be connected to';
      },
    });
    fireEvent.click(await screen.findByRole('button', { name: /Mint token/ }));
    const dialog = screen.getByRole('dialog', { name: 'Mint one-time token' });
    await waitFor(() => expect((within(dialog).getByLabelText(/^Host/) as HTMLInputElement).value).toBe('10.0.0.5'));
    expect(dialog.textContent).toContain('Pick a target server below unless you really mean to grant access to this machine.');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Mint token' }));
    expect(within(dialog).getAllByRole('alert')[0].textContent).toBe('Label is required.');
    fireEvent.change(within(dialog).getByLabelText('Label'), { target: { value: ' Vendor X ' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Mint token' }));
    expect(await within(dialog).findByText('pick the server the technician should be connected to')).toBeTruthy();
    expect(fake.calls.find((c) => c.cmd === 'mint_support_token')!.args).toEqual({ input: { label: 'Vendor X', host: '10.0.0.5', targetServerId: null, ttlMin: 30 } });
  });

  it('connects with the trimmed token and shows only its own session output, also what came before the answer', async () => {
    (globalThis as { termOutput?: string[] }).termOutput = [];
    const fake = open({
      list_users: () => [],
      list_support_tokens: () => [],
      // The host's first frame (here a failed SSH connect) can beat the answer.
      open_support_session: () => {
        fake.emit('support://data', { sessionId: 'supp-sess-1', data: '\r\n[support] ssh connect failed\r\n' });
        fake.emit('support://data', { sessionId: 'supp-sess-0', data: 'earlier' });
        return { sessionId: 'supp-sess-1', tokenLabel: 'Vendor X' };
      },
      resize_support_session: () => null,
      close_support_session: () => null,
    });
    const box = await screen.findByLabelText('Support token');
    const button = screen.getByRole('button', { name: /Connect/ });
    fireEvent.change(box, { target: { value: '   ' } });
    expect((button as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(box, { key: 'Enter' });
    expect(fake.calls.map((c) => c.cmd)).not.toContain('open_support_session');
    fireEvent.change(box, { target: { value: ' mvs2.abcd\n' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    const win = await screen.findByRole('dialog', { name: 'Technical support session — Vendor X' });
    expect(fake.calls.find((c) => c.cmd === 'open_support_session')!.args).toEqual({ token: 'mvs2.abcd' });
    fake.emit('support://data', { sessionId: 'supp-sess-1', data: 'mine' });
    fake.emit('support://data', { sessionId: 'supp-sess-2', data: 'theirs' });
    const out = (globalThis as { termOutput?: string[] }).termOutput!;
    // The terminal takes its output once it has mounted.
    // Pieces that come together are written together.
    const shown = () => out.slice(1).join('');
    await waitFor(() => expect(shown()).toContain('mine'));
    expect(shown()).not.toContain('theirs');
    expect(shown()).not.toContain('earlier');
    expect(out[0]).toBe('\x1B[38;5;44mconnected — session supp-sess-1\x1B[0m\r\n');
    expect(shown().indexOf('\r\n[support] ssh connect failed\r\n')).toBeGreaterThan(0);
    expect(shown().indexOf('\r\n[support] ssh connect failed\r\n')).toBeLessThan(shown().indexOf('mine'));
    expect(within(win).getByText('LIVE session')).toBeTruthy();
    // The host ends the session: the window says so, and keeps what was shown.
    fake.emit('support://end', { sessionId: 'supp-sess-2' });
    fake.emit('support://end', { sessionId: 'supp-sess-1' });
    expect(await within(win).findByText('Session ended')).toBeTruthy();
    expect(within(win).queryByText('LIVE session')).toBeNull();
    await waitFor(() => expect(shown()).toContain('[support] the session has ended'));
    fireEvent.click(within(win).getByRole('button', { name: 'Close' }));
    await waitFor(() => expect(fake.calls.map((c) => c.cmd)).toContain('close_support_session'));
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
