// The Team page: the team host at a glance on Overview, local accounts on
// Members, the host's settings (or this installation's membership) on Server,
// and support grants on Technical Support.
import { useState } from 'react';
import { useConfirm } from '../../components/Confirm';
import { localDate, roleLabel } from '../../components/format';
import { IconUser } from '../../components/icons';
import { Modal } from '../../components/Modal';
import { useToast } from '../../components/Toasts';
import { EmptyState, Notice } from '../../components/ui';
import { TabPanel, WorkspaceTabs } from '../../components/WorkspaceTabs';
import { useAction } from '../../components/useAction';
import { Table } from '../../components/Table';
import { useCoreQuery } from '../../lib/query';
import { errorText } from '../../lib/errors';
import { invoke } from '../../lib/ipc';
import type { AddUserInput, User } from '../../generated/commands';
import { useListing, useListingReader } from '../../lib/listings';
import type { PageProps } from '../../shell/pageProps';
import { checkNewUser, userCountText } from './logic';
import { OverviewTab } from './OverviewTab';
import { activeDevices } from './overview';
import { MembershipCards, ServerTab } from './ServerTab';
import { SupportTab } from './SupportTab';
import './team.css';

export const BADGE_POLL_MS = 15_000;

interface Badges {
  members: number;
  running: boolean;
  devices: number;
}

/**
 * The tab badges of a host; a member installation shows none (also right after
 * it joined), and any failure clears them. Besides the poll, a change made
 * through any command (a start, a removed device) refreshes them at once.
 */
function useBadges(): Badges | null {
  const read = useListingReader();
  const query = useCoreQuery<Badges | null>(
    ['team-badges'],
    async () => {
      try {
        const member = await read('member_status');
        if (member.host) return null;
        const [status, users] = await Promise.all([read('quorvel_status'), read('list_users')]);
        return status ? { members: users.length, running: status.running, devices: activeDevices(status) } : null;
      } catch {
        return null;
      }
    },
    // Besides the poll, a change to what they count refreshes them at once.
    { refreshMs: BADGE_POLL_MS, reads: ['member_status', 'quorvel_status', 'list_users'] },
  );
  return query.data;
}

export default function Team({ isAdmin }: Pick<PageProps, 'isAdmin'>) {
  return isAdmin ? <HostTeam /> : <MemberTeam />;
}

/** What the owner of a membership sees: the membership and the team file import, nothing of the host side. */
function MemberTeam() {
  return (
    <div className="page">
      <header className="page-head">
        <h1>SSH Server &amp; Teams</h1>
        <p className="page-sub">This installation is a member of a team. Its team servers come from the team server and stay current while you sync.</p>
      </header>
      <MembershipCards />
    </div>
  );
}

function HostTeam() {
  const [tab, setTab] = useState('overview');
  const badges = useBadges();
  return (
    <div className="page">
      <header className="page-head">
        <h1>SSH Server &amp; Teams</h1>
        <p className="page-sub">This machine is the server. Who is on it, what they are reaching, and everything they have done — held here, never in a cloud.</p>
      </header>
      <WorkspaceTabs
        label="SSH Server & Teams"
        idPrefix="team"
        active={tab}
        onChange={setTab}
        tabs={[
          { id: 'overview', label: 'Overview', info: 'Current team activity and local server connections.', badge: badges ? `${badges.devices} devices` : undefined },
          { id: 'members', label: 'Members', info: 'Local accounts, roles and server permissions.', badge: badges ? badges.members : undefined },
          {
            id: 'server',
            label: 'Server',
            info: 'Team listener, device enrollment and network access.',
            badge: badges ? (badges.running ? 'Running' : 'Stopped') : undefined,
            tone: badges?.running ? 'ok' : undefined,
          },
          { id: 'support', label: 'Technical Support', info: 'Time-limited support grants and direct support sessions.' },
        ]}
      />
      {/* Each tab reads its data when it is opened, and its polls stop when it closes. */}
      <TabPanel id="overview" idPrefix="team" active={tab === 'overview'} label="Overview">
        {tab === 'overview' ? <OverviewTab onOpenServer={() => setTab('server')} /> : null}
      </TabPanel>
      <TabPanel id="members" idPrefix="team" active={tab === 'members'} label="Members">
        {tab === 'members' ? <MembersTab /> : null}
      </TabPanel>
      <TabPanel id="server" idPrefix="team" active={tab === 'server'} label="Server">
        {tab === 'server' ? <ServerTab /> : null}
      </TabPanel>
      <TabPanel id="support" idPrefix="team" active={tab === 'support'} label="Technical Support">
        {tab === 'support' ? <SupportTab /> : null}
      </TabPanel>
    </div>
  );
}


