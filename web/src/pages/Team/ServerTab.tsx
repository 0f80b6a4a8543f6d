// The Server tab: on a host, its listener settings, the team files, who may
// reach what, invitations and enrolled devices; on a member installation, the
// membership and the team file import. Everything a host or a team file
// supplies (names, titles, addresses) is rendered as text, never as markup.
import { useState } from 'react';
import { useConfirm } from '../../components/Confirm';
import { localDate } from '../../components/format';
import { IconShield, IconTrash } from '../../components/icons';
import { JoinFields } from '../../components/JoinFields';
import { Modal } from '../../components/Modal';
import { usePathPicker } from '../../components/PathPicker';
import { SecretField } from '../../components/SecretField';
import { useToast } from '../../components/Toasts';
import { useAction } from '../../components/useAction';
import { Card, EmptyState, Notice } from '../../components/ui';
import { Table } from '../../components/Table';
import { useQuery, useRequests } from '../../lib/data';
import { errorText } from '../../lib/errors';
import { EMPTY_JOIN, inviteLines, joinArgs, joinReady, teamPort } from '../../lib/invitation';
import { invoke } from '../../lib/ipc';
import { asIssuedInvite, asList, asMemberStatus, asQuorvelStatus, type IssuedInvite, type TeamFileExport, type User, type UserAccess } from '../../lib/records';
import {
  displayName,
  FEATURES,
  featureNote,
  featuresForLevel,
  isFeature,
  featuresText,
  grantOf,
  hostStateLabel,
  importedText,
  isWriteOnly,
  levelLabel,
  membershipHint,
  membershipLabel,
  passphraseLongEnough,
  serversText,
  teammates,
  toggled,
  type Feature,
  type MemberStatus,
  type QuorvelStatus,
  type ServerRow,
} from './logic';
import { fullTime } from './overview';

const TEAM_FILTER = [{ name: 'Morvane team', extensions: ['mvteam'] }];
const ADDRESS_EXAMPLE = 'team.example.lan';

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

/** The member side alone, for a member account: it never asks for anything of the host side. */
async function loadMembership(): Promise<{ member: MemberStatus; servers: ServerRow[] }> {
  const [member, servers] = await Promise.all([invoke('member_status').then(asMemberStatus), invoke('list_servers').then((list) => asList<ServerRow>(list))]);
  return { member, servers };
}

/** The card the Team page shows while its data loads, or when it failed to. */
function LoadingOrFailed({ error }: { error: string | null }) {
  return error !== null ? (
    <Card title="Team server unavailable">
      <Notice tone="bad">{error}</Notice>
    </Card>
  ) : (
    <Card title="Team server">
      <div className="loading">Loading…</div>
    </Card>
  );
}

export function MembershipCards() {
  const team = useQuery(loadMembership, []);
  const { data, error } = team;
  const reload = () => void team.reload();
  if (error !== null || data === null) return <LoadingOrFailed error={error} />;
  return (
    <div className="team-cards">
      {data.member.host ? <MemberCard member={data.member} servers={data.servers.length} onChanged={reload} /> : null}
      <ImportCard onImported={reload} />
    </div>
  );
}

export function ServerTab() {
  const team = useQuery(loadServerData, []);
  const { data, error } = team;
  const reload = () => void team.reload();

  if (error !== null || data === null) return <LoadingOrFailed error={error} />;

  if (data.member.host)
    return (
      <div className="team-cards">
        <MemberCard member={data.member} servers={data.servers.length} onChanged={reload} />
        <ImportCard onImported={reload} />
      </div>
    );

  const status = data.status ?? asQuorvelStatus({})!;
  return (
    <div className="team-cards">
      <HostCard status={status} onChanged={reload} />
      <ExportCard users={data.users} />
      <ImportCard onImported={reload} />
      {status.enabled ? (
        <>
          <GrantCard users={data.users} access={status.access} servers={data.servers} onChanged={reload} />
          <DevicesCard status={status} users={data.users} onChanged={reload} />
        </>
      ) : (
        <JoinCard onJoined={reload} />
      )}
    </div>
  );
}

// ---- host ---------------------------------------------------------------------

