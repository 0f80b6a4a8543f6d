// The Google Drive tab against a stand-in core: the connection badge, the
// runner's notices, the upload password rule, the entry table and a restore.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ConfirmProvider } from '../../components/Confirm';
import { ToastProvider } from '../../components/Toasts';
import { resetTransportForTests } from '../../lib/ipc';
import { installFakeCore, type FakeHandler } from '../../test/fakeCore';
import BackupPage from './BackupPage';
import { DriveSection, RELOAD_DELAY_MS } from './DriveSection';
import { disconnectNotice, driveSize } from './logic';

afterEach(() => {
  cleanup();
  resetTransportForTests();
  vi.useRealTimers();
});

const entry = { id: 'f1', name: 'morvane-office-20260101-000000.mvbundle', size: 2 * 1048576 + 10, addedTime: '2026-01-01T10:00:00.000Z' };

function drive(handlers: Record<string, FakeHandler>, reload = () => undefined) {
  const fake = installFakeCore(handlers);
  const badge = { text: 'Checking…' };
  const view = render(
    <ToastProvider>
      <ConfirmProvider>
        <DriveSection onBadge={(t) => (badge.text = t)} reload={reload} />
      </ConfirmProvider>
    </ToastProvider>,
  );
  return { fake, badge, view };
}

const flush = () => act(async () => undefined);

describe('drive rules', () => {
  it.each([
    [100, '1 KB'],
    [1536, '2 KB'],
    [1048575, '1024 KB'],
    [1048576, '1.0 MB'],
    [2 * 1048576 + 10, '2.0 MB'],
  ])('drive size %i is %s', (bytes, text) => {
    expect(driveSize(bytes)).toBe(text);
  });

  it('says the grant was revoked only when Google confirmed it', () => {
    expect(disconnectNotice({ configured: true, connected: false })).toEqual({ text: 'Disconnected — the grant was revoked at Google too.', tone: 'ok' });
    expect(disconnectNotice({ configured: true, connected: false, reason: 'could not reach Google to revoke access: timed out' }).text).toBe(
      "Disconnected on this machine, but Google still holds the grant: could not reach Google to revoke access: timed out. Revoke it on your Google account's permissions page.",
    );
  });
});

