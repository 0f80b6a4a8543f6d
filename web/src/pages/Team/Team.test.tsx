// The Members and Server tabs against a stand-in core.
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { ConfirmProvider } from '../../components/Confirm';
import { ToastProvider } from '../../components/Toasts';
import { resetTransportForTests } from '../../lib/ipc';
import { installFakeCore, type FakeHandler } from '../../test/fakeCore';
import { checkNewUser, featureNote, featuresForLevel, featuresText, levelLabel, serversText, toggled, userCountText } from './logic';
import Team from './Team';

afterEach(() => {
  cleanup();
  resetTransportForTests();
});

describe('texts and grant rules', () => {
  it.each([
    [0, '0 users'],
    [1, '1 user'],
    [2, '2 users'],
  ])('%i users read %j', (n, text) => expect(userCountText(n)).toBe(text));

  const grant = (serverIds: string[], level: string, features: string[]) => ({ userId: 'u', serverIds, level, features });
  it.each([
    [undefined, 3, 'none', 'read only', 'no features granted'],
    [grant([], 'write', ['metrics']), 3, 'none', 'read + write', 'metrics'],
    [grant(['a', 'b'], 'read', ['logs', 'files']), 5, '2 of 5', 'read only', 'logs, files'],
    [grant(['a'], 'Write', []), 1, '1 of 1', 'read only', 'no features granted'],
  ])('grant %j of %i servers', (g, total, servers, level, features) => {
    expect([serversText(g, total), levelLabel(g?.level), featuresText(g)]).toEqual([servers, level, features]);
  });

  it.each([
    [['terminal', 'files', 'patch', 'metrics'], 'read', ['files', 'metrics']],
    [['terminal', 'files'], 'write', ['terminal', 'files']],
  ])('features %j at level %s keep %j', (features, level, kept) => expect(featuresForLevel(features, level)).toEqual(kept));

  it.each([
    ['terminal', 'read', 'write access'],
    ['files', 'read', 'read-only, host-proxied'],
    ['files', 'write', null],
    ['metrics', 'read', null],
  ] as const)('the note beside %s at %s is %j', (feature, level, note) => expect(featureNote(feature, level)).toBe(note));

  it('ticking keeps the order of ticking', () => {
    expect(toggled(toggled(toggled(['b'], 'a', true), 'b', false), 'b', true)).toEqual(['a', 'b']);
  });

  it.each([
    ['dana', '   ', 'Username and password are required.'],
    ['  ', 'password', 'Username and password are required.'],
    ['dana', ' pw ', null],
  ])('add user %j / %j → %j', (name, password, result) => expect(checkNewUser(name, password)).toBe(result));
});

const admin = { id: 'user-1', username: 'admin', role: 'admin', addedAt: '2026-01-01T00:00:00Z', displayName: 'Alex Admin', email: '' };
const dana = { id: 'user-2', username: 'dana', role: 'member', addedAt: '2026-01-02T00:00:00Z', displayName: 'Dana Scully', email: '' };
const sam = { id: 'user-3', username: 'sam', role: 'member', addedAt: '2026-01-03T00:00:00Z', displayName: '', email: '' };
const servers = [
  { id: 'srv-1', name: 'web-1', host: '10.0.0.1' },
  { id: 'srv-2', name: 'db-1', host: '10.0.0.2' },
];

/** The row of one teammate in "Who can reach what". */
async function grantRow(name: string): Promise<HTMLElement> {
  const card = (await screen.findByText('Who can reach what')).closest('.card') as HTMLElement;
  return within(card).getByText(name).closest('tr') as HTMLElement;
}

function open(core: Record<string, FakeHandler>, tab: 'Members' | 'Server' | null = 'Members') {
  const fake = installFakeCore(core);
  render(
    <ToastProvider>
      <ConfirmProvider>
        <Team />
      </ConfirmProvider>
    </ToastProvider>,
  );
  if (tab) fireEvent.click(screen.getByRole('tab', { name: new RegExp(`^${tab}`) }));
  return fake;
}

