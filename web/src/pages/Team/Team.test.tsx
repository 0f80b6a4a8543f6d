// The Members and Server tabs against a stand-in core.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ConfirmProvider } from '../../components/Confirm';
import { ToastProvider } from '../../components/Toasts';
import { resetTransportForTests } from '../../lib/ipc';
import { installFakeCore, type FakeHandler } from '../../test/fakeCore';
import { checkNewUser, featureNote, featuresForLevel, featuresText, levelLabel, serversText, toggled, userCountText } from './logic';
import Team, { BADGE_POLL_MS } from './Team';
import type { UserAccess } from '../../generated/commands';

afterEach(() => {
  cleanup();
  resetTransportForTests();
  vi.useRealTimers();
});

describe('texts and grant rules', () => {
  it.each([
    [0, '0 users'],
    [1, '1 user'],
    [2, '2 users'],
  ])('%i users read %j', (n, text) => expect(userCountText(n)).toBe(text));

  const grant = (serverIds: string[], level: string, features: string[]): UserAccess => ({ userId: 'u', serverIds, level, features: features as UserAccess['features'] });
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
        <Team isAdmin />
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

describe('team host and membership', () => {
  const FP = 'ab12'.repeat(16);
  const status = (over: object = {}) => ({ enabled: true, running: true, port: 9443, advertiseHost: 'team.lan', certFingerprint: FP, devices: [], invites: [], access: [], ...over });
  const hostCore = (over: object = {}, extra: Record<string, FakeHandler> = {}): Record<string, FakeHandler> => ({
    member_status: () => ({ host: '' }),
    list_servers: () => servers,
    quorvel_status: () => status(over),
    list_users: () => [admin, dana, sam],
    ...extra,
  });
  const badges = () => screen.getAllByRole('tab').map((t) => t.querySelector('.badge')?.textContent ?? null);
  const card = async (title: string) => (await screen.findByText(title, { selector: '.card-title' })).closest('.card') as HTMLElement;
  const cardTitles = () => [...document.querySelectorAll('.card-title')].map((e) => e.textContent);

  it('a member installation shows only its membership and the import, and no badges', async () => {
    // The badge poll's next round, on a clock the test moves.
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const fake = open(
      {
        member_status: () => ({ host: 'team.lan', port: 9443, username: 'dana', accessLevel: 'write', lastSyncAt: null, offlineFile: false }),
        list_servers: () => servers,
        sync_member: () => ({ host: 'team.lan' }),
      },
      'Server',
    );
    const member = await card('Connected to a Quorvel');
    expect(cardTitles()).toEqual(['Connected to a Quorvel', 'Import an offline team snapshot']);
    expect(member.textContent).toContain('team.lan:9443 — signed in as dana');
    expect(member.textContent).toContain('2 servers · read + write · never synced');
    expect(member.textContent).toContain("This installation's fleet comes from another machine. It is replaced on every sync, not merged.");
    expect(badges()).toEqual([null, null, null, null]);
    // the badge poll asked whether this is a member, and went no further
    await act(() => vi.advanceTimersByTimeAsync(BADGE_POLL_MS));
    await waitFor(() => expect(fake.calls.filter((c) => c.cmd === 'member_status').length).toBeGreaterThanOrEqual(2));
    expect(badges()).toEqual([null, null, null, null]);

    fireEvent.click(within(member).getByRole('button', { name: 'Sync now' }));
    expect(await screen.findByText('Up to date.')).toBeTruthy();
  });

  it('the owner of a membership, not an administrator, gets the member cards and never asks for the host side', async () => {
    const fake = installFakeCore({
      member_status: () => ({ host: 'team.lan', port: 9443, username: 'dana', ownerUserId: 'u-dana', accessLevel: 'read', lastSyncAt: null, offlineFile: false }),
      list_servers: () => servers,
      sync_member: () => ({ host: 'team.lan' }),
    });
    render(
      <ToastProvider>
        <ConfirmProvider>
          <Team isAdmin={false} />
        </ConfirmProvider>
      </ToastProvider>,
    );
    const member = await card('Connected to a Quorvel');
    expect(cardTitles()).toEqual(['Connected to a Quorvel', 'Import an offline team snapshot']);
    expect(screen.queryAllByRole('tab')).toHaveLength(0);
    fireEvent.click(within(member).getByRole('button', { name: 'Sync now' }));
    expect(await screen.findByText('Up to date.')).toBeTruthy();
    expect(within(member).getByRole('button', { name: 'Leave' })).toBeTruthy();
    const asked = new Set(fake.calls.map((c) => c.cmd));
    expect([...asked].sort()).toEqual(['list_servers', 'member_status', 'sync_member']);
  });

  it('a sync the host answers with a revocation turns the membership into the revoked card, which the owner can dismiss', async () => {
    let revoked = false;
    const sentence = 'The Quorvel at team.lan revoked this device: the servers and credentials it supplied were removed from this machine.';
    const fake = installFakeCore({
      member_status: () =>
        revoked
          ? { host: '', username: 'dana', ownerUserId: 'u-dana', revokedHost: 'team.lan', revokedAt: '2026-12-18T04:00:00Z' }
          : { host: 'team.lan', port: 9443, username: 'dana', ownerUserId: 'u-dana', accessLevel: 'read', lastSyncAt: null, offlineFile: false },
      list_servers: () => (revoked ? [] : servers),
      sync_member: () => {
        revoked = true;
        throw sentence;
      },
      leave_quorvel: () => ((revoked = false), null),
    });
    render(
      <ToastProvider>
        <ConfirmProvider>
          <Team isAdmin={false} />
        </ConfirmProvider>
      </ToastProvider>,
    );
    const member = await card('Connected to a Quorvel');
    fireEvent.click(within(member).getByRole('button', { name: 'Sync now' }));
    expect(await screen.findByText(sentence)).toBeTruthy();
    const gone = await card('Removed from the Quorvel');
    expect(screen.queryByText('Connected to a Quorvel', { selector: '.card-title' })).toBeNull();
    expect(gone.textContent).toContain('The Quorvel at team.lan revoked this device on ');
    expect(gone.textContent).toContain('The servers and credentials it supplied were removed from this machine');
    expect(within(gone).getByRole('status').textContent).toContain('revoked this device');
    fireEvent.click(within(gone).getByRole('button', { name: 'Dismiss' }));
    await waitFor(() => expect(screen.queryByText('Removed from the Quorvel', { selector: '.card-title' })).toBeNull());
    expect(fake.calls.filter((c) => c.cmd === 'leave_quorvel')).toHaveLength(1);
  });

  it('an offline team file cannot sync, and leaving asks first', async () => {
    let left = false;
    const fake = open(
      {
        member_status: () => (left ? { host: '' } : { host: 'offline', offlineFile: true, snapshotExpiresAt: '2026-12-30T10:00:00Z', accessLevel: 'read' }),
        list_servers: () => (left ? [] : servers),
        quorvel_status: () => status({ enabled: false, running: false }),
        list_users: () => [admin],
        leave_quorvel: () => ((left = true), null),
      },
      'Server',
    );
    const member = await card('Connected to a Quorvel');
    expect(member.textContent).toContain('Offline team file');
    expect(member.textContent).toContain('Live metrics are unavailable from this file. They return when you connect to the Quorvel over the network.');
    expect((within(member).getByRole('button', { name: 'Offline snapshot' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(within(member).getByRole('button', { name: 'Leave' }));
    const ask = screen.getByRole('dialog', { name: 'Leave this Quorvel?' });
    expect(ask.textContent).toContain('Every server it gave you is removed from this machine. You will need a new invite to come back.');
    fireEvent.click(within(ask).getByRole('button', { name: 'Leave' }));
    expect(await screen.findByText('Left.')).toBeTruthy();
    await card("Join a teammate's Quorvel");
    expect(fake.calls.filter((c) => c.cmd === 'leave_quorvel')).toHaveLength(1);
  });

  it('a disabled host shows the join card and neither grants nor devices; Start with an empty port sends 8443', async () => {
    let enabled = false;
    const fake = open(
      hostCore({}, {
        quorvel_status: () => status({ enabled, running: enabled, port: 9443, advertiseHost: '', certFingerprint: '' }),
        set_quorvel_config: (args) => ((enabled = args.enabled as boolean), status()),
      }),
      'Server',
    );
    await card("Join a teammate's Quorvel");
    expect(cardTitles()).toEqual(['Serve this fleet to your team', 'Share a team file', 'Import an offline team snapshot', "Join a teammate's Quorvel"]);
    const host = await card('Serve this fleet to your team');
    expect(host.textContent).not.toContain('Certificate fingerprint');
    expect(host.textContent).toContain('Off');
    fireEvent.change(within(host).getByLabelText('Port'), { target: { value: '' } });
    fireEvent.change(within(host).getByLabelText('Address teammates connect to'), { target: { value: ' team.lan ' } });
    fireEvent.click(within(host).getByRole('button', { name: 'Start' }));
    expect(await screen.findByText('Team server is listening.')).toBeTruthy();
    expect(fake.calls.find((c) => c.cmd === 'set_quorvel_config')!.args).toEqual({ enabled: true, port: 8443, advertiseHost: ' team.lan ' });
    await card('Who can reach what');
    await card('Enrolled devices');
    // what was typed stays across the reload
    expect((within(await card('Serve this fleet to your team')).getByLabelText('Port') as HTMLInputElement).value).toBe('');
  });

  it('a refused start is the core sentence', async () => {
    open(hostCore({ enabled: false, running: false }, { set_quorvel_config: () => { throw 'Port 80 needs privileges Morvane does not run with. Pick a port above 1024 and forward 80 to it on your router.'; } }), 'Server');
    const host = await card('Serve this fleet to your team');
    fireEvent.change(within(host).getByLabelText('Port'), { target: { value: '8a0' } });
    expect((within(host).getByLabelText('Port') as HTMLInputElement).value).toBe('80');
    fireEvent.click(within(host).getByRole('button', { name: 'Start' }));
    expect((await screen.findByRole('alert')).textContent).toContain('Port 80 needs privileges Morvane does not run with');
  });

  it('an issued invitation shows its four lines and copies them', async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    open(hostCore({ access: [{ userId: 'user-2', serverIds: ['srv-1'], level: 'read', features: [] }] }, { issue_invite: () => ({ code: 'ABCD-EFGH-JKMN', expiresAt: '2026-12-20T10:00:00Z', host: 'team.lan', port: 9443, fingerprint: FP }) }), 'Server');
    const host = await card('Serve this fleet to your team');
    expect(host.textContent).toContain(`${FP.slice(0, 32)}…`);
    expect(host.textContent).toContain('Listening');
    fireEvent.click(within(await grantRow('Dana Scully')).getByRole('button', { name: 'Invite' }));
    const dialog = await screen.findByRole('dialog', { name: 'Invite a teammate' });
    const lines = `Address:     team.lan\nPort:        9443\nInvite code: ABCD-EFGH-JKMN\nFingerprint: ${FP}`;
    expect(dialog.querySelector('pre')!.textContent).toBe(lines);
    expect(dialog.querySelector('strong')!.textContent).toBe('once');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Copy all four' }));
    expect(await screen.findByText('Copied.')).toBeTruthy();
    expect(writeText).toHaveBeenCalledWith(lines);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Done' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('the join dialog: pasted lines fill the fields, the fingerprint up to its first non-hex letter; it enrols, then syncs', async () => {
    let joined = false;
    const fake = open(
      {
        ...hostCore({ enabled: false, running: false }),
        member_status: () => (joined ? { host: 'team.lan', port: 9443, username: 'dana' } : { host: '' }),
        enroll_member: () => ((joined = true), { host: 'team.lan' }),
        sync_member: () => ({ host: 'team.lan' }),
      },
      'Server',
    );
    fireEvent.click(within(await card("Join a teammate's Quorvel")).getByRole('button', { name: 'Join' }));
    const dialog = screen.getByRole('dialog', { name: 'Join a Quorvel' });
    const value = (label: string) => (within(dialog).getByLabelText(label) as HTMLInputElement).value;
    expect(value('Port')).toBe('8443');
    fireEvent.change(within(dialog).getByLabelText('Paste everything they sent you'), { target: { value: 'Address:     team.lan \nPort:        9443\nInvite code: ABCD-EFGH-JKMN\nFingerprint: 0a1b2cXYZ' } });
    expect([value('Address'), value('Port'), value('Invite code'), value('Certificate fingerprint')]).toEqual(['team.lan', '9443', 'ABCD-EFGH-JKMN', '0a1b2c']);
    const join = within(dialog).getByRole('button', { name: 'Join this Quorvel' }) as HTMLButtonElement;
    fireEvent.change(within(dialog).getByLabelText('Username'), { target: { value: ' dana ' } });
    expect(join.disabled).toBe(true);
    fireEvent.change(within(dialog).getByLabelText('Password'), { target: { value: ' pw ' } });
    fireEvent.click(join);
    expect(await screen.findByText('Joined. Syncing…')).toBeTruthy();
    expect(fake.calls.filter((c) => c.cmd === 'enroll_member' || c.cmd === 'sync_member').map((c) => [c.cmd, c.args])).toEqual([
      ['enroll_member', { host: 'team.lan', port: 9443, fingerprint: '0a1b2c', code: 'ABCD-EFGH-JKMN', username: 'dana', password: ' pw ' }],
      ['sync_member', {}],
    ]);
    await card('Connected to a Quorvel');
    // a member installation shows no host badges, also right after it joined
    await waitFor(() => expect(badges()).toEqual([null, null, null, null]));
  });

  it('a failed first sync stays in the join dialog in red', async () => {
    open({ ...hostCore({ enabled: false }), enroll_member: () => ({ host: 'team.lan' }), sync_member: () => { throw 'Quorvel refused the sync: device revoked'; } }, 'Server');
    fireEvent.click(within(await card("Join a teammate's Quorvel")).getByRole('button', { name: 'Join' }));
    const dialog = screen.getByRole('dialog', { name: 'Join a Quorvel' });
    fireEvent.change(within(dialog).getByLabelText('Paste everything they sent you'), { target: { value: 'Address: h\nInvite code: C\nFingerprint: ab' } });
    fireEvent.change(within(dialog).getByLabelText('Username'), { target: { value: 'dana' } });
    fireEvent.change(within(dialog).getByLabelText('Password'), { target: { value: 'pw' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Join this Quorvel' }));
    expect((await within(dialog).findByRole('alert')).textContent).toBe('Quorvel refused the sync: device revoked');
  });

  it('the team file export needs a member and 12 characters, then asks where to save', async () => {
    const fake = open(hostCore({}, { export_team_file: () => ({ path: '/tmp/t.mvteam', servers: 1, expiresAt: '2026-12-30T10:00:00Z' }) }), 'Server');
    const share = await card('Share a team file');
    expect([...within(share).getAllByRole('option')].map((o) => o.textContent)).toEqual(['Choose a member…', 'Dana Scully', 'sam']);
    const button = within(share).getByRole('button', { name: 'Export encrypted file' }) as HTMLButtonElement;
    const passphrase = within(share).getByPlaceholderText('Passphrase (12+ characters)') as HTMLInputElement;
    expect(passphrase.type).toBe('password');
    fireEvent.change(passphrase, { target: { value: '12345678901' } });
    fireEvent.change(within(share).getByLabelText('Member'), { target: { value: 'user-3' } });
    expect(button.disabled).toBe(true);
    fireEvent.change(passphrase, { target: { value: '123456789012' } });
    expect(button.disabled).toBe(false);
    fireEvent.click(button);
    const where = await screen.findByRole('dialog', { name: 'Save encrypted team snapshot' });
    expect((within(where).getByLabelText('File path') as HTMLInputElement).value).toBe('morvane-team.mvteam');
    fireEvent.change(within(where).getByLabelText('File path'), { target: { value: '/tmp/t.mvteam' } });
    fireEvent.click(within(where).getByRole('button', { name: 'Save' }));
    expect(await screen.findByText(`Encrypted snapshot saved; expires ${new Date('2026-12-30T10:00:00Z').toLocaleDateString()}.`)).toBeTruthy();
    expect(fake.calls.find((c) => c.cmd === 'export_team_file')!.args).toEqual({ userId: 'user-3', path: '/tmp/t.mvteam', passphrase: '123456789012' });
    expect(passphrase.value).toBe('');
  });

  it('the import asks for a file, reloads and says what came in; a refusal is the core sentence', async () => {
    let attempt = 0;
    open(hostCore({}, { import_team_file: () => { if (attempt++ === 0) throw 'wrong passphrase or damaged team file'; return { host: 'offline', offlineFile: true, snapshotVersion: '', snapshotExpiresAt: '' }; } }), 'Server');
    const imp = await card('Import an offline team snapshot');
    const button = within(imp).getByRole('button', { name: 'Choose file and import' }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    const choose = async () => {
      fireEvent.change(within(imp).getByPlaceholderText('Team file passphrase'), { target: { value: 'pass phrase' } });
      fireEvent.click(button);
      const where = await screen.findByRole('dialog', { name: 'Open encrypted team snapshot' });
      fireEvent.change(within(where).getByLabelText('File path'), { target: { value: '/tmp/t.mvteam' } });
      fireEvent.click(within(where).getByRole('button', { name: 'Open' }));
    };
    await choose();
    expect((await screen.findByRole('alert')).textContent).toBe('wrong passphrase or damaged team file');
    await choose();
    expect(await screen.findByText('Imported team data; expires in 14 days.')).toBeTruthy();
  });

  it('the devices table: names, owners, last contact; revoke, allow and remove', async () => {
    let devices = [
      { id: 'dev-1', userId: 'user-2', name: '<b>dana-laptop</b>', enrolledAt: '', lastSeenAt: '2026-12-16T09:00:00Z', revoked: false },
      { id: 'dev-2', userId: 'user-9', name: 'old-box', enrolledAt: '', lastSeenAt: null, revoked: true },
    ];
    const fake = open(
      hostCore({}, {
        quorvel_status: () => status({ devices }),
        revoke_device: () => null,
        remove_device: ({ deviceId }) => ((devices = devices.filter((d) => d.id !== deviceId)), null),
      }),
      'Server',
    );
    const table = await card('Enrolled devices');
    const rows = within(table).getAllByRole('row').slice(1).map((r) => [...r.querySelectorAll('td')].slice(0, 3).map((td) => td.textContent));
    expect(rows).toEqual([
      // a host's names are text, never markup
      ['<b>dana-laptop</b>', 'dana', new Date('2026-12-16T09:00:00Z').toLocaleString()],
      ['old-boxrevoked', '(deleted user)', 'never'],
    ]);
    fireEvent.click(within(table).getByRole('button', { name: 'Revoke' }));
    await waitFor(() => expect(fake.calls.filter((c) => c.cmd === 'revoke_device')).toHaveLength(1));
    // One action at a time: the second waits until the first has finished.
    await waitFor(() => expect((within(table).getByRole('button', { name: 'Revoke' }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(within(table).getByRole('button', { name: 'Allow' }));
    await waitFor(() => expect(fake.calls.filter((c) => c.cmd === 'revoke_device').map((c) => c.args)).toEqual([{ deviceId: 'dev-1', revoked: true }, { deviceId: 'dev-2', revoked: false }]));
    await waitFor(() => expect((within(table).getAllByRole('button', { name: 'Remove' })[1] as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(within(table).getAllByRole('button', { name: 'Remove' })[1]);
    const ask = screen.getByRole('dialog', { name: 'Remove this device?' });
    expect(ask.textContent).toContain('It stops working immediately. The teammate needs a new invite to come back.');
    fireEvent.click(within(ask).getByRole('button', { name: 'Remove' }));
    expect(await screen.findByText('Device removed.')).toBeTruthy();
    await waitFor(() => expect(within(table).getAllByRole('row')).toHaveLength(2));
  });

  it('without devices, says how to get one', async () => {
    open(hostCore(), 'Server');
    const devices = await card('Enrolled devices');
    expect(devices.textContent).toContain('Nobody has joined yet');
    expect(devices.textContent).toContain('Grant a teammate some servers, then send them an invite.');
  });

  describe('overview', () => {
    const ago = (s: number) => new Date(Date.now() - s * 1000).toISOString();
    const overviewCore = (extra: Record<string, FakeHandler> = {}) =>
      hostCore(
        {
          devices: [
            { id: 'dev-1', userId: 'user-2', name: 'dana-laptop', lastSeenAt: ago(299), revoked: false },
            { id: 'dev-2', userId: 'user-3', name: 'sam-desk', lastSeenAt: ago(301), revoked: false },
            { id: 'dev-3', userId: 'user-3', name: 'sam-old', lastSeenAt: ago(1), revoked: true },
          ],
          invites: [{ code: 'X', userId: 'user-3', expiresAt: ago(-3600), usedAt: null }],
          access: [{ userId: 'user-2', serverIds: ['srv-1'], level: 'write', features: [] }],
        },
        {
          auth_state: () => ({ hasUsers: true, currentUser: admin }),
          list_log_events: () => ({
            events: [
              { id: 'e1', ts: ago(30), category: 'team', severity: 'error', title: 'Terminal opened', body: '<img src=x onerror=alert(1)>', meta: { user: 'user-2', device: 'dana-laptop', memberTs: ago(120) } },
              { id: 'e2', ts: ago(10), category: 'team', severity: 'info', title: 'Files listed', body: '', meta: { user: 'user-gone' } },
              { id: 'e3', ts: ago(5), category: 'server', severity: 'info', title: 'Server added', body: '', meta: null },
            ],
            total: 3,
            retentionMonths: 6,
          }),
          ...extra,
        },
      );

    it('shows the host, who is online (299 s yes, 301 s no, the signed-in account always) and the members’ activity', async () => {
      // The clock stands still, so a slow render cannot carry 299 s past the bound.
      vi.useFakeTimers({ toFake: ['Date'] });
      const fake = open(overviewCore(), null);
      const host = await card('SSH server');
      expect(host.textContent).toContain('Listening. Colleagues can reach the servers you granted them.');
      const figures = [...host.querySelectorAll('.team-figure')].map((f) => f.textContent);
      expect(figures).toEqual(['StatusListening', 'Addressteam.lan:9443', 'On right now2', 'Enrolled devices2', 'Members3', 'Invites waiting1']);
      expect(host.textContent).toContain(`fingerprint ${FP}`);
      await waitFor(() => expect(badges()).toEqual(['2 devices', '3', 'Running', null]));

      const people = await card('Who is on the team');
      const dots = [...people.querySelectorAll('.team-dot')].map((d) => [d.classList.contains('on'), d.getAttribute('title')]);
      expect(dots).toEqual([
        [true, 'Signed in on this machine'],
        [true, 'Active now'],
        [false, 'Not connected'],
      ]);
      expect(people.textContent).toContain('Member · read + write · 1 of 2 servers · 1 device');
      expect(people.textContent).toContain('Terminal opened');

      const activity = await card('Activity');
      const rows = within(activity).getAllByRole('row').slice(1).map((r) => [...r.querySelectorAll('td')].slice(1).map((td) => td.textContent));
      expect(rows).toEqual([
        ['user-gone', 'Files listed'],
        ['Dana Scullydana-laptop', 'errorTerminal opened<img src=x onerror=alert(1)>'],
      ]);
      expect(activity.querySelector('img')).toBeNull();
      expect(fake.calls.find((c) => c.cmd === 'list_log_events')!.args).toEqual({ filter: { limit: 200 } });

      fireEvent.click(within(host).getByRole('button', { name: 'Server settings' }));
      await card('Serve this fleet to your team');
    });

    it('a failed load says so above the cards', async () => {
      open(overviewCore({ auth_state: () => { throw 'sign in to continue'; } }), null);
      expect(screen.getByText('Loading…')).toBeTruthy();
      expect((await screen.findByText('sign in to continue')).closest('[role="alert"]')).toBeTruthy();
      expect(screen.queryByText('SSH server')).toBeNull();
    });

    it('without member events, says what will appear', async () => {
      open(overviewCore({ list_log_events: () => ({ events: [], total: 0, retentionMonths: 6 }), list_users: () => [] }), null);
      const activity = await card('Activity');
      expect(activity.textContent).toContain('Nothing from a member yet. Their activity appears here after their first sync.');
      expect(activity.textContent).toContain('Once a colleague enrols and uses the servers you granted them, every action lands here.');
      expect((await card('Who is on the team')).textContent).toContain('No members yet.');
    });
  });
});
