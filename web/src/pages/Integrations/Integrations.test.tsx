// The Integrations page against a stand-in core.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { ToastProvider } from '../../components/Toasts';
import { setLabs } from '../../lib/features';
import { resetTransportForTests } from '../../lib/ipc';
import type { PageProps } from '../../shell/pageProps';
import { installFakeCore, type FakeHandler } from '../../test/fakeCore';
import Integrations from './Integrations';
import { GMAIL_HOST, mailConfig, mailFormFor, mailReady, pveConfig, pveFormFor, pveReady, type Integration } from './logic';

afterEach(() => {
  cleanup();
  resetTransportForTests();
  localStorage.clear();
});

const rec = (over: Partial<Integration>): Integration => ({ id: 'int-x', kind: 'x' as Integration['kind'], name: 'X', status: 'disconnected', detail: 'Not connected', config: {}, ...over });
const PVE = rec({ id: 'int-pve', kind: 'pve', name: 'Proxmox VE' });
const DC1 = rec({ id: 'int-5c1e', kind: 'pve', name: 'DC1', status: 'connected', detail: '10.0.0.5', config: { host: '10.0.0.5', port: '22', user: 'root', authMethod: 'password' } });
const MAIL = rec({ id: 'int-mail', kind: 'mail', name: 'Mail (SMTP)', status: 'connected', detail: 'smtp.lan', config: { mode: 'smtp', host: 'smtp.lan', port: '2525', security: 'none', user: 'ops', from: 'a@lan', to: 'b@lan' } });
const AI = rec({ id: 'int-ai', kind: 'ai', name: 'AI Providers', status: 'connected', detail: 'connected', config: { provider: 'claude' } });
const toasts = () => [...document.querySelectorAll('.toast')].map((t) => [t.className.replace('toast toast-', ''), t.textContent]);

function show(handlers: Record<string, FakeHandler>, over: Partial<PageProps> = {}) {
  const fake = installFakeCore(handlers);
  const navigated: unknown[] = [];
  const props = { user: { id: 'u', username: 'a', role: 'admin' }, isAdmin: true, grants: [], navigate: (k: string, f?: unknown) => navigated.push([k, f]), desktop: false, ...over } as PageProps;
  render(
    <ToastProvider>
      <Integrations {...props} />
    </ToastProvider>,
  );
  return { fake, navigated, sent: (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args) };
}

describe('configurations sent', () => {
  it.each([
    ['a new key instance', null, { authMethod: 'key' as const, keyPath: '~/.ssh/pve' }, { host: 'h', port: '22', user: 'root', authMethod: 'key', keyPath: '~/.ssh/pve', name: 'DC2' }],
    ['a new password instance', null, { authMethod: 'password' as const, password: ' p ' }, { host: 'h', port: '22', user: 'root', authMethod: 'password', password: ' p ', name: 'DC2' }],
    ['a reconnect with an empty password', DC1, { password: '' }, { host: '10.0.0.5', port: '22', user: 'root', authMethod: 'password', name: 'DC2', integrationId: 'int-5c1e' }],
  ])('Proxmox: %s', (_what, record, change, config) => {
    const f = { ...pveFormFor(record), name: ' DC2 ', ...(record ? {} : { host: 'h' }), ...change };
    expect(pveReady(f, record !== null)).toBe(true);
    expect(pveConfig(f, record)).toEqual(config);
  });

  it.each([
    ['no name', { name: ' ' }, false],
    ['a new password instance without a password', { authMethod: 'password' as const, password: '' }, false],
    ['a key instance without a path', { keyPath: ' ' }, false],
  ])('Proxmox refuses %s', (_what, change, ready) => {
    expect(pveReady({ ...pveFormFor(null), name: 'n', host: 'h', keyPath: 'k', ...change }, false)).toBe(ready);
  });

  it('mail: Gmail mode sends the fixed host, and a reconfigure with an empty password leaves it out', () => {
    const gmail = { ...mailFormFor(null), user: 'me@gmail.com', from: 'me@gmail.com', to: 'ops@x.io' };
    expect(gmail.mode).toBe('gmail');
    expect(mailReady(gmail, false)).toBe(false);
    expect(mailReady({ ...gmail, password: 'app-pass' }, false)).toBe(true);
    expect(mailConfig({ ...gmail, host: 'ignored', password: 'app-pass' }, false)).toEqual({ mode: 'gmail', host: GMAIL_HOST, port: '587', security: 'starttls', user: 'me@gmail.com', from: 'me@gmail.com', to: 'ops@x.io', password: 'app-pass' });
    const again = mailFormFor(MAIL);
    expect(again).toMatchObject({ mode: 'smtp', host: 'smtp.lan', port: '2525', security: 'none', user: 'ops' });
    expect(mailReady(again, true)).toBe(true);
    expect(mailConfig(again, true)).toEqual({ mode: 'smtp', host: 'smtp.lan', port: '2525', security: 'none', user: 'ops', from: 'a@lan', to: 'b@lan' });
  });

  it.each([
    ['a first generic connect with a user needs a password', { user: 'u' }, false],
    ['a first generic connect without a user needs none', { user: ' ' }, true],
    ['a blank host', { host: ' ', user: '' }, false],
    ['no default recipients', { user: '', to: ' ' }, false],
  ])('mail: %s', (_what, change, ready) => {
    expect(mailReady({ ...mailFormFor(null), mode: 'smtp', host: 'smtp.lan', from: 'a@b', to: 'c@d', ...change }, false)).toBe(ready);
  });
});