describe('members tab', () => {
  it('an empty list offers the first user, who becomes an administrator whatever was picked', async () => {
    const users: object[] = [];
    const fake = open({
      list_users: () => users,
      add_user: ({ input }) => {
        const user = { ...dana, username: (input as { username: string }).username, role: 'admin' };
        users.push(user);
        return user;
      },
    });
    await screen.findByText('No users yet');
    expect(screen.getByText('0 users')).toBeTruthy();
    fireEvent.click(within(screen.getByText('No users yet').closest('.empty')!).getByRole('button', { name: 'Add user' }));
    const dialog = screen.getByRole('dialog', { name: 'Add user' });
    expect(dialog.textContent).toContain('This is the first user — it becomes admin automatically, regardless of the role picked below.');

    fireEvent.change(within(dialog).getByLabelText('Username'), { target: { value: ' dana ' } });
    fireEvent.change(within(dialog).getByLabelText('Password'), { target: { value: '   ' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Add user' }));
    expect(within(dialog).getByRole('alert').textContent).toBe('Username and password are required.');
    expect(fake.calls.map((c) => c.cmd)).not.toContain('add_user');

    fireEvent.change(within(dialog).getByLabelText('Password'), { target: { value: ' secret pw ' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Add user' }));
    expect(await screen.findByText('Added dana (Admin).')).toBeTruthy();
    expect(fake.calls.find((c) => c.cmd === 'add_user')!.args).toEqual({ input: { username: 'dana', password: ' secret pw ', role: 'member' } });
    expect(screen.queryByRole('dialog')).toBeNull();
    await screen.findByText('1 user');
  });

  it('a refused addition stays in the open dialog with what was typed', async () => {
    open({ list_users: () => [admin], add_user: () => { throw "username 'admin' is already taken"; } });
    fireEvent.click(await screen.findByRole('button', { name: 'Add user' }));
    const dialog = screen.getByRole('dialog', { name: 'Add user' });
    expect(dialog.textContent).not.toContain('This is the first user');
    fireEvent.change(within(dialog).getByLabelText('Username'), { target: { value: 'ADMIN' } });
    fireEvent.change(within(dialog).getByLabelText('Password'), { target: { value: 'password1' } });
    fireEvent.change(within(dialog).getByLabelText('Role'), { target: { value: 'admin' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Add user' }));
    expect((await within(dialog).findByRole('alert')).textContent).toBe("username 'admin' is already taken");
    expect((within(dialog).getByLabelText('Username') as HTMLInputElement).value).toBe('ADMIN');
  });

  it('removes after confirmation and reloads; a refusal is a toast', async () => {
    let users = [admin, dana];
    const fake = open({
      list_users: () => users,
      remove_user: ({ id }) => {
        if (id === 'user-1') throw 'cannot remove the last admin';
        users = users.filter((u) => u.id !== id);
        return null;
      },
    });
    const row = (name: string) => screen.getByText(name, { selector: '.team-user' }).closest('tr')!;
    await screen.findByText('2 users');
    fireEvent.click(within(row('dana')).getByRole('button', { name: 'Remove' }));
    const confirm = screen.getByRole('dialog', { name: 'Are you sure?' });
    expect(confirm.textContent).toContain('Remove user "dana"?');
    fireEvent.click(within(confirm).getByRole('button', { name: 'Confirm' }));
    expect(await screen.findByText('Removed dana.')).toBeTruthy();
    await screen.findByText('1 user');

    fireEvent.click(within(row('admin')).getByRole('button', { name: 'Remove' }));
    fireEvent.click(within(screen.getByRole('dialog', { name: 'Are you sure?' })).getByRole('button', { name: 'Confirm' }));
    expect((await screen.findByRole('alert')).textContent).toBe('cannot remove the last admin');
    expect(fake.calls.filter((c) => c.cmd === 'remove_user').map((c) => c.args)).toEqual([{ id: 'user-2' }, { id: 'user-1' }]);
  });
});

describe('server tab', () => {
  const host = (access: object[], enabled = true): Record<string, FakeHandler> => ({
    member_status: () => ({ host: '' }),
    list_servers: () => servers,
    quorvel_status: () => ({ enabled, running: false, access }),
    list_users: () => [admin, dana, sam],
  });

  it('lists teammates only, with their servers and rights; no servers means no invitation', async () => {
    open(host([{ userId: 'user-2', serverIds: ['srv-1'], level: 'write', features: ['terminal', 'files'] }, { userId: 'user-3', serverIds: [], level: 'read' }]), 'Server');
    const card = (await screen.findByText('Who can reach what')).closest('.card') as HTMLElement;
    const rows = within(card).getAllByRole('row').slice(1).map((r) => [...r.querySelectorAll('td')].slice(0, 3).map((td) => td.textContent));
    expect(rows).toEqual([
      ['Dana Scully', '1 of 2', 'read + writeterminal, files'],
      ['sam', 'none', 'read onlyno features granted'],
    ]);
    const invite = (name: string) => within(within(card).getByText(name).closest('tr')!).getByRole('button', { name: 'Invite' }) as HTMLButtonElement;
    expect(invite('Dana Scully').disabled).toBe(false);
    expect(invite('sam').disabled).toBe(true);
  });

  it('an invitation the core refuses is an error toast', async () => {
    open({ ...host([{ userId: 'user-2', serverIds: ['srv-1'], level: 'read', features: [] }]), issue_invite: () => { throw 'Start the team server first — the invite carries its certificate.'; } }, 'Server');
    fireEvent.click(within(await grantRow('Dana Scully')).getByRole('button', { name: 'Invite' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Start the team server first — the invite carries its certificate.');
  });

  it('the grant dialog: a read level drops write-only features, and what was ticked is sent in order', async () => {
    let access = [{ userId: 'user-2', serverIds: ['srv-2'], level: 'write', features: ['terminal', 'files'] }];
    const fake = open({
      ...host([]),
      quorvel_status: () => ({ enabled: true, access }),
      set_user_access: (args) => {
        if ((args.serverIds as string[]).length === 0) throw 'no such user';
        access = [args as never];
        return access;
      },
    }, 'Server');
    fireEvent.click(within(await grantRow('Dana Scully')).getByRole('button', { name: 'Grant' }));
    const dialog = screen.getByRole('dialog', { name: 'What Dana Scully can reach' });
    const box = (label: string) => within(dialog).getByLabelText(new RegExp(`^${label}`)) as HTMLInputElement;
    expect(within(dialog).getByText('Servers (1 selected)')).toBeTruthy();

    fireEvent.click(within(dialog).getByRole('button', { name: 'Read only' }));
    expect([box('SSH terminal').checked, box('SSH terminal').disabled, box('File transfer').checked]).toEqual([false, true, true]);
    expect(within(dialog).getByText('read-only, host-proxied')).toBeTruthy();

    fireEvent.click(box('Server logs'));
    fireEvent.click(box('Live metrics'));
    fireEvent.click(box('web-1'));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await screen.findByText('Access updated.');
    expect(fake.calls.find((c) => c.cmd === 'set_user_access')!.args).toEqual({ userId: 'user-2', serverIds: ['srv-2', 'srv-1'], level: 'read', features: ['files', 'logs', 'metrics'] });
    expect(screen.queryByRole('dialog')).toBeNull();
    await waitFor(() => expect(screen.getByText('files, logs, metrics')).toBeTruthy());

    // A refusal stays inside the dialog, which keeps what was chosen.
    fireEvent.click(within(await grantRow('Dana Scully')).getByRole('button', { name: 'Grant' }));
    const again = screen.getByRole('dialog', { name: 'What Dana Scully can reach' });
    fireEvent.click(within(again).getByLabelText(/^web-1/));
    fireEvent.click(within(again).getByLabelText(/^db-1/));
    fireEvent.click(within(again).getByRole('button', { name: 'Save' }));
    expect((await within(again).findByRole('alert')).textContent).toBe('no such user');
    expect(within(again).getByText('Servers (0 selected)')).toBeTruthy();
  });

  it('a failed read replaces the tab with the core sentence', async () => {
    open({ member_status: () => ({ host: '' }), list_servers: () => { throw 'list_servers is not available in this build yet'; } }, 'Server');
    expect(screen.getByText('Team server')).toBeTruthy();
    await screen.findByText('Team server unavailable');
    expect(screen.getByRole('alert').textContent).toBe('list_servers is not available in this build yet');
    expect(screen.queryByText('Who can reach what')).toBeNull();
  });

  it('without teammates, says how to get some', async () => {
    open({ ...host([]), list_users: () => [admin] }, 'Server');
    expect(await screen.findByText('No teammates yet')).toBeTruthy();
    expect(screen.getByText('Add a user under Members first, then grant them servers here.')).toBeTruthy();
  });
});