// ---- Members ---------------------------------------------------------------

function MembersTab() {
  const toast = useToast();
  const confirm = useConfirm();
  const listed = useListing('list_users');
  const { data: users, error } = listed;
  const [adding, setAdding] = useState(false);
  const removal = useAction<string>();
  const removing = removal.running;

  const remove = async (user: User) => {
    if (removing) return;
    if (!(await confirm({ title: 'Are you sure?', message: `Remove user "${user.username}"?`, confirmLabel: 'Confirm', cancelLabel: 'Cancel', danger: true }))) return;
    await removal.runFor(user.id, async () => {
      await invoke('remove_user', { id: user.id });
      toast.push(`Removed ${user.username}.`, 'ok');
      await listed.reload();
    });
  };

  const addButton = (
    <button type="button" className="btn btn-primary" onClick={() => setAdding(true)}>
      Add user
    </button>
  );

  return (
    <>
      {error !== null ? <Notice tone="bad">{error}</Notice> : null}
      <div className="team-head">
        <span>{users === null ? 'Loading…' : userCountText(users.length)}</span>
        {addButton}
      </div>
      {users !== null && users.length === 0 ? <EmptyState title="No users yet" hint="Add the first user — they become admin automatically." action={addButton} /> : null}
      {users !== null && users.length > 0 ? (
        <Table
          label="Users"
          rows={users}
          rowKey={(u) => u.id}
          // One Tab stop for the users: arrows between them, Right to a row's Remove.
          grid={USER_GRID}
          columns={[
            {
              head: 'Username',
              cell: (u) => (
                <span className="team-user">
                  <IconUser />
                  {u.username}
                </span>
              ),
            },
            { head: 'Role', cell: (u) => <span className={`pill${u.role === 'admin' ? ' hi' : ''}`}>{roleLabel(u.role)}</span> },
            { head: 'Added', cell: (u) => localDate(u.addedAt) },
            {
              label: 'Actions',
              className: 'team-row-actions',
              cell: (u) => (
                <button type="button" className="btn btn-small" disabled={removing === u.id} onClick={() => remove(u)}>
                  {removing === u.id ? 'Removing…' : 'Remove'}
                </button>
              ),
            },
          ]}
        />
      ) : null}
      {adding ? (
        <AddUserDialog
          firstUser={users !== null && users.length === 0}
          onClose={() => setAdding(false)}
          onAdded={(user) => {
            setAdding(false);
            toast.push(`Added ${user.username} (${roleLabel(user.role)}).`, 'ok');
            void listed.reload();
          }}
        />
      ) : null}
    </>
  );
}

const USER_GRID = {};

function AddUserDialog({ firstUser, onClose, onAdded }: { firstUser: boolean; onClose: () => void; onAdded: (user: User) => void }) {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [role, setRole] = useState<NonNullable<AddUserInput['role']>>('member');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const add = async () => {
    if (busy) return;
    const refused = checkNewUser(username, password);
    if (refused) {
      setError(refused);
      return;
    }
    setError(null);
    setBusy(true);
    try {
      const user = await invoke('add_user', { input: { username: username.trim(), password, role } });
      onAdded(user);
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
    }
  };

  return (
    <Modal
      title="Add user"
      onClose={() => !busy && onClose()}
      footer={
        <>
          <button type="button" className="btn" disabled={busy} onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="btn btn-primary" disabled={busy} onClick={add}>
            {busy ? 'Adding…' : 'Add user'}
          </button>
        </>
      }
    >
      <form
        className="form"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          add();
        }}
      >
        {error !== null ? <Notice tone="bad">{error}</Notice> : null}
        {firstUser ? (
          <Notice tone="info">
            This is the first user — it becomes <strong>admin</strong> automatically, regardless of the role picked below.
          </Notice>
        ) : null}
        <label className="field">
          <span className="field-label">Username</span>
          <input autoFocus autoCapitalize="none" autoComplete="off" placeholder="jamie" value={username} onChange={(e) => setUsername(e.target.value)} />
        </label>
        <label className="field">
          <span className="field-label">Password</span>
          <input type="password" autoComplete="new-password" placeholder="stored in the OS keychain" value={password} onChange={(e) => setPassword(e.target.value)} />
        </label>
        <label className="field">
          <span className="field-label">Role</span>
          <select value={role} onChange={(e) => setRole(e.target.value as typeof role)}>
            <option value="member">Member</option>
            <option value="admin">Admin</option>
          </select>
        </label>
        {/* Enter in a field adds, like the button. */}
        <button type="submit" hidden />
      </form>
    </Modal>
  );
}
