// The Authentications page against a stand-in core.
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { ConfirmProvider } from '../../components/Confirm';
import { ToastProvider } from '../../components/Toasts';
import { resetTransportForTests } from '../../lib/ipc';
import type { PageProps } from '../../shell/pageProps';
import { installFakeCore, type FakeHandler } from '../../test/fakeCore';
import Authentications from './Authentications';
import { formProblem, labelsFor, looksLikePrivateKey, type Authentication } from './logic';

afterEach(() => {
  cleanup();
  resetTransportForTests();
  delete (window as { __morvane_dialog?: unknown }).__morvane_dialog;
});

const props = { user: { id: 'u', username: 'a', role: 'admin' }, isAdmin: true, grants: [], navigate: () => {}, desktop: false } as unknown as PageProps;
const rec = (id: string, name: string, kind: Authentication['kind'] = 'ssh-key'): Authentication => ({ id, name, kind, hint: 'root', addedAt: '2026-02-03T04:05:06.123456+00:00' });
const toasts = () => [...document.querySelectorAll('.toast')].map((t) => [t.className.replace('toast toast-', ''), t.textContent]);

function show(handlers: Record<string, FakeHandler>) {
  const fake = installFakeCore(handlers);
  render(
    <ToastProvider>
      <ConfirmProvider>
        <Authentications {...props} />
      </ConfirmProvider>
    </ToastProvider>,
  );
  return { fake, sent: (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args) };
}

describe('form rules', () => {
  it.each([
    ['ssh-key', false, ['SSH username', 'e.g. root, ubuntu, admin', 'Private key', '-----BEGIN OPENSSH PRIVATE KEY-----']],
    ['password', false, ['SSH username', 'e.g. root, ubuntu, admin', 'Password', 'The account password']],
    ['cf-token', false, ['Hint (non-secret label)', 'e.g. key comment or token label', 'Token / API key', 'Paste the token / secret']],
    ['cloud-cred', true, ['Hint (non-secret label)', 'e.g. key comment or token label', 'Secret (leave blank to keep)', 'Leave blank to keep the current secret']],
  ])('labels for %s (editing %s)', (kind, editing, labels) => {
    expect(Object.values(labelsFor(kind, editing))).toEqual(labels);
  });

  it.each([
    [{ name: ' ', secret: 'x' }, false, 'Name is required.'],
    [{ name: 'a', secret: '  ' }, false, 'A secret (key / password / token) is required.'],
    [{ name: 'a', secret: '' }, true, null],
  ])('checks %o (editing %s)', (change, editing, problem) => {
    expect(formProblem({ kind: 'ssh-key', hint: '', ...change }, editing)).toBe(problem);
  });

  it.each([
    ['-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn', true],
    ['-----BEGIN RSA PRIVATE KEY-----', true],
    ['-----BEGIN PRIVATE KEY-----', true],
    ['ssh-ed25519 AAAAC3Nz user@host', false],
    ['-----BEGIN CERTIFICATE-----', false],
  ])('%j looks like a private key: %s', (text, yes) => {
    expect(looksLikePrivateKey(text)).toBe(yes);
  });
});