describe('drive tab', () => {
  it('keeps the badge at Checking… when the first status fails, and offers Connect', async () => {
    installFakeCore({ gdrive_status: () => { throw 'sign in to continue'; } });
    render(<ToastProvider><ConfirmProvider><BackupPage /></ConfirmProvider></ToastProvider>);
    await flush();
    expect(screen.getByRole('tab', { name: /Google Drive/ }).textContent).toContain('Checking…');
    fireEvent.click(screen.getByRole('tab', { name: /Google Drive/ }));
    expect(screen.getByRole('button', { name: 'Connect' })).toBeTruthy();
    expect(screen.queryByText('sign in to continue')).toBeNull();
  });

  it('connects, uploads with a password of 8 characters and shows the entries', async () => {
    let connected = false;
    let files: typeof entry[] = [];
    let finish: () => void = () => undefined;
    const { fake, badge } = drive({
      gdrive_status: () => ({ configured: true, connected }),
      gdrive_list: () => files,
      gdrive_connect: () =>
        new Promise((resolve) => {
          finish = () => {
            connected = true;
            resolve({ configured: true, connected: true });
          };
        }),
      gdrive_backup_now: () => {
        files = [entry];
        return entry;
      },
    });
    await waitFor(() => expect(badge.text).toBe('Disconnected'));
    fireEvent.click(screen.getByRole('button', { name: 'Connect' }));
    await flush();
    expect((screen.getByRole('button', { name: 'Waiting for Google…' }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => finish());
    await waitFor(() => expect(badge.text).toBe('Connected'));
    expect(screen.getByText('Connected to Google Drive.')).toBeTruthy();
    await screen.findByText('Nothing in Drive yet.');

    const password = screen.getByPlaceholderText('at least 8 characters') as HTMLInputElement;
    expect(password.type).toBe('password');
    const backUp = screen.getByRole('button', { name: 'Back up' }) as HTMLButtonElement;
    fireEvent.change(password, { target: { value: '1234567' } });
    expect(backUp.disabled).toBe(true);
    fireEvent.change(password, { target: { value: '12345678' } });
    await act(async () => fireEvent.click(backUp));
    expect(fake.calls.find((c) => c.cmd === 'gdrive_backup_now')?.args).toEqual({ opts: { mode: 'password', password: '12345678' } });
    expect(screen.getByText('Uploaded to your Drive.')).toBeTruthy();
    expect(password.value).toBe('12345678');

    const table = await screen.findByRole('table');
    expect(within(table).getAllByRole('columnheader').map((h) => h.textContent)).toEqual(['Name', 'Size', 'Added', '']);
    expect(within(table).getByText(entry.name)).toBeTruthy();
    expect(within(table).getByText('2.0 MB')).toBeTruthy();
  });

  it('shows a refusal as a notice in the core words, downloads and deletes without asking', async () => {
    let files = [entry];
    const { fake } = drive({
      gdrive_status: () => ({ configured: true, connected: true }),
      gdrive_list: () => files,
      gdrive_backup_now: () => {
        throw 'Google Drive refused the upload: The user’s Drive storage quota has been exceeded.';
      },
      gdrive_fetch: () => '/home/u/Downloads/morvane-office-20260101-000000.mvbundle',
      gdrive_delete: () => {
        files = [];
        return null;
      },
    });
    fireEvent.change(await screen.findByPlaceholderText('at least 8 characters'), { target: { value: 'long enough' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Back up' })));
    expect(screen.getByText('Google Drive refused the upload: The user’s Drive storage quota has been exceeded.')).toBeTruthy();

    await act(async () => fireEvent.click(await screen.findByRole('button', { name: 'Download' })));
    expect(screen.getByText('Downloaded to /home/u/Downloads/morvane-office-20260101-000000.mvbundle — restore it under "Restore from a file".')).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Delete' })));
    expect(fake.calls.filter((c) => c.cmd === 'gdrive_delete')).toEqual([{ cmd: 'gdrive_delete', args: { fileId: 'f1' } }]);
    expect(screen.getByText('Removed from Drive.')).toBeTruthy();
    await screen.findByText('Nothing in Drive yet.');
  });

  it('restores after the confirmation and reloads later', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const reload = vi.fn();
    const { fake } = drive(
      {
        gdrive_status: () => ({ configured: true, connected: true }),
        gdrive_list: () => [entry],
        gdrive_fetch: () => '/home/u/Downloads/x.mvbundle',
        import_backup: () => ({}),
      },
      reload,
    );
    fireEvent.click(await screen.findByRole('button', { name: 'Restore' }));
    const now = screen.getByRole('button', { name: 'Restore now' }) as HTMLButtonElement;
    expect(now.disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText("this backup's password"), { target: { value: 'pw' } });
    fireEvent.click(now);
    await flush();
    expect(screen.getByText('Restore this backup?')).toBeTruthy();
    expect(screen.getByText(`Everything currently in this installation will be replaced with "${entry.name}". A copy of the current data is kept first.`)).toBeTruthy();
    await act(async () => fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Restore' })));
    expect(fake.calls.filter((c) => c.cmd === 'import_backup')).toEqual([{ cmd: 'import_backup', args: { opts: { path: '/home/u/Downloads/x.mvbundle', password: 'pw' } } }]);
    expect(screen.getByText('Restored — Morvane reloads with the imported data.')).toBeTruthy();
    expect(reload).not.toHaveBeenCalled();
    await act(async () => vi.advanceTimersByTime(RELOAD_DELAY_MS));
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it('tells a disconnect whose revocation failed, and a missing client setting', async () => {
    let connected = true;
    drive({
      gdrive_status: () => (connected ? { configured: true, connected } : { configured: false, connected, reason: 'Google Drive sign-in is not configured on this installation.' }),
      gdrive_list: () => [],
      gdrive_disconnect: () => {
        connected = false;
        return { configured: true, connected: false, reason: 'Google refused to revoke the token: HTTP 503 Service Unavailable' };
      },
    });
    await act(async () => fireEvent.click(await screen.findByRole('button', { name: 'Disconnect' })));
    expect(screen.getByText(/^Disconnected on this machine, but Google still holds the grant: Google refused to revoke the token: HTTP 503/)).toBeTruthy();
    expect(screen.queryByText('Disconnected — the grant was revoked at Google too.')).toBeNull();
    await screen.findByText('Google Drive sign-in is not configured on this installation.');
    expect((screen.getByRole('button', { name: 'Connect' }) as HTMLButtonElement).disabled).toBe(true);
  });
});
