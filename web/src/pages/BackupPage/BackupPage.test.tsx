// The Backup page against a stand-in core: the field rules, what it sends and
// how it shows the answers.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { ToastProvider } from '../../components/Toasts';
import { resetTransportForTests } from '../../lib/ipc';
import { installFakeCore } from '../../test/fakeCore';
import BackupPage from './BackupPage';
import { exportDisabled, exportOpts, exportSize, importDisabled, importOpts, partiallyRestored, passwordHint, type BackupImportResult } from './logic';

afterEach(() => {
  cleanup();
  resetTransportForTests();
});

const items = { servers: 3, auths: 2, integrations: 7, users: 1, schedules: 0, secrets: 4 };

describe('field rules', () => {
  it.each([
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.00 MB'],
    [5 * 1048576 + 10486, '5.01 MB'],
  ])('export size %i is %s', (bytes, text) => {
    expect(exportSize(bytes)).toBe(text);
  });

  it.each([
    ['1234567', '', 'Password must be at least 8 characters.'],
    ['', 'x', 'The two passwords do not match.'],
    ['12345678', '1234567', 'The two passwords do not match.'],
    ['12345678', '', 'You will need this exact password to import the bundle. It is not stored anywhere — if you forget it, the bundle is unrecoverable.'],
  ])('hint for %j / %j', (pw, confirm, hint) => {
    expect(passwordHint(pw, confirm)).toBe(hint);
  });

  it('counts characters, not UTF-16 units, and sends only what the mode needs', () => {
    expect(exportDisabled('password', '😀😀😀😀', '😀😀😀😀', false)).toBe(true);
    expect(exportDisabled('password', '😀😀😀😀😀😀😀😀', '😀😀😀😀😀😀😀😀', false)).toBe(false);
    expect(exportDisabled('certificate', '', '', false)).toBe(false);
    expect(exportDisabled('certificate', '', '', true)).toBe(true);
    expect(exportOpts('password', 'pw', '   ')).toEqual({ mode: 'password', password: 'pw' });
    expect(exportOpts('certificate', 'pw', ' lab ')).toEqual({ mode: 'certificate', label: 'lab' });
    expect(importDisabled('password', '  ', 'pw', '', false)).toBe(true);
    expect(importDisabled('password', 'b', '', 'k', false)).toBe(true);
    expect(importDisabled('certificate', 'b', 'pw', '  ', false)).toBe(true);
    expect(importOpts('password', ' b ', ' pw ', 'k')).toEqual({ path: 'b', password: ' pw ' });
    expect(importOpts('certificate', 'b', 'pw', ' k ')).toEqual({ path: 'b', keyPath: 'k' });
    const r: BackupImportResult = { mode: 'password', items, backupPath: 'p', secretsExpected: 1, secretsFailed: 0, fileTirrelSecretsExpected: 0, fileTirrelSecretsFailed: 0, fileTirrelRestoreFailed: false, secretsSkipped: 0 };
    expect(partiallyRestored(r)).toBe(false);
    expect(partiallyRestored({ ...r, fileTirrelSecretsFailed: 1 })).toBe(true);
  });
});