function HostCard({ status, onChanged }: { status: QuorvelStatus; onChanged: () => void }) {
  const toast = useToast();
  // What was typed survives reloads: the fields are sent only by Start and Stop.
  const [address, setAddress] = useState(status.advertiseHost);
  const [port, setPort] = useState(String(status.port));
  const action = useAction();
  const busy = action.busy;

  const toggle = async () => {
    if (busy) return;
    const enabled = !status.enabled;
    await action.run(async () => {
      await invoke('set_quorvel_config', { enabled, port: teamPort(port), advertiseHost: address });
      toast.push(enabled ? 'Team server is listening.' : 'Team server stopped.', 'ok');
      onChanged();
    });
  };

  return (
    <Card title="Serve this fleet to your team">
      <div className="settings-rows">
        <div className="settings-row">
          <div>
            <label className="row-title" htmlFor="team-address">
              Address teammates connect to
            </label>
            <div className="row-hint">A LAN address for an office, or a hostname you forward from outside. We cannot guess this — the address this Mac sees for itself is often not the one that works.</div>
          </div>
          <input id="team-address" className="team-input" autoCapitalize="none" spellCheck={false} placeholder={ADDRESS_EXAMPLE} value={address} onChange={(e) => setAddress(e.target.value)} />
        </div>
        <div className="settings-row">
          <div>
            <label className="row-title" htmlFor="team-port">
              Port
            </label>
            <div className="row-hint">Not 443 — a sandboxed app cannot bind a port below 1024. Forward 443 to this one on your router if you want 443 from outside.</div>
          </div>
          <input id="team-port" className="team-input team-port" inputMode="numeric" value={port} onChange={(e) => setPort(e.target.value.replace(/\D/g, ''))} />
        </div>
        {status.certFingerprint ? (
          <div className="settings-row">
            <div>
              <div className="row-title">Certificate fingerprint</div>
              <div className="row-hint">Teammates pin this. It travels inside the invite — you do not have to read it out.</div>
            </div>
            <span className="mono team-fingerprint">{`${status.certFingerprint.slice(0, 32)}…`}</span>
          </div>
        ) : null}
        <div className="settings-row">
          <div>
            <div className="row-title">{hostStateLabel(status)}</div>
            <div className="row-hint">{status.running ? 'Members can reach this machine while the app is open. There is no background daemon.' : 'Nothing is listening on this machine.'}</div>
          </div>
          <button type="button" className={`btn${status.enabled ? '' : ' btn-primary'}`} disabled={busy} onClick={toggle}>
            {busy ? 'Working…' : status.enabled ? 'Stop' : 'Start'}
          </button>
        </div>
      </div>
    </Card>
  );
}

// ---- team files ---------------------------------------------------------------

function ExportCard({ users }: { users: User[] }) {
  const toast = useToast();
  const picker = usePathPicker();
  const [userId, setUserId] = useState('');
  const [passphrase, setPassphrase] = useState('');
  const action = useAction();
  const { busy, alive } = action;
  const people = teammates(users);
  const chosen = people.some((u) => u.id === userId) ? userId : '';
  const ready = chosen !== '' && passphraseLongEnough(passphrase) && !busy;

  const exportFile = async () => {
    if (!ready) return;
    await action.run(async () => {
      const path = await picker.pickSave('Save encrypted team snapshot', 'morvane-team.mvteam', TEAM_FILTER);
      if (path === null) return;
      const result = await invoke<TeamFileExport>('export_team_file', { userId: chosen, path, passphrase });
      toast.push(`Encrypted snapshot saved; expires ${localDate(result?.expiresAt)}.`, 'ok');
      if (alive()) setPassphrase('');
    });
  };

  return (
    <Card title="Share a team file" subtitle="For teammates who cannot reach this Mac over the network. The encrypted snapshot includes only this member's current grants.">
      <div className="team-file-row">
        <label className="sr-only" htmlFor="team-export-member">
          Member
        </label>
        <select id="team-export-member" value={chosen} onChange={(e) => setUserId(e.target.value)}>
          <option value="">Choose a member…</option>
          {people.map((u) => (
            <option key={u.id} value={u.id}>
              {displayName(u)}
            </option>
          ))}
        </select>
        <label className="sr-only" htmlFor="team-export-passphrase">
          Passphrase
        </label>
        <SecretField id="team-export-passphrase" value={passphrase} onChange={setPassphrase} placeholder="Passphrase (12+ characters)" />
        <button type="button" className="btn btn-primary" disabled={!ready} onClick={exportFile}>
          {busy ? 'Working…' : 'Export encrypted file'}
        </button>
      </div>
      <p className="small">The snapshot expires after 14 days. It works offline and cannot be revoked until that expiry; send the passphrase separately.</p>
      {picker.element}
    </Card>
  );
}

