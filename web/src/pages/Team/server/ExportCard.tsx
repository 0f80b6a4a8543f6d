// A member's grants as an encrypted team file, for a teammate this machine cannot reach.
import { useState } from 'react';
import { localDate } from '../../../components/format';
import { usePathPicker } from '../../../components/PathPicker';
import { SecretField } from '../../../components/SecretField';
import { useToast } from '../../../components/Toasts';
import { useAction } from '../../../components/useAction';
import { Card } from '../../../components/ui';
import { invoke } from '../../../lib/ipc';
import type { User } from '../../../generated/commands';
import { displayName, passphraseLongEnough, teammates } from '../logic';
import { TEAM_FILTER } from './shared';

export function ExportCard({ users }: { users: User[] }) {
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
      const result = await invoke('export_team_file', { userId: chosen, path, passphrase });
      toast.push(`Encrypted snapshot saved; expires ${localDate(result?.expiresAt)}.`, 'ok');
      if (alive()) setPassphrase('');
    });
  };

  return (
    <Card title="Share a team file" subtitle="For teammates who cannot reach this computer over the network. The encrypted snapshot includes only this member's current grants.">
      <form
        className="team-file-row"
        onSubmit={(e) => {
          e.preventDefault();
          if (ready) void exportFile();
        }}
      >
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
        <button type="submit" className="btn btn-primary" disabled={!ready}>
          {busy ? 'Working…' : 'Export encrypted file'}
        </button>
      </form>
      <p className="small">The snapshot expires after 14 days. It works offline and cannot be revoked until that expiry; send the passphrase separately.</p>
      {picker.element}
    </Card>
  );
}
