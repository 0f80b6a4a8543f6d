// The host said this device is no longer a member: what it supplied has gone
// from this machine, and the card says so until the user dismisses it or joins again.
import { useAction } from '../../../components/useAction';
import { Card, Notice } from '../../../components/ui';
import { invoke } from '../../../lib/ipc';
import type { MemberStatus } from '../logic';
import { fullTime } from '../overview';

export function RevokedCard({ member, onChanged }: { member: MemberStatus; onChanged: () => void }) {
  const action = useAction();
  const dismiss = () =>
    action.run(async () => {
      await invoke('leave_quorvel');
      onChanged();
    });
  return (
    <Card title="Removed from the Quorvel" subtitle="The team host revoked this device.">
      <Notice tone="warn">
        The Quorvel at {member.revokedHost} revoked this device{member.revokedAt ? ` on ${fullTime(member.revokedAt)}` : ''}. The servers and credentials it supplied were removed from this machine, and
        their open sessions were closed.
      </Notice>
      <p className="small">To work with this team again, ask its administrator for a new invite.</p>
      <div className="inline">
        <button type="button" className="btn" disabled={action.busy} onClick={dismiss}>
          {action.busy ? 'Working…' : 'Dismiss'}
        </button>
      </div>
    </Card>
  );
}
