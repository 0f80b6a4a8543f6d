// A member installation's membership: where its fleet comes from, Sync now and Leave.
import { useConfirm } from '../../../components/Confirm';
import { useToast } from '../../../components/Toasts';
import { useAction } from '../../../components/useAction';
import { Card } from '../../../components/ui';
import { invoke } from '../../../lib/ipc';
import { membershipHint, membershipLabel, type MemberStatus } from '../logic';
import { fullTime } from '../overview';

export function MemberCard({ member, servers, onChanged }: { member: MemberStatus; servers: number; onChanged: () => void }) {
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
