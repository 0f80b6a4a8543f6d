// The devices enrolled with this host, each revoked, allowed again or removed on its own.
import { useConfirm } from '../../../components/Confirm';
import { IconTrash } from '../../../components/icons';
import { useToast } from '../../../components/Toasts';
import { useAction } from '../../../components/useAction';
import { Card, EmptyState } from '../../../components/ui';
import { Table } from '../../../components/Table';
import { invoke } from '../../../lib/ipc';
import type { User } from '../../../generated/commands';
import { type QuorvelStatus } from '../logic';
import { fullTime } from '../overview';

export function DevicesCard({ status, users, onChanged }: { status: QuorvelStatus; users: User[]; onChanged: () => void }) {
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