function ImportCard({ onImported }: { onImported: () => void }) {
  const toast = useToast();
  const picker = usePathPicker();
  const [passphrase, setPassphrase] = useState('');
  const action = useAction();
  const { busy, alive } = action;
  const ready = passphrase !== '' && !busy;

  const importFile = async () => {
    if (!ready) return;
    await action.run(async () => {
      const path = await picker.pick('Open encrypted team snapshot', TEAM_FILTER);
      if (path === null) return;
      const result = asMemberStatus(await invoke('import_team_file', { path, passphrase }));
      if (alive()) setPassphrase('');
      onImported();
      toast.push(importedText(result, localDate), 'ok');
    });
  };

  return (
    <Card title="Import an offline team snapshot" subtitle="The encrypted file adds the granted team servers while keeping your own servers and credentials.">
      <div className="team-file-row">
        <label className="sr-only" htmlFor="team-import-passphrase">
          Team file passphrase
        </label>
        <SecretField id="team-import-passphrase" value={passphrase} onChange={setPassphrase} placeholder="Team file passphrase" />
        <button type="button" className="btn" disabled={!ready} onClick={importFile}>
          {busy ? 'Working…' : 'Choose file and import'}
        </button>
      </div>
      {picker.element}
    </Card>
  );
}

// ---- grants and invitations ------------------------------------------------------

function GrantCard({ users, access, servers, onChanged }: { users: User[]; access: UserAccess[]; servers: ServerRow[]; onChanged: () => void }) {
  const toast = useToast();
  const [granting, setGranting] = useState<User | null>(null);
  const invites = useAction<string>();
  const inviting = invites.running;
  const [issued, setIssued] = useState<IssuedInvite | null>(null);
  const people = teammates(users);

  const invite = async (user: User) => {
    if (inviting) return;
    await invites.runFor(user.id, async () => {
      const answer = asIssuedInvite(await invoke('issue_invite', { userId: user.id }));
      if (!answer) throw 'issue_invite: the answer carried no invite code';
      if (invites.alive()) setIssued(answer);
      onChanged();
    });
  };

  return (
    <Card title="Who can reach what" subtitle="A teammate sees the servers you grant and nothing else.">
      {people.length === 0 ? (
        <EmptyState title="No teammates yet" hint="Add a user under Members first, then grant them servers here." />
      ) : (
        <Table
          rows={people}
          rowKey={(u) => u.id}
          columns={[
            { head: 'User', cell: (u) => displayName(u) },
            { head: 'Servers', cell: (u) => serversText(grantOf(access, u.id), servers.length) },
            {
              head: 'Can',
              cell: (u) => {
                const grant = grantOf(access, u.id);
                return (
                  <>
                    <span className={`pill${grant?.level === 'write' ? ' hi' : ''}`}>{levelLabel(grant?.level)}</span>
                    <div className="team-can-features">{featuresText(grant)}</div>
                  </>
                );
              },
            },
            {
              label: 'Actions',
              className: 'team-row-actions',
              cell: (u) => {
                const hasServers = (grantOf(access, u.id)?.serverIds?.length ?? 0) > 0;
                return (
                  <>
                    <button type="button" className="btn btn-small" onClick={() => setGranting(u)}>
                      Grant
                    </button>
                    <button type="button" className="btn btn-small" disabled={!hasServers || inviting === u.id} onClick={() => invite(u)}>
                      Invite
                    </button>
                  </>
                );
              },
            },
          ]}
        />
      )}
      {granting ? (
        <GrantDialog
          user={granting}
          grant={grantOf(access, granting.id)}
          servers={servers}
          onClose={() => setGranting(null)}
          onSaved={() => {
            setGranting(null);
            toast.push('Access updated.', 'ok');
            onChanged();
          }}
        />
      ) : null}
      {issued ? <InviteDialog invite={issued} onClose={() => setIssued(null)} /> : null}
    </Card>
  );
}

