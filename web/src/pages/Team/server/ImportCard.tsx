// An encrypted team file imported: the granted team servers join this installation.
import { useState } from 'react';
import { localDate } from '../../../components/format';
import { usePathPicker } from '../../../components/PathPicker';
import { SecretField } from '../../../components/SecretField';
import { useToast } from '../../../components/Toasts';
import { useAction } from '../../../components/useAction';
import { Card } from '../../../components/ui';
import { invoke } from '../../../lib/ipc';
import { asMemberStatus } from '../../../lib/answers';
import { importedText } from '../logic';
import { TEAM_FILTER } from './shared';

export function ImportCard({ onImported }: { onImported: () => void }) {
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
