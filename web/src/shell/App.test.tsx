// The gate and the window as a person meets them, against a stand-in core.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { overlayCount } from '../components/overlays';
import { resetTransportForTests } from '../lib/ipc';
import { installFakeCore, type FakeHandler } from '../test/fakeCore';
import { App } from './App';

const admin = { id: 'user-1', username: 'admin', role: 'admin', displayName: 'Alex Morgan' };
const member = { id: 'user-2', username: 'dana', role: 'member', displayName: '' };
const noUsers = { auth_state: () => ({ hasUsers: false, currentUser: null, dataDir: '/data' }) };
const signedIn = (user: object) => ({ auth_state: () => ({ hasUsers: true, currentUser: user }) });

function start(core: Record<string, FakeHandler>) {
  const fake = installFakeCore(core);
  render(<App />);
  return fake;
}

const screenButtons = () => within(screen.getByRole('navigation', { name: 'Account screens' })).getAllByRole('button').map((b) => b.textContent);
const menuLabels = () => [...screen.getByRole('complementary', { name: 'Main menu' }).querySelectorAll('.menu-label')].map((e) => e.textContent);

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  resetTransportForTests();
});

describe('before sign-in', () => {
  it('shows the core’s refusal of auth_state unchanged on the sign-in screen', async () => {
    start({});
    expect(screen.getByText('Loading…')).toBeTruthy();
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toBe('auth_state is not available in this build yet');
    expect(screen.getByRole('heading', { name: 'Sign in' })).toBeTruthy();
    expect(screenButtons()).toEqual(['Login', 'Team login']);
  });

  it('opens on the introduction while no user exists, and registers the first administrator', async () => {
    const fake = start({ ...noUsers, register: () => admin });
    fireEvent.click(await screen.findByRole('button', { name: 'Register this machine' }));
    expect(screenButtons()).toEqual(['Register', 'Login', 'Team login']);

    const field = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
    field('Username', ' admin ');
    field('Password', 'short');
    fireEvent.submit(screen.getByLabelText('Username').closest('form')!);
    expect((await screen.findByRole('alert')).textContent).toBe('Password must be at least 8 characters.');
    expect(fake.calls.map((c) => c.cmd)).not.toContain('register');

    field('Password', 'longenough');
    field('Confirm password', 'longenough');
    field('Organization name', ' Acme Ops ');
    field('Email', ' a@example.com ');
    fireEvent.submit(screen.getByLabelText('Username').closest('form')!);
    await screen.findByRole('complementary', { name: 'Main menu' });
    expect(fake.calls.find((c) => c.cmd === 'register')!.args).toEqual({
      input: { username: 'admin', password: 'longenough', displayName: '', email: 'a@example.com', org: { name: 'Acme Ops', contactEmail: '', website: '', phone: '', address: '' } },
    });
    expect(fake.calls.map((c) => c.cmd)).not.toContain('remember_session');
    expect(localStorage.getItem('mv.session')).toBeNull();
  });

  it('signs in, remembering the session when asked', async () => {
    const fake = start({ auth_state: () => ({ hasUsers: true, currentUser: null, orgName: 'Acme Ops' }), login: () => admin, remember_session: () => null, list_servers: () => [] });
    await screen.findByText('Acme Ops');
    fireEvent.change(screen.getByLabelText('Username'), { target: { value: '  admin  ' } });
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: ' pw ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    await screen.findByRole('complementary', { name: 'Main menu' });
    // The sign-in form that held the focus is gone: the page's content has it, not the body.
    expect(document.activeElement?.id).toBe('main-content');
    expect(fake.calls.find((c) => c.cmd === 'login')!.args).toEqual({ username: 'admin', password: ' pw ' });
    expect(localStorage.getItem('mv.session')).toBe('1');
  });

  it('team login: pasted lines fill the fields, typing is cleaned, and a refusal is shown unchanged', async () => {
    const fake = start({ auth_state: () => ({ hasUsers: true, currentUser: null }), join_team: () => {
      throw 'Team host certificate does not match the fingerprint — ask your administrator for a new invite';
    } });
    fireEvent.click(await screen.findByRole('button', { name: 'Team login' }));
    fireEvent.change(screen.getByLabelText('Paste what they sent you'), { target: { value: 'Address: 10.0.0.9\nInvite code: abcd-efgh\nFingerprint: 00aa' } });
    const value = (label: string) => (screen.getByLabelText(label) as HTMLInputElement).value;
    expect([value('Address'), value('Port'), value('Invite code'), value('Certificate fingerprint')]).toEqual(['10.0.0.9', '8443', 'abcd-efgh', '00aa']);

    fireEvent.change(screen.getByLabelText('Port'), { target: { value: '9a4-43' } });
    fireEvent.change(screen.getByLabelText('Invite code'), { target: { value: 'abcd-efgh-j' } });
    expect([value('Port'), value('Invite code')]).toEqual(['9443', 'ABCD-EFGH-J']);

    fireEvent.change(screen.getByLabelText('Username'), { target: { value: 'dana' } });
    const connect = screen.getByRole('button', { name: 'Connect' }) as HTMLButtonElement;
    expect(connect.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'pw' } });
    expect(connect.disabled).toBe(false);
    fireEvent.click(connect);
    expect((await screen.findByRole('alert')).textContent).toBe('Team host certificate does not match the fingerprint — ask your administrator for a new invite');
    expect(fake.calls.find((c) => c.cmd === 'join_team')!.args).toEqual({ host: '10.0.0.9', port: 9443, fingerprint: '00aa', code: 'ABCD-EFGH-J', username: 'dana', password: 'pw' });
  });
});