function InviteDialog({ invite, onClose }: { invite: IssuedInvite; onClose: () => void }) {
  const toast = useToast();
  const copying = useAction();
  const lines = inviteLines(invite);
  const copy = () =>
    copying.run(async () => {
      await navigator.clipboard.writeText(lines);
      toast.push('Copied.', 'ok');
    });
  return (
    <Modal
      wide
      title="Invite a teammate"
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn" onClick={onClose}>
            Done
          </button>
          <button type="button" className="btn btn-primary" onClick={copy}>
            Copy all four
          </button>
        </>
      }
    >
      <p>
        Send these four lines to your teammate by email, chat or however you usually talk. The code works <strong>once</strong> and expires on {localDate(invite.expiresAt)}.
      </p>
      <pre className="mono team-invite-lines">{lines}</pre>
      <p className="small">The fingerprint is what stops someone else answering in our place, and the code is what stops a stranger enrolling. Neither is much use without the other.</p>
    </Modal>
  );
}

function GrantDialog({ user, grant, servers, onClose, onSaved }: { user: User; grant: UserAccess | undefined; servers: ServerRow[]; onClose: () => void; onSaved: () => void }) {
  const [level, setLevel] = useState(grant?.level === 'write' ? 'write' : 'read');
  // The core keeps a grant's features as its six names.
  const [features, setFeatures] = useState<Feature[]>(() => (grant?.features ?? []).filter(isFeature));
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

// ---- devices --------------------------------------------------------------------

function DevicesCard({ status, users, onChanged }: { status: QuorvelStatus; users: User[]; onChanged: () => void }) {
  const toast = useToast();
  const confirm = useConfirm();
  const action = useAction<string>();
  const working = action.running;

  const act = async (deviceId: string, call: () => Promise<unknown>, done?: string) => {
    if (working) return;
    await action.runFor(deviceId, async () => {
      await call();
      if (done) toast.push(done, 'ok');
      onChanged();
    });
  };

  const remove = async (deviceId: string) => {
    const sure = await confirm({ title: 'Remove this device?', message: 'It stops working immediately. The teammate needs a new invite to come back.', confirmLabel: 'Remove', danger: true });
    if (sure) await act(deviceId, () => invoke('remove_device', { deviceId }), 'Device removed.');
  };

  return (
    <Card title="Enrolled devices" subtitle="Every machine that has joined. Cut one off without touching the others.">
      {status.devices.length === 0 ? (
        <EmptyState title="Nobody has joined yet" hint="Grant a teammate some servers, then send them an invite." />
      ) : (
        <Table
          rows={status.devices}
          rowKey={(d) => d.id}
          columns={[
            {
              head: 'Device',
              cell: (d) => (
                <span className="team-user">
                  {d.name}
                  {d.revoked ? <span className="pill bad">revoked</span> : null}
                </span>
              ),
            },
            { head: 'User', cell: (d) => users.find((u) => u.id === d.userId)?.username ?? '(deleted user)' },
            { head: 'Last seen', cell: (d) => (d.lastSeenAt ? fullTime(d.lastSeenAt) : 'never') },
            {
              label: 'Actions',
              className: 'team-row-actions',
              cell: (d) => (
                <>
                  <button type="button" className="btn btn-small" disabled={working === d.id} onClick={() => act(d.id, () => invoke('revoke_device', { deviceId: d.id, revoked: !d.revoked }))}>
                    {d.revoked ? 'Allow' : 'Revoke'}
                  </button>
                  <button type="button" className="btn btn-small" title="Remove" aria-label="Remove" disabled={working === d.id} onClick={() => remove(d.id)}>
                    <IconTrash />
                  </button>
                </>
              ),
            },
          ]}
        />
      )}
    </Card>
  );
}

// ---- joining and membership ------------------------------------------------------

function JoinCard({ onJoined }: { onJoined: () => void }) {
  const [open, setOpen] = useState(false);
  return (
    <Card title="Join a teammate's Quorvel">
      <div className="settings-rows">
        <div className="settings-row">
          <div>
            <div className="row-title">Not connected</div>
            <div className="row-hint">You will need four things from them: an address, a port, an invite code and a fingerprint — plus the username and password they added for you.</div>
          </div>
          <button type="button" className="btn" onClick={() => setOpen(true)}>
            Join
          </button>
        </div>
      </div>
      {open ? (
        <JoinDialog
          onClose={(enrolled) => {
            setOpen(false);
            if (enrolled) onJoined();
          }}
        />
      ) : null}
    </Card>
  );
}

function JoinDialog({ onClose }: { onClose: (enrolled: boolean) => void }) {
  const toast = useToast();
  const { alive } = useRequests();
  const [values, setValues] = useState(EMPTY_JOIN);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Once enrolled, a failed first sync still changed the installation: closing reloads the tab.
  const [enrolled, setEnrolled] = useState(false);
  const ready = joinReady(values) && !busy;

  const join = async () => {
    if (!ready) return;
    setBusy(true);
    setError(null);
    try {
      await invoke('enroll_member', joinArgs(values));
      if (alive()) setEnrolled(true);
      await invoke('sync_member');
      toast.push('Joined. Syncing…', 'ok');
      onClose(true);
    } catch (err) {
      if (!alive()) return;
      setError(errorText(err));
      setBusy(false);
    }
  };

  return (
    <Modal
      title="Join a Quorvel"
      onClose={() => !busy && onClose(enrolled)}
      footer={
        <>
          <button type="button" className="btn" disabled={busy} onClick={() => onClose(enrolled)}>
            Cancel
          </button>
          <button type="button" className="btn btn-primary" disabled={!ready} onClick={join}>
            {busy ? 'Joining…' : 'Join this Quorvel'}
          </button>
        </>
      }
    >
      <form
        className="form"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          void join();
        }}
      >
        <JoinFields
          values={values}
          onChange={setValues}
          disabled={busy}
          pasteLabel="Paste everything they sent you"
          pastePlaceholder="Address: … / Port: … / Invite code: … / Fingerprint: …"
          addressPlaceholder={ADDRESS_EXAMPLE}
          between="Or fill the fields below by hand."
        />
        {error !== null ? (
          <p className="grant-error" role="alert">
            {error}
          </p>
        ) : null}
        <button type="submit" hidden />
      </form>
    </Modal>
  );
}

