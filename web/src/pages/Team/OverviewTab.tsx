// The Overview tab: the team host at a glance, who is on the team, and what
// members have done. Polled every 6 s while shown; names, titles and bodies
// come from members' machines and are rendered as text only.
import { useRef, type ReactNode } from 'react';
import { Card, Notice } from '../../components/ui';
import { Table } from '../../components/Table';
import { useServerListReader } from '../../lib/inventory';
import { useCoreQuery } from '../../lib/query';
import { errorText } from '../../lib/errors';
import { invoke } from '../../lib/ipc';
import type { AppEvent, QuorvelStatus, User } from '../../generated/commands';
import { asLogPage, asQuorvelStatus, currentUserId } from '../../lib/answers';
import { useListingReader } from '../../lib/listings';
import { ACTIVITY_ROWS, hostFigures, memberEvents, peopleRows, relativeTime, shortTime, whoText, type HostFigures, type MemberEvent, type PersonRow } from './overview';

export const OVERVIEW_POLL_MS = 6000;

interface Figures {
  status: QuorvelStatus;
  users: User[];
  servers: number;
  events: AppEvent[];
  me: string | null;
}

interface Loaded {
  figures: Figures | null;
  error: string | null;
}

async function loadFigures(listServers: () => Promise<readonly unknown[]>, read: ReturnType<typeof useListingReader>): Promise<Figures> {
  const [status, users, servers, page, auth] = await Promise.all([
    read('quorvel_status'),
    read('list_users'),
    listServers(),
    invoke('list_log_events', { filter: { limit: 200 } }).then(asLogPage),
    invoke('auth_state'),
  ]);
  return { status: status ?? asQuorvelStatus({})!, users, servers: Array.isArray(servers) ? servers.length : 0, events: page.events, me: currentUserId(auth) };
}

export function OverviewTab({ onOpenServer }: { onOpenServer: () => void }) {
  // A failed poll says so above the cards and keeps the figures it had.
  const last = useRef<Figures | null>(null);
  const listServers = useServerListReader();
  const read = useListingReader();
  const query = useCoreQuery<Loaded>(
    ['team-overview'],
    async () => {
      try {
        last.current = await loadFigures(listServers, read);
        return { figures: last.current, error: null };
      } catch (err) {
        return { figures: last.current, error: errorText(err) };
      }
    },
    { refreshMs: OVERVIEW_POLL_MS, reads: ['quorvel_status', 'list_users', 'list_servers', 'list_log_events', 'auth_state'] },
  );

  if (query.data === null) return <div className="loading">Loading…</div>;
  const { figures, error } = query.data;
  const now = Date.now();
  const events = figures ? memberEvents(figures.events) : [];
  const people = figures ? peopleRows(figures.status, figures.users, figures.servers, events, figures.me, now) : [];
  return (
    <div className="team-cards">
      {error !== null ? <Notice tone="bad">{error}</Notice> : null}
      {figures ? (
        <>
          <HostCard figures={hostFigures(figures.status, figures.users.length, people.filter((p) => p.online).length, now)} fingerprint={figures.status.certFingerprint} onOpenServer={onOpenServer} />
          <PeopleCard people={people} now={now} />
          <ActivityCard events={events} users={figures.users} now={now} />
        </>
      ) : null}
    </div>
  );
}

function Figure({ label, children, tone }: { label: string; children: ReactNode; tone?: 'ok' | 'warn' }) {
  return (
    <div className="team-figure">
      <div className="team-figure-label">{label}</div>
      <div className={`team-figure-value${tone ? ` tone-${tone}` : ''}`}>{children}</div>
    </div>
  );
}