describe('after sign-in', () => {
  it('a member without the logs right sees only Servers and no account sections', async () => {
    start({ ...signedIn(member), get_my_permissions: () => [{ serverId: 's1', features: ['metrics', 'files'], writable: false }], list_servers: () => [] });
    await screen.findByRole('complementary', { name: 'Main menu' });
    expect(menuLabels()).toEqual(['Servers']);
    expect(screen.queryByRole('group', { name: 'Account sections' })).toBeNull();
    const account = screen.getByRole('button', { name: 'Account DA' });
    expect([account.textContent, account.title]).toEqual(['DA', 'Account']);
  });

  it('a failing readout says so while the others update', async () => {
    start({
      ...signedIn(admin),
      list_servers: () => [{ status: 'up' }, { status: 'down' }],
      list_log_events: () => ({ events: [], total: 42, retentionMonths: 6 }),
      list_integrations: () => [...['connected', 'connected', 'disconnected', 'connected', 'error'].map((status, i) => ({ id: `i${i}`, status })), null],
      gdrive_status: () => ({ configured: true, connected: false }),
      member_status: () => ({ host: 'team.example.lan' }),
    });
    const entry = async (label: string) => (await screen.findByText(label, { selector: '.menu-label' })).closest('button')!;
    await waitFor(async () => expect((await entry('Servers')).textContent).toContain('1 up · 1 down · 0 unchecked'));
    await waitFor(async () => expect((await entry('Authentications')).textContent).toContain('Status unavailable'));
    expect((await entry('Logs')).textContent).toContain('42');
    expect((await entry('Integrations')).textContent).toContain('3Configured integrations');
    expect((await entry('Backup & Transfer')).textContent).toContain('Drive disconnected');
    expect((await entry('SSH Server & Teams')).textContent).toContain('Joined team');
    expect((await entry('Cloudflare')).textContent).toContain('DNS and domains');
  });

  it('shows File Tirrel to an administrator only once the core reports it supported', async () => {
    for (const supported of [false, true]) {
      const fake = start({ ...signedIn(admin), list_servers: () => [], ft_supported: () => supported });
      await screen.findByRole('complementary', { name: 'Main menu' });
      await waitFor(() => expect(fake.calls.some((c) => c.cmd === 'ft_supported')).toBe(true));
      await waitFor(() => expect(menuLabels().includes('File Tirrel')).toBe(supported));
      cleanup();
    }
    // Without an answer the entry stays hidden.
    start({ ...signedIn(admin), list_servers: () => [], ft_supported: () => new Promise(() => {}) });
    await screen.findByRole('complementary', { name: 'Main menu' });
    expect(menuLabels()).not.toContain('File Tirrel');
  });

  it('takes the Servers page’s own summary at once', async () => {
    start({ ...signedIn(admin), list_servers: () => [{ status: 'unknown' }, { status: 'unknown' }] });
    const servers = (await screen.findByText('Servers', { selector: '.menu-label' })).closest('button')!;
    await waitFor(() => expect(servers.textContent).toContain('0 up · 0 down · 2 unchecked'));
    act(() => {
      window.dispatchEvent(new CustomEvent('mv-fleet-summary', { detail: { total: 2, up: 1, down: 0, unknown: 1 } }));
    });
    expect(servers.textContent).toContain('1 up · 0 down · 1 unchecked');
  });

  it('moves between sections, loading each page lazily', async () => {
    start({ ...signedIn(admin), list_servers: () => [] });
    await screen.findByText('No servers yet');
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    expect(screen.getByText('Loading…')).toBeTruthy();
    expect(await screen.findByRole('tablist', { name: 'Settings' })).toBeTruthy();
    expect(screen.getAllByRole('heading', { level: 1 }).map((h) => h.textContent)).toContain('Settings');
  });

  it('the account menu counts as an overlay and signs out back to the sign-in screen', async () => {
    localStorage.setItem('mv.session', '1');
    const fake = start({ ...signedIn(admin), list_servers: () => [], logout: () => null });
    fake.calls.length = 0;
    fireEvent.click(await screen.findByRole('button', { name: /^Account / }));
    expect(overlayCount()).toBe(1);
    // The opened menu holds the focus, and the arrows move it.
    expect(document.activeElement).toBe(screen.getByRole('menuitem', { name: 'Profile' }));
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' });
    expect(document.activeElement).toBe(screen.getByRole('menuitem', { name: 'Sign out' }));
    installFakeCore({ logout: () => null, auth_state: () => ({ hasUsers: true, currentUser: null }) });
    fireEvent.click(screen.getByRole('menuitem', { name: 'Sign out' }));
    await screen.findByRole('heading', { name: 'Sign in' });
    expect(overlayCount()).toBe(0);
    expect(localStorage.getItem('mv.session')).toBeNull();
    expect(screenButtons()).toEqual(['Login', 'Team login']);
  });

  it('the About dialog says what leaves the device, and closes on Escape', async () => {
    start({ ...signedIn(admin), list_servers: () => [] });
    fireEvent.click(await screen.findByRole('button', { name: 'About Morvane' }));
    const dialog = screen.getByRole('dialog', { name: 'About' });
    expect(dialog.textContent).toContain('Version 1.1.34');
    expect(dialog.textContent).not.toMatch(/nothing is sent anywhere/i);
    expect(dialog.textContent).toMatch(/Google Drive/);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
