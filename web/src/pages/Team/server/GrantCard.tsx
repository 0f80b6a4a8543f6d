// Who may reach what: each teammate's grant, edited in a dialog, and the invitation sent to them.
import { useState } from 'react';
import { localDate } from '../../../components/format';
import { IconShield } from '../../../components/icons';
import { Modal } from '../../../components/Modal';
import { useToast } from '../../../components/Toasts';
import { useAction } from '../../../components/useAction';
import { Card, EmptyState } from '../../../components/ui';
import { Table } from '../../../components/Table';
import { PickList } from '../../../components/PickList';
import { errorText } from '../../../lib/errors';
import { inviteLines } from '../../../lib/invitation';
import { invoke } from '../../../lib/ipc';
import type { IssuedInvite, User, UserAccess } from '../../../generated/commands';
import { asIssuedInvite } from '../../../lib/answers';
import { displayName, FEATURES, featureNote, featuresForLevel, isFeature, featuresText, grantOf, isWriteOnly, levelLabel, serversText, teammates, toggled, type Feature, type ServerRow } from '../logic';

export function GrantCard({ users, access, servers, onChanged }: { users: User[]; access: UserAccess[]; servers: ServerRow[]; onChanged: () => void }) {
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
            <PickList
              className="grant-servers"
              noun="servers"
              items={servers.map((x) => ({ ...x, text: `${x.name} ${x.host}` }))}
              selected={serverIds}
              onChange={setServerIds}
              render={(x) => (
                <>
                  {x.name} <span className="mono small">{x.host}</span>
                </>
              )}
            />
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
