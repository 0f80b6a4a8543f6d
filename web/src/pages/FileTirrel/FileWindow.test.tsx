// The two-pane file window against a stand-in core, and its path rules.
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { ConfirmProvider } from '../../components/Confirm';
import { ToastProvider } from '../../components/Toasts';
import { resetTransportForTests, type Args } from '../../lib/ipc';
import type { FsEntry } from '../../generated/commands';
import { installFakeCore, type FakeHandler } from '../../test/fakeCore';
import { FileWindow } from './FileWindow';
import { parentPath, savableName, sizeText, sortEntries, unsavableText, validName } from './paths';

afterEach(() => {
  cleanup();
  resetTransportForTests();
});

const entry = (path: string, isDir = false, size = 0): FsEntry => ({ name: path.split('/').pop()!, path, isDir, isSymlink: false, size, modified: 0 });

describe('path rules', () => {
  it.each([
    ['/srv/data/', '/srv'],
    ['/srv', '/'],
    ['/', '/'],
    ['', '/'],
    ['C:/Users', 'C:/'],
    ['C:', 'C:/'],
    ['docs', '/'],
  ])('the parent of %j is %j', (path, parent) => expect(parentPath(path)).toBe(parent));

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [10 * 1024, '10 KB'],
    [5 * 1024 * 1024, '5.0 MB'],
    [3 * 1024 ** 5, '3072 TB'],
  ])('%d bytes read %j', (size, text) => expect(sizeText({ isDir: false, size })).toBe(text));

  it('sorts folders first, then names with numbers as numbers', () => {
    const sorted = sortEntries([entry('/f10'), entry('/f2'), entry('/z', true), entry('/a', true)]);
    expect(sorted.map((e) => e.name)).toEqual(['a', 'z', 'f2', 'f10']);
  });

  it.each([
    ['  new  ', 'new'],
    ['', null],
    ['.', null],
    ['..', null],
    ['a/b', null],
    ['a\\b', null],
  ])('the name %j is %j', (text, name) => expect(validName(text)).toBe(name));

  it.each([
    ['report.txt', false, true],
    ['..hidden', false, true],
    ['a\\b', false, true],
    ['a\\b', true, false],
    ['c:x', true, false],
    ['', false, false],
    ['.', false, false],
    ['..', false, false],
    ['../x', false, false],
    ['a/b', false, false],
    ['a\u0000b', false, false],
    ['line\nbreak', false, false],
    ['esc\u001b', false, false],
    ['del\u007f', false, false],
  ])('the server name %j (Windows folder: %j) may become a local name: %j', (name, windows, ok) => expect(savableName(name, windows)).toBe(ok));
});

function open(handlers: Record<string, FakeHandler>, perms: unknown = null, role = 'admin') {
  const fake = installFakeCore({
    sftp_open: () => '/home/u',
    local_home: () => '/data',
    get_my_permissions: () => perms,
    auth_state: () => ({ hasUsers: true, currentUser: { id: 'u', username: 'u', role } }),
    sftp_close: () => null,
    ...handlers,
  });
  let closed = false;
  render(
    <ToastProvider>
      <ConfirmProvider>
        <FileWindow serverId="srv-1" serverName="web-1" onClose={() => (closed = true)} />
      </ConfirmProvider>
    </ToastProvider>,
  );
  const sent = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  return { fake, sent, closed: () => closed };
}