describe('page', () => {
  it('exports, clears the passwords and keeps the result after a failure', async () => {
    let fail = false;
    const fake = installFakeCore({
      export_backup: () => {
        if (fail) throw 'export password must be at least 8 characters';
        return { bundlePath: '/home/u/.local/share/morvane/morvane-20260101-000000.mvbundle', mode: 'password', bytes: 2048, items, folder: '/home/u/.local/share/morvane' };
      },
    });
    render(<ToastProvider><BackupPage /></ToastProvider>);
    const button = screen.getByRole('button', { name: 'Export bundle' });
    fireEvent.change(screen.getByPlaceholderText('at least 8 characters'), { target: { value: '1234567' } });
    expect(screen.getByText('Password must be at least 8 characters.')).toBeTruthy();
    expect((button as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText('at least 8 characters'), { target: { value: 'long enough' } });
    fireEvent.change(screen.getByPlaceholderText('repeat the password'), { target: { value: 'long enough' } });
    fireEvent.change(screen.getByPlaceholderText('office-mac'), { target: { value: '  ' } });
    await act(async () => {
      fireEvent.click(button);
    });
    expect(fake.calls.at(-1)).toEqual({ cmd: 'export_backup', args: { opts: { mode: 'password', password: 'long enough' } } });
    // Without a Downloads folder it went elsewhere, and the person is told where.
    expect(screen.getByText("Added to the file name. The bundle lands in your Downloads folder, or in Morvane's data folder when there is none.")).toBeTruthy();
    expect(screen.getByText('Bundle written to /home/u/.local/share/morvane (2.0 KB).')).toBeTruthy();
    expect(screen.getByText('/home/u/.local/share/morvane/morvane-20260101-000000.mvbundle')).toBeTruthy();
    expect(screen.getByText('4 vault secrets')).toBeTruthy();
    expect((screen.getByPlaceholderText('at least 8 characters') as HTMLInputElement).value).toBe('');

    fail = true;
    fireEvent.change(screen.getByPlaceholderText('at least 8 characters'), { target: { value: 'long enough' } });
    fireEvent.change(screen.getByPlaceholderText('repeat the password'), { target: { value: 'long enough' } });
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Export bundle' }));
    });
    expect(screen.getAllByText('export password must be at least 8 characters').length).toBe(2);
    expect(screen.getByText('/home/u/.local/share/morvane/morvane-20260101-000000.mvbundle')).toBeTruthy();
  });

  const partial = () => ({
    mode: 'password',
    items,
    backupPath: '/d/quorvel-store.json.pre-import.bak',
    secretsExpected: 10,
    secretsFailed: 2,
    fileTirrelSecretsExpected: 0,
    fileTirrelSecretsFailed: 0,
    fileTirrelRestoreFailed: false,
    secretsRollbackPath: '/d/quorvel-store.secrets.pre-import.mvbundle',
  });
  const importWith = async (page: ReactNode) => {
    const fake = installFakeCore({ import_backup: partial });
    render(<ToastProvider>{page}</ToastProvider>);
    fireEvent.click(screen.getByRole('tab', { name: 'Restore' }));
    const start = screen.getByRole('button', { name: 'Import bundle…' }) as HTMLButtonElement;
    expect(start.disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText('~/Downloads/morvane-20260729-101500.mvbundle'), { target: { value: ' ~/b.mvbundle ' } });
    fireEvent.change(screen.getByPlaceholderText('the password used at export'), { target: { value: 'secret pw' } });
    fireEvent.click(start);
    expect(screen.getByText('Replace all data?')).toBeTruthy();
    expect(fake.calls.filter((c) => c.cmd === 'import_backup').length).toBe(0);
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Replace all data' }));
    });
    expect(fake.calls.filter((c) => c.cmd === 'import_backup')).toEqual([{ cmd: 'import_backup', args: { opts: { path: '~/b.mvbundle', password: 'secret pw' } } }]);
  };

  it('confirms before an import and shows a partial restore', async () => {
    await importWith(<BackupPage />);
    expect(screen.getByText('partially restored')).toBeTruthy();
    expect(screen.getByText('2 of 10 credentials could not be written to the OS keychain.')).toBeTruthy();
    expect(screen.getByText('/d/quorvel-store.secrets.pre-import.mvbundle')).toBeTruthy();
    expect(screen.getByText('Bundle imported — restart Morvane.')).toBeTruthy();
  });

  it('in the window, sends it back to the sign-in screen at once, saying what the result card would', async () => {
    const notices: string[] = [];
    await importWith(<BackupPage onSignedOut={(n) => notices.push(n)} />);
    expect(notices).toEqual([
      'Bundle imported — sign in with an account of the restored data. 2 of 10 credentials could not be written to the OS keychain. Re-run the import, or re-enter those credentials under Authentications and Integrations. Previous store kept at /d/quorvel-store.json.pre-import.bak.',
    ]);
  });
});