function HostCard({ figures, fingerprint, onOpenServer }: { figures: HostFigures; fingerprint: string; onOpenServer: () => void }) {
  return (
    <Card
      title="SSH server"
      subtitle={figures.listening ? 'Listening. Colleagues can reach the servers you granted them.' : 'Not listening. Nobody can reach this machine until it is started.'}
      actions={
        <button type="button" className="btn btn-small" onClick={onOpenServer}>
          {figures.listening ? 'Server settings' : 'Set up the server'}
        </button>
      }
    >
      <div className="team-figures">
        <Figure label="Status" tone={figures.listening ? 'ok' : undefined}>
          {figures.listening ? 'Listening' : 'Stopped'}
        </Figure>
        <Figure label="Address">{figures.address.mono ? <span className="mono">{figures.address.text}</span> : figures.address.text}</Figure>
        <Figure label="On right now" tone={figures.online > 0 ? 'ok' : undefined}>
          {figures.online}
        </Figure>
        <Figure label="Enrolled devices">{figures.devices}</Figure>
        <Figure label="Members">{figures.members}</Figure>
        <Figure label="Invites waiting" tone={figures.invitesWaiting > 0 ? 'warn' : undefined}>
          {figures.invitesWaiting}
        </Figure>
      </div>
      {fingerprint ? <div className="mono small team-fingerprint-line">{`fingerprint ${fingerprint}`}</div> : null}
    </Card>
  );
}

function PeopleCard({ people, now }: { people: PersonRow[]; now: number }) {
  return (
    <Card title="Who is on the team" subtitle="Last sign-in is when that person's app last reached this server.">
      {people.length === 0 ? (
        <p className="small">No members yet.</p>
      ) : (
        <ul className="team-people">
          {people.map((p) => (
            <li key={p.user.id} className="team-person">
              <div className="team-person-row">
                <span className={`team-dot${p.online ? ' on' : ''}`} title={p.dotTitle} aria-label={p.dotTitle} role="img" />
                <div className="team-person-main">
                  <div className="row-title">{p.title}</div>
                  <div className="row-hint">{p.detail}</div>
                </div>
                <div className="team-person-seen">
                  <div>{p.lastSeen}</div>
                  <div className="row-hint">{p.lastSeenNote}</div>
                </div>
              </div>
              {p.recent.length > 0 ? (
                <ul className="team-person-events">
                  {p.recent.map((e) => (
                    <li key={e.event.id}>
                      <span className="mono small">{shortTime(e.at, now)}</span> {e.event.title}
                    </li>
                  ))}
                </ul>
              ) : null}
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}

function severityPill(severity: string) {
  if (severity === 'info') return null;
  return <span className={`pill ${severity === 'error' ? 'bad' : 'am'}`}>{severity}</span>;
}

function ActivityCard({ events, users, now }: { events: MemberEvent[]; users: User[]; now: number }) {
  if (events.length === 0)
    return (
      <Card title="Activity" subtitle="Nothing from a member yet. Their activity appears here after their first sync.">
        <p className="small">Once a colleague enrols and uses the servers you granted them, every action lands here.</p>
      </Card>
    );
  return (
    <Card title="Activity" subtitle="What members have done, newest first — pushed to this machine on each sync.">
      <Table
        rows={events.slice(0, ACTIVITY_ROWS)}
        rowKey={(e) => e.event.id}
        columns={[
          {
            head: 'When',
            className: 'team-when',
            cell: (e) => (
              <>
                <div>{shortTime(e.at, now)}</div>
                <div className="row-hint">{relativeTime(e.at, now)}</div>
              </>
            ),
          },
          {
            head: 'Who',
            cell: (e) => (
              <>
                <div>{whoText(e.userId, users)}</div>
                {e.device ? <div className="row-hint">{e.device}</div> : null}
              </>
            ),
          },
          {
            head: 'What',
            cell: (e) => (
              <>
                <div className="team-what">
                  {severityPill(e.event.severity)}
                  <span>{e.event.title}</span>
                </div>
                {e.event.body ? <div className="row-hint">{e.event.body}</div> : null}
              </>
            ),
          },
        ]}
      />
    </Card>
  );
}