describe('the page', () => {
  it('shows the AI card and row only while Labs is on, and follows the switch without a reload', async () => {
    const { fake } = show({ list_integrations: () => [PVE, AI] });
    await screen.findByText('Proxmox VE');
    expect(screen.queryByRole('region', { name: 'AI' })).toBeNull();
    expect(screen.queryByText('AI Providers')).toBeNull();
    act(() => setLabs(true));
    expect(screen.getByRole('region', { name: 'AI' })).toBeTruthy();
    expect(screen.getByText('AI Providers')).toBeTruthy();
    expect(fake.calls.filter((c) => c.cmd === 'list_integrations')).toHaveLength(1);
  });

  it('lists the built-in Proxmox record in the table but not on the card', async () => {
    show({ list_integrations: () => [PVE, DC1] });
    const card = await screen.findByRole('region', { name: 'Proxmox (PVE)' });
    await within(card).findByText('DC1');
    expect(within(card).queryByText('Proxmox VE')).toBeNull();
    const rows = screen.getAllByRole('row').slice(1).map((r) => r.querySelectorAll('td')[1].textContent);
    expect(rows).toEqual(['Proxmox VE', 'DC1']);
  });

  it('reconnects a password instance without sending a password, then opens its servers', async () => {
    const { sent, navigated } = show({ list_integrations: () => [DC1], connect_integration: () => DC1 });
    const card = await screen.findByRole('region', { name: 'Proxmox (PVE)' });
    fireEvent.click(await within(card).findByRole('button', { name: 'Reconnect' }));
    const dialog = screen.getByRole('dialog', { name: 'Reconnect DC1' });
    expect((within(dialog).getByLabelText('Password') as HTMLInputElement).placeholder).toBe('unchanged — stored password will be used');
    const submit = within(dialog).getByRole('button', { name: 'Reconnect' }) as HTMLButtonElement;
    expect(submit.disabled).toBe(false);
    fireEvent.click(submit);
    await waitFor(() => expect(toasts()).toContainEqual(['ok', 'Connected DC1']));
    expect(sent('connect_integration')).toEqual([{ kind: 'pve', config: { host: '10.0.0.5', port: '22', user: 'root', authMethod: 'password', name: 'DC1', integrationId: 'int-5c1e' } }]);
    expect(navigated).toEqual([['servers', { pveIntegrationId: 'int-5c1e' }]]);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('keeps a refused connect open with the sentence in the dialog and a toast', async () => {
    show({
      list_integrations: () => [rec({ ...MAIL, status: 'disconnected' })],
      connect_integration: () => {
        throw 'mail: could not verify smtp.lan:25 — connection refused';
      },
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Connect' }));
    const dialog = screen.getByRole('dialog', { name: 'Connect Mail (SMTP)' });
    const submit = within(dialog).getByRole('button', { name: 'Connect' }) as HTMLButtonElement;
    fireEvent.change(within(dialog).getByLabelText('Gmail address'), { target: { value: 'me@gmail.com' } });
    fireEvent.change(within(dialog).getByLabelText('From address'), { target: { value: 'me@gmail.com' } });
    fireEvent.change(within(dialog).getByLabelText('Default recipients'), { target: { value: 'ops@x.io' } });
    expect(submit.disabled).toBe(true);
    fireEvent.change(within(dialog).getByLabelText('Mode'), { target: { value: 'smtp' } });
    fireEvent.change(within(dialog).getByLabelText('Host'), { target: { value: 'smtp.lan' } });
    fireEvent.change(within(dialog).getByLabelText('User'), { target: { value: '' } });
    expect(submit.disabled).toBe(false);
    fireEvent.click(submit);
    await within(dialog).findByText('mail: could not verify smtp.lan:25 — connection refused');
    expect(toasts()).toEqual([['bad', 'Connect failed: mail: could not verify smtp.lan:25 — connection refused']]);
    expect(screen.getByRole('dialog', { name: 'Connect Mail (SMTP)' })).toBeTruthy();
  });

  it('shows a test-mail failure unchanged, and a success as the core wrote it', async () => {
    let fail = true;
    const { sent } = show({
      list_integrations: () => [MAIL],
      send_test_mail: () => {
        if (fail) throw 'no recipients — set a default recipient on the integration or pass one';
        return 'sent to b@lan';
      },
    });
    fireEvent.click(await screen.findByRole('button', { name: 'Send test mail' }));
    await waitFor(() => expect(toasts()).toEqual([['bad', 'no recipients — set a default recipient on the integration or pass one']]));
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Send test mail' }));
    await waitFor(() => expect(toasts()).toContainEqual(['ok', 'sent to b@lan']));
    expect(sent('send_test_mail')).toEqual([{}, {}]);
  });

  it.each<[string, Integration[] | null, string]>([
    ['an id that no longer exists', [PVE], 'That Proxmox integration is no longer available. Choose an instance from Integrations.'],
    ['a list that failed to load', null, 'Could not load Proxmox integrations. Return to Servers and try again.'],
    ['a disconnected instance', [{ ...DC1, status: 'disconnected' }], 'DC1 is disconnected. Reconnect it before discovering guests.'],
  ])('a discovery request for %s warns and opens nothing', async (_what, list, warning) => {
    const { sent } = show(
      {
        list_integrations: () => {
          if (list === null) throw 'administrator permission required';
          return list;
        },
      },
      { focus: { discoverIntegrationId: 'int-5c1e' } },
    );
    await waitFor(() => expect(toasts()).toEqual([['warn', warning]]));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(sent('list_discovered_vms')).toEqual([]);
  });

  it('a discovery request for a connected instance lists its guests and an import there returns to Servers', async () => {
    const { sent, navigated } = show(
      {
        list_integrations: () => [DC1],
        list_discovered_vms: () => [{ id: 'vm-101', name: 'web', os: 'linux', ip: '', powerState: 'running', imported: false }],
        import_vm: () => ({}),
      },
      { focus: { discoverIntegrationId: 'int-5c1e' } },
    );
    const dialog = await screen.findByRole('dialog', { name: 'Discovered VMs — DC1' });
    fireEvent.click(await within(dialog).findByRole('button', { name: 'Import to Servers' }));
    await waitFor(() => expect(toasts()).toContainEqual(['ok', 'VM imported to Servers']));
    expect(sent('import_vm')).toEqual([{ vmId: 'vm-101' }]);
    expect(navigated).toEqual([['servers', { pveIntegrationId: 'int-5c1e' }]]);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('disconnects with an info toast and reports a failure', async () => {
    let fail = false;
    show({
      list_integrations: () => [MAIL],
      disconnect_integration: () => {
        if (fail) throw 'store writes are blocked for recovery';
        return null;
      },
    });
    const row = (await screen.findAllByRole('row'))[1];
    fireEvent.click(within(row).getByRole('button', { name: 'Disconnect' }));
    await waitFor(() => expect(toasts()).toContainEqual(['info', 'Disconnected Mail (SMTP)']));
    fail = true;
    fireEvent.click(within(screen.getAllByRole('row')[1]).getByRole('button', { name: 'Disconnect' }));
    await waitFor(() => expect(toasts()).toContainEqual(['bad', 'Failed to disconnect: store writes are blocked for recovery']));
  });
});