describe('the credentials tab', () => {
  it('sends an edit with an empty secret as typed, and refuses an add without one', async () => {
    const { sent } = show({ list_auths: () => [rec('auth-1', 'prod key')], unreadable_secrets: () => [], update_auth: ({ patch }) => ({ ...rec('auth-1', 'x'), ...(patch as object) }) });
    fireEvent.click(await screen.findByRole('button', { name: 'Edit' }));
    let dialog = screen.getByRole('dialog', { name: 'Edit authentication' });
    expect((within(dialog).getByLabelText('Private key (leave blank to keep)') as HTMLTextAreaElement).value).toBe('');
    fireEvent.change(within(dialog).getByLabelText('Name'), { target: { value: ' prod key 2 ' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save changes' }));
    await waitFor(() => expect(toasts()).toContainEqual(['ok', 'Authentication " prod key 2 " updated.']));
    expect(sent('update_auth')).toEqual([{ id: 'auth-1', patch: { name: ' prod key 2 ', kind: 'ssh-key', hint: 'root', secret: '' } }]);

    fireEvent.click(screen.getByRole('button', { name: 'Add authentication' }));
    dialog = screen.getByRole('dialog', { name: 'Add authentication' });
    fireEvent.change(within(dialog).getByLabelText('Name'), { target: { value: 'new' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save to vault' }));
    expect(toasts()).toContainEqual(['warn', 'A secret (key / password / token) is required.']);
    expect(sent('add_auth')).toEqual([]);
  });

  it('never reads a .pub file, and loads a private key file into the secret', async () => {
    const picks = ['/home/me/.ssh/id_ed25519.pub', '/home/me/.ssh/id_ed25519'];
    (window as { __morvane_dialog?: unknown }).__morvane_dialog = (kind: string, title: string) => {
      expect([kind, title]).toEqual(['open', 'Choose a private key']);
      return Promise.resolve(picks.shift() ?? null);
    };
    const { sent } = show({ list_auths: () => [], unreadable_secrets: () => [], read_picked_text_file: () => '-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n' });
    fireEvent.click((await screen.findAllByRole('button', { name: 'Add authentication' }))[0]);
    const dialog = screen.getByRole('dialog', { name: 'Add authentication' });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Browse…' }));
    await waitFor(() => expect(toasts()).toContainEqual(['bad', 'That is the public half. Pick the file without .pub — the private key.']));
    expect(sent('read_picked_text_file')).toEqual([]);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Browse…' }));
    await waitFor(() => expect(toasts()).toContainEqual(['ok', 'Key loaded — save it to the vault.']));
    expect(sent('read_picked_text_file')).toEqual([{ path: '/home/me/.ssh/id_ed25519' }]);
    expect((within(dialog).getByLabelText('Private key') as HTMLTextAreaElement).value).toBe('-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n');
  });

  it('warns about unreadable vault secrets (not integrations’) and marks their rows; an unknown kind shows an empty pill', async () => {
    show({ list_auths: () => [rec('auth-1', 'old key'), rec('auth-2', 'odd', 'gpg' as Authentication['kind'])], unreadable_secrets: () => ['auth-1', 'int-mail'] });
    const tab = await screen.findByRole('tab', { name: /Credentials/ });
    await waitFor(() => expect(tab.textContent).toBe('Credentials1 need attention'));
    expect(screen.getByText('1 entry needs its secret re-entered.')).toBeTruthy();
    expect(screen.getByText(/its secrets are kept in the keyring of this user/)).toBeTruthy();
    const rows = screen.getAllByRole('row').slice(1);
    expect(rows.map((r) => r.classList.contains('needs-secret'))).toEqual([true, false]);
    expect(rows[1].querySelector('.kind-pill')!.textContent).toBe('');
    expect(rows[0].querySelector('.kind-pill')!.textContent).toBe('SSH key');
  });

  it('shows no warning when the unreadable check fails, and counts the records', async () => {
    show({
      list_auths: () => [rec('auth-1', 'a'), rec('auth-2', 'b')],
      unreadable_secrets: () => {
        throw 'sign in to continue';
      },
    });
    const tab = await screen.findByRole('tab', { name: /Credentials/ });
    await waitFor(() => expect(tab.textContent).toBe('Credentials2'));
    expect(screen.queryByText(/need its secret re-entered/)).toBeNull();
  });

  it('disables only the deleting row’s button and reports a failure in its own words', async () => {
    let finish: (v: unknown) => void = () => {};
    show({ list_auths: () => [rec('auth-1', 'a'), rec('auth-2', 'b')], unreadable_secrets: () => [], remove_auth: () => new Promise((r) => (finish = r)) });
    await screen.findByText('a');
    fireEvent.click(screen.getAllByRole('button', { name: 'Delete' })[0]);
    const ask = await screen.findByRole('dialog', { name: 'Delete authentication' });
    expect(ask.textContent).toContain('Delete authentication "a"? Anything still referencing it will lose access.');
    fireEvent.click(within(ask).getByRole('button', { name: 'Delete' }));
    const deleting = await screen.findByRole('button', { name: 'Deleting…' });
    expect((deleting as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Delete' }) as HTMLButtonElement).disabled).toBe(false);
    finish(null);
    await waitFor(() => expect(toasts()).toContainEqual(['ok', 'Authentication "a" deleted.']));
  });

  it('shows a load failure with the core’s sentence', async () => {
    show({
      list_auths: () => {
        throw 'session account no longer exists';
      },
      unreadable_secrets: () => [],
    });
    expect(await screen.findByText('Failed to load authentications: session account no longer exists')).toBeTruthy();
  });
});

describe('known hosts tab', () => {
  const pin = (host: string, port: number) => ({ host, port, algorithm: 'ssh-ed25519', fingerprint: 'SHA256:' + 'A'.repeat(43), addedAt: 'not a date' });

  it('lists the pins with their count, unpins after the warning and reloads', async () => {
    let pins = [pin('10.0.0.5', 22), pin('db.example', 2222)];
    const { sent } = show({
      list_auths: () => [],
      unreadable_secrets: () => [],
      list_known_hosts: () => pins,
      remove_known_host: (a) => {
        pins = pins.filter((p) => p.host !== a.host);
        return null;
      },
    });
    const tab = await screen.findByRole('tab', { name: /Known hosts/ });
    await waitFor(() => expect(tab.textContent).toBe('Known hosts2'));
    fireEvent.click(tab);
    const row = (await screen.findByText('db.example:2222')).closest('tr')!;
    expect(row.textContent).toContain('—');
    fireEvent.click(within(row).getByRole('button', { name: 'Unpin' }));
    const ask = await screen.findByRole('dialog', { name: 'Unpin host key' });
    expect(ask.textContent).toContain('Unpin db.example:2222? The next SSH connection to this host will trust whatever key it presents');
    fireEvent.click(within(ask).getByRole('button', { name: 'Unpin' }));
    await waitFor(() => expect(toasts()).toContainEqual(['ok', 'Unpinned db.example:2222.']));
    expect(sent('remove_known_host')).toEqual([{ host: 'db.example', port: 2222 }]);
    await waitFor(() => expect(tab.textContent).toBe('Known hosts1'));
  });

  it('shows the empty state, and a failed unpin in the core’s words', async () => {
    show({ list_auths: () => [], unreadable_secrets: () => [], list_known_hosts: () => [] });
    fireEvent.click(await screen.findByRole('tab', { name: /Known hosts/ }));
    expect(await screen.findByText('No pinned hosts yet')).toBeTruthy();
    cleanup();
    show({
      list_auths: () => [],
      unreadable_secrets: () => [],
      list_known_hosts: () => [pin('h', 22)],
      remove_known_host: () => {
        throw 'administrator permission required';
      },
    });
    fireEvent.click(await screen.findByRole('tab', { name: /Known hosts/ }));
    fireEvent.click(await screen.findByRole('button', { name: 'Unpin' }));
    fireEvent.click(within(await screen.findByRole('dialog', { name: 'Unpin host key' })).getByRole('button', { name: 'Unpin' }));
    await waitFor(() => expect(toasts()).toContainEqual(['bad', 'administrator permission required']));
  });
});