describe('file window', () => {
  it('opens at both homes and transfers the selected files, skipping folders', async () => {
    const { sent } = open({
      sftp_list: () => [entry('/home/u/b.txt', false, 2048), entry('/home/u/dir', true), entry('/home/u/a.txt', false, 10)],
      local_list: () => [],
      sftp_download: ({ remotePath }: Args) => {
        if (remotePath === '/home/u/b.txt') throw 'could not open /home/u/b.txt: Permission denied: denied';
        return null;
      },
    });
    const remote = await screen.findByRole('region', { name: 'Server files' });
    await within(remote).findByText('a.txt');
    expect(sent('sftp_list')).toEqual([{ serverId: 'srv-1', path: '/home/u' }]);
    expect(sent('local_list')).toEqual([{ path: '/data' }]);
    const rows = within(remote).getAllByRole('row').slice(1);
    expect(rows.map((r) => r.textContent)).toEqual([expect.stringContaining('dir'), expect.stringContaining('a.txt'), expect.stringContaining('b.txt')]);

    fireEvent.click(within(remote).getByText('dir'));
    fireEvent.click(within(remote).getByText('a.txt'), { ctrlKey: true });
    fireEvent.click(within(remote).getByText('b.txt'), { ctrlKey: true });
    expect(within(remote).getAllByRole('row').filter((r) => r.getAttribute('aria-selected') === 'true')).toHaveLength(3);
    fireEvent.click(within(remote).getByRole('button', { name: 'Download to this computer' }));
    await screen.findByText('Downloaded 1 file.');
    expect(screen.getByText('Folders are skipped — files only for now.')).toBeTruthy();
    expect(screen.getByText('b.txt: could not open /home/u/b.txt: Permission denied: denied')).toBeTruthy();
    expect(sent('sftp_download')).toEqual([
      { serverId: 'srv-1', remotePath: '/home/u/a.txt', localPath: '/data/a.txt' },
      { serverId: 'srv-1', remotePath: '/home/u/b.txt', localPath: '/data/b.txt' },
    ]);
    await waitFor(() => expect(sent('local_list')).toHaveLength(2));
  });

  it.each([
    ['Replace', true],
    ['Cancel', false],
  ])('asks before replacing an existing local file and, on %s, sends it again asking to replace: %s', async (answer, replaced) => {
    const { sent } = open({
      sftp_list: () => [entry('/home/u/a.txt', false, 10)],
      local_list: () => [entry('/data/a.txt', false, 3)],
      sftp_download: ({ replaceExisting }: Args) => {
        if (replaceExisting !== true) throw '/data/a.txt already exists; choose Replace to overwrite it';
        return null;
      },
    });
    const remote = await screen.findByRole('region', { name: 'Server files' });
    fireEvent.click(await within(remote).findByText('a.txt'));
    fireEvent.click(within(remote).getByRole('button', { name: 'Download to this computer' }));
    const ask = await screen.findByRole('dialog', { name: 'Replace a.txt?' });
    expect(ask.textContent).toContain('/data/a.txt already exists.');
    fireEvent.click(within(ask).getByRole('button', { name: answer }));
    const first = { serverId: 'srv-1', remotePath: '/home/u/a.txt', localPath: '/data/a.txt' };
    await waitFor(() => expect(sent('sftp_download')).toEqual(replaced ? [first, { ...first, replaceExisting: true }] : [first]));
    if (replaced) expect(await screen.findByText('Downloaded 1 file.')).toBeTruthy();
    else await waitFor(() => expect(screen.getByRole('button', { name: 'Download to this computer' })).toHaveProperty('disabled', false));
    expect(screen.queryByText(/choose Replace/)).toBeNull();
  });

  it('never joins a hostile server name into a local path and says which names it refused', async () => {
    const named = (name: string): FsEntry => ({ ...entry('/evil/f'), name, path: `/evil/${name.replace(/\//g, '_') || 'empty'}-${name.length}` });
    const hostile = ['../x', 'a/b', 'nul\u0000name', '..', '.', '', 'two\nlines'];
    const { sent } = open({ sftp_list: () => [...hostile.map(named), named('..fine'), named('plain.txt')], local_list: () => [], sftp_download: () => null });
    const remote = await screen.findByRole('region', { name: 'Server files' });
    await within(remote).findByText('plain.txt');
    const rows = within(remote).getAllByRole('row').slice(1);
    rows.forEach((row, i) => fireEvent.click(row, { ctrlKey: i > 0 }));
    fireEvent.click(within(remote).getByRole('button', { name: 'Download to this computer' }));
    await screen.findByText('Downloaded 2 files.');
    expect(sent('sftp_download').map((a) => a.localPath).sort()).toEqual(['/data/..fine', '/data/plain.txt']);
    for (const name of hostile) expect(screen.getByText(unsavableText(name))).toBeTruthy();
    expect(screen.getByText(unsavableText('nul\u0000name')).textContent).toContain('“nul\\x00name”');
  });

  it('makes a trimmed folder, refuses a name with a slash, and closes the session', async () => {
    const { sent } = open({ sftp_list: () => [], local_list: () => [], sftp_mkdir: () => null });
    const remote = await screen.findByRole('region', { name: 'Server files' });
    await within(remote).findByText('Empty folder');
    expect(within(screen.getByRole('region', { name: 'Local files' })).getByText('This computer')).toBeTruthy();
    fireEvent.click(within(remote).getByRole('button', { name: 'New folder' }));
    const name = await screen.findByLabelText('Name');
    fireEvent.change(name, { target: { value: 'a/b' } });
    fireEvent.click(screen.getByRole('button', { name: 'Add folder' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Enter a single file or folder name.');
    // Said once, and read with the field it is about.
    expect(screen.getAllByText('Enter a single file or folder name.')).toHaveLength(1);
    expect(name.getAttribute('aria-describedby')).toBe(screen.getByRole('alert').id);
    fireEvent.change(name, { target: { value: '  logs  ' } });
    fireEvent.keyDown(name, { key: 'Enter' });
    await waitFor(() => expect(sent('sftp_mkdir')).toEqual([{ serverId: 'srv-1', path: '/home/u/logs' }]));
    cleanup();
    expect(sent('sftp_close')).toEqual([{ serverId: 'srv-1' }]);
  });

  it('keeps a read-only member at the remote home without changes or uploads', async () => {
    open({ sftp_list: () => [entry('/home/u/a.txt')], local_list: () => [entry('/ws/x')] }, [{ serverId: 'srv-1', features: ['files'], writable: false }], 'member');
    const remote = await screen.findByRole('region', { name: 'Server files' });
    await within(remote).findByText('a.txt');
    expect(screen.getByText('Read-only team files · downloads limited to 4 MiB per file')).toBeTruthy();
    expect(within(remote).queryByRole('button', { name: 'New folder' })).toBeNull();
    expect(within(remote).getByRole('button', { name: 'Parent folder' })).toHaveProperty('disabled', true);
    const local = screen.getByRole('region', { name: 'Local files' });
    expect(within(local).getByText('Your private workspace')).toBeTruthy();
    expect(within(local).getByRole('button', { name: 'New folder' })).toBeTruthy();
    await within(local).findByText('x');
    fireEvent.click(within(local).getByText('x'));
    expect(within(local).getByRole('button', { name: 'Upload to the server' })).toHaveProperty('disabled', true);
  });

  it('shows only the failure when opening fails', async () => {
    open({ sftp_open: () => { throw 'SSH authentication failed for u@h'; } });
    expect((await screen.findByRole('alert')).textContent).toBe('SSH authentication failed for u@h');
  });
});
