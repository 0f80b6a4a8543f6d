// The Team page: local accounts on the Members tab, and on the Server tab who
// may reach which servers. The team host's own cards join the Server tab with
// the team network.
import { useState } from 'react';
import { useConfirm } from '../../components/Confirm';
import { localDate, roleLabel } from '../../components/format';
import { IconShield, IconUser } from '../../components/icons';
import { Modal } from '../../components/Modal';
import { useToast } from '../../components/Toasts';
import { Card, EmptyState, Notice } from '../../components/ui';
import { TabPanel, WorkspaceTabs } from '../../components/WorkspaceTabs';
import { useQuery, useRequests } from '../../lib/data';
import { SupportTab } from './SupportTab';
import { errorText } from '../../lib/errors';
import { invoke } from '../../lib/ipc';
import { asList, asMemberStatus, asQuorvelStatus, type User, type UserAccess } from '../../lib/records';
import {
  checkNewUser,
  displayName,
  FEATURES,
  featureNote,
  featuresForLevel,
  featuresText,
  grantOf,
  isWriteOnly,
  levelLabel,
  serversText,
  teammates,
  toggled,
  userCountText,
  type MemberStatus,
  type QuorvelStatus,
  type ServerRow,
} from './logic';

export default function Team() {
  const [tab, setTab] = useState('members');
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
          { id: 'members', label: 'Members', info: 'Local accounts, roles and server permissions.' },
          { id: 'server', label: 'Server', info: 'Team listener, device enrollment and network access.' },
          { id: 'support', label: 'Technical Support', info: 'Time-limited support grants and direct support sessions.' },
        ]}
      />
      {/* Each tab reads its data when it is opened. */}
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
  const { alive } = useRequests();
  const listed = useQuery(async () => asList<User>(await invoke('list_users')), []);
  const { data: users, error } = listed;
  const [adding, setAdding] = useState(false);
  const [removing, setRemoving] = useState<string | null>(null);

  const remove = async (user: User) => {
    if (removing) return;
    if (!(await confirm({ title: 'Are you sure?', message: `Remove user "${user.username}"?`, confirmLabel: 'Confirm', cancelLabel: 'Cancel', danger: true }))) return;
    setRemoving(user.id);
    try {
      await invoke('remove_user', { id: user.id });
      toast.push(`Removed ${user.username}.`, 'ok');
      await listed.reload();
    } catch (err) {
      toast.push(errorText(err), 'bad');
    } finally {
      if (alive()) setRemoving(null);
    }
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
        <table className="table">
          <thead>
            <tr>
              <th>Username</th>
              <th>Role</th>
              <th>Added</th>
              <th aria-label="Actions" />
            </tr>
          </thead>
          <tbody>
            {users.map((u) => (
              <tr key={u.id}>
                <td>
                  <span className="team-user">
                    <IconUser />
                    {u.username}
                  </span>
                </td>
                <td>
                  <span className={`pill${u.role === 'admin' ? ' hi' : ''}`}>{roleLabel(u.role)}</span>
                </td>
                <td>{localDate(u.addedAt)}</td>
                <td className="team-row-actions">
                  <button type="button" className="btn btn-small" disabled={removing === u.id} onClick={() => remove(u)}>
                    {removing === u.id ? 'Removing…' : 'Remove'}
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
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

function AddUserDialog({ firstUser, onClose, onAdded }: { firstUser: boolean; onClose: () => void; onAdded: (user: User) => void }) {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [role, setRole] = useState('member');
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
      const user = await invoke<User>('add_user', { input: { username: username.trim(), password, role } });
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
          <select value={role} onChange={(e) => setRole(e.target.value)}>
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

// ---- Server ----------------------------------------------------------------

interface ServerData {
  member: MemberStatus;
  servers: ServerRow[];
  status: QuorvelStatus | null;
  users: User[];
}

/** A member installation has no grants of its own, so only a host asks for them. */
async function loadServerData(): Promise<ServerData> {
  const [member, servers] = await Promise.all([invoke('member_status').then(asMemberStatus), invoke('list_servers').then((list) => asList<ServerRow>(list))]);
  if (member.host) return { member, servers, status: null, users: [] };
  const [status, users] = await Promise.all([invoke('quorvel_status').then(asQuorvelStatus), invoke('list_users').then((list) => asList<User>(list))]);
  return { member, servers, status, users };
}

function ServerTab() {
  const toast = useToast();
  const { alive } = useRequests();
  const team = useQuery(loadServerData, []);
  const { data, error } = team;
  const [granting, setGranting] = useState<User | null>(null);
  const [inviting, setInviting] = useState<string | null>(null);

  const invite = async (user: User) => {
    if (inviting) return;
    setInviting(user.id);
    try {
      await invoke('issue_invite', { userId: user.id });
      await team.reload();
    } catch (err) {
      toast.push(errorText(err), 'bad');
    } finally {
      if (alive()) setInviting(null);
    }
  };

  if (error !== null)
    return (
      <Card title="Team server unavailable">
        <Notice tone="bad">{error}</Notice>
      </Card>
    );
  if (data === null)
    return (
      <Card title="Team server">
        <div className="loading">Loading…</div>
      </Card>
    );

  const hostEnabled = !data.member.host && data.status?.enabled === true;
  if (!hostEnabled) return <EmptyState title="Nothing to show yet" hint="This section is not part of this build yet." />;

  const access = data.status?.access ?? [];
  const people = teammates(data.users);
  return (
    <>
      <Card title="Who can reach what" subtitle="A teammate sees the servers you grant and nothing else.">
        {people.length === 0 ? (
          <EmptyState title="No teammates yet" hint="Add a user under Members first, then grant them servers here." />
        ) : (
          <table className="table">
            <thead>
              <tr>
                <th>User</th>
                <th>Servers</th>
                <th>Can</th>
                <th aria-label="Actions" />
              </tr>
            </thead>
            <tbody>
              {people.map((u) => {
                const grant = grantOf(access, u.id);
                const hasServers = (grant?.serverIds?.length ?? 0) > 0;
                return (
                  <tr key={u.id}>
                    <td>{displayName(u)}</td>
                    <td>{serversText(grant, data.servers.length)}</td>
                    <td>
                      <span className={`pill${grant?.level === 'write' ? ' hi' : ''}`}>{levelLabel(grant?.level)}</span>
                      <div className="team-can-features">{featuresText(grant)}</div>
                    </td>
                    <td className="team-row-actions">
                      <button type="button" className="btn btn-small" onClick={() => setGranting(u)}>
                        Grant
                      </button>
                      <button type="button" className="btn btn-small" disabled={!hasServers || inviting === u.id} onClick={() => invite(u)}>
                        Invite
                      </button>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        )}
      </Card>
      {granting ? (
        <GrantDialog
          user={granting}
          grant={grantOf(access, granting.id)}
          servers={data.servers}
          onClose={() => setGranting(null)}
          onSaved={() => {
            setGranting(null);
            toast.push('Access updated.', 'ok');
            void team.reload();
          }}
        />
      ) : null}
    </>
  );
}

function GrantDialog({ user, grant, servers, onClose, onSaved }: { user: User; grant: UserAccess | undefined; servers: ServerRow[]; onClose: () => void; onSaved: () => void }) {
  const [level, setLevel] = useState(grant?.level === 'write' ? 'write' : 'read');
  const [features, setFeatures] = useState<string[]>(grant?.features ?? []);
  const [serverIds, setServerIds] = useState<string[]>(grant?.serverIds ?? []);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);

  const chooseLevel = (next: string) => {
    setLevel(next);
    setFeatures((f) => featuresForLevel(f, next));
  };

  const save = async () => {
    if (saving) return;
    setSaving(true);
    setError(null);
    try {
      await invoke('set_user_access', { userId: user.id, serverIds, level, features });
      onSaved();
    } catch (err) {
      setError(errorText(err));
      setSaving(false);
    }
  };

  return (
    <Modal
      wide
      title={`What ${displayName(user)} can reach`}
      onClose={() => !saving && onClose()}
      footer={
        <>
          <button type="button" className="btn" disabled={saving} onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="btn btn-primary" disabled={saving} onClick={save}>
            {saving ? 'Saving…' : 'Save'}
          </button>
        </>
      }
    >
      <div className="form">
        <div className="field">
          <span className="field-label">Level</span>
          <div className="grant-levels" role="group" aria-label="Level">
            {[
              ['read', 'Read only'],
              ['write', 'Read + write'],
            ].map(([value, label]) => (
              <button key={value} type="button" className={`btn btn-small${level === value ? ' btn-primary' : ''}`} aria-pressed={level === value} onClick={() => chooseLevel(value)}>
                {label}
              </button>
            ))}
          </div>
        </div>
        <div className="field">
          <span className="field-label">Features</span>
          <div className="grant-features" role="group" aria-label="Features">
            {FEATURES.map((f) => {
              const disabled = level === 'read' && isWriteOnly(f.key);
              const note = featureNote(f.key, level);
              return (
                <label key={f.key} className="check">
                  <input type="checkbox" disabled={disabled} checked={features.includes(f.key)} onChange={(e) => setFeatures((list) => toggled(list, f.key, e.target.checked))} />
                  <span>
                    {f.label}
                    {note ? <span className="grant-feature-note">{note}</span> : null}
                  </span>
                </label>
              );
            })}
          </div>
        </div>
        <p className="grant-note">
          A new member has no feature access until you choose it. Read access never receives server credentials. Files can be proxied read-only by the Quorvel; patch scans need write access because
          they use the host's connection credentials.
        </p>
        <div className="field">
          <span className="field-label">{`Servers (${serverIds.length} selected)`}</span>
          {servers.length === 0 ? (
            <p className="grant-note">No servers on this installation yet.</p>
          ) : (
            <div className="grant-servers" role="group" aria-label="Servers">
              {servers.map((s) => (
                <label key={s.id} className="check">
                  <input type="checkbox" checked={serverIds.includes(s.id)} onChange={(e) => setServerIds((list) => toggled(list, s.id, e.target.checked))} />
                  <span>
                    {s.name} <span className="mono small">{s.host}</span>
                  </span>
                </label>
              ))}
            </div>
          )}
          {error !== null ? (
            <p className="grant-error" role="alert">
              {error}
            </p>
          ) : null}
        </div>
        <p className="grant-note grant-note-shield">
          <IconShield />
          <span>
            Credentials are sent only to write members with terminal, file transfer, remote command, or patch access. A recipient can use a credential outside Morvane. Read-only Files access uses the
            Quorvel's connection and allows no upload.
          </span>
        </p>
      </div>
    </Modal>
  );
}
