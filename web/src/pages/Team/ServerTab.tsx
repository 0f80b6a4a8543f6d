// The Server tab: on a host, its listener settings, the team files, who may
// reach what, invitations and enrolled devices; on a member installation, the
// membership and the team file import. Everything a host or a team file
// supplies (names, titles, addresses) is rendered as text, never as markup.
import { Card, Notice } from '../../components/ui';
import { useServerList } from '../../lib/inventory';
import { useCoreQuery, type CoreQuery } from '../../lib/query';
import { asQuorvelStatus } from '../../lib/answers';
import { useListingReader } from '../../lib/listings';
import type { User } from '../../generated/commands';
import type { MemberStatus, QuorvelStatus, ServerRow } from './logic';
import { HostCard } from './server/HostCard';
import { ExportCard } from './server/ExportCard';
import { ImportCard } from './server/ImportCard';
import { GrantCard } from './server/GrantCard';
import { DevicesCard } from './server/DevicesCard';
import { JoinCard } from './server/JoinCard';
import { MemberCard } from './server/MemberCard';
import { RevokedCard } from './server/RevokedCard';

interface ServerData {
  member: MemberStatus;
  servers: ServerRow[];
  status: QuorvelStatus | null;
  users: User[];
}

type Read = ReturnType<typeof useListingReader>;

/** A member installation has no grants of its own, so only a host asks for them. */
async function loadServerData(read: Read): Promise<Omit<ServerData, 'servers'>> {
  const member = await read('member_status');
  if (member.host) return { member, status: null, users: [] };
  const [status, users] = await Promise.all([read('quorvel_status'), read('list_users')]);
  return { member, status, users };
}

/** The member side alone, for a member account: it never asks for anything of the host side. */
async function loadMembership(read: Read): Promise<{ member: MemberStatus }> {
  return { member: await read('member_status') };
}

/** A team query with the shared server listing beside it: loaded when both are, failed when either is. */
function useWithServers<T extends object>(team: CoreQuery<T>): { data: (T & { servers: ServerRow[] }) | null; error: string | null; reload: () => void } {
  const listed = useServerList();
  const data = team.data && listed.data ? { ...team.data, servers: listed.data as ServerRow[] } : null;
  return {
    data,
    error: listed.error ?? team.error,
    reload: () => {
      void team.reload();
      void listed.reload();
    },
  };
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
  const read = useListingReader();
  const { data, error, reload } = useWithServers(useCoreQuery(['team-membership'], () => loadMembership(read), { reads: ['member_status'] }));
  if (error !== null || data === null) return <LoadingOrFailed error={error} />;
  return (
    <div className="team-cards">
      {data.member.host ? <MemberCard member={data.member} servers={data.servers.length} onChanged={reload} /> : null}
      {data.member.revokedHost ? <RevokedCard member={data.member} onChanged={reload} /> : null}
      <ImportCard onImported={reload} />
    </div>
  );
}

export function ServerTab() {
  const read = useListingReader();
  const { data, error, reload } = useWithServers(useCoreQuery(['team-server'], () => loadServerData(read), { reads: ['member_status', 'quorvel_status', 'list_users'] }));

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
      {data.member.revokedHost ? <RevokedCard member={data.member} onChanged={reload} /> : null}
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