function MemberCard({ member, servers, onChanged }: { member: MemberStatus; servers: number; onChanged: () => void }) {
  const toast = useToast();
  const confirm = useConfirm();
  const action = useAction<'sync' | 'leave'>();
  const running = action.running;
  const offline = member.offlineFile;

  const run = async (which: 'sync' | 'leave', command: 'sync_member' | 'leave_quorvel', done: string) => {
    if (running) return;
    await action.runFor(which, async () => {
      await invoke(command);
      toast.push(done, 'ok');
      onChanged();
    });
  };

  const leave = async () => {
    if (running) return;
    const sure = await confirm({ title: 'Leave this Quorvel?', message: 'Every server it gave you is removed from this machine. You will need a new invite to come back.', confirmLabel: 'Leave', danger: true });
    if (sure) await run('leave', 'leave_quorvel', 'Left.');
  };

  return (
    <Card
      title="Connected to a Quorvel"
      subtitle={
        offline
          ? 'This fleet came from an encrypted file. It is an offline snapshot and cannot be revoked until it expires.'
          : "This installation's fleet comes from another machine. It is replaced on every sync, not merged."
      }
    >
      <div className="settings-rows">
        <div className="settings-row">
          <div>
            <div className="row-title">{membershipLabel(member)}</div>
            <div className="row-hint">{membershipHint(member, servers, fullTime)}</div>
          </div>
          <div className="inline">
            <button type="button" className="btn" disabled={offline || running !== null} onClick={() => run('sync', 'sync_member', 'Up to date.')}>
              {offline ? 'Offline snapshot' : running === 'sync' ? 'Working…' : 'Sync now'}
            </button>
            <button type="button" className="btn btn-danger" disabled={running !== null} onClick={leave}>
              Leave
            </button>
          </div>
        </div>
      </div>
      <p className="small">
        {offline
          ? 'This file was encrypted by its sender. It remains usable offline until the shown expiry.'
          : 'The connection is direct to that machine and pinned to its certificate. Team data does not pass through vendor servers.'}
      </p>
      {offline ? <p className="small">Live metrics are unavailable from this file. They return when you connect to the Quorvel over the network.</p> : null}
    </Card>
  );
}
