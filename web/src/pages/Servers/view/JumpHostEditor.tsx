// The jump host that SSH to a server goes through, chosen among the servers that connect directly.
import { useEffect, useState } from 'react';
import { useToast } from '../../../components/Toasts';
import { useAction } from '../../../components/useAction';
import { invoke } from '../../../lib/ipc';
import { jumpCandidates, jumpDependents, type Server } from '../model';

export function JumpHostEditor({ server, servers, reload }: { server: Server; servers: readonly Server[]; reload: () => void }) {
  const toast = useToast();
  const stored = server.jumpServerId ?? '';
  const [choice, setChoice] = useState(stored);
  const saves = useAction();
  const busy = saves.busy;
  useEffect(() => setChoice(stored), [stored]);

  const dependents = jumpDependents(servers, server.id);
  const candidates = dependents.length > 0 ? [] : jumpCandidates(servers, server.id);
  const nameOf = (id: string) => servers.find((s) => s.id === id)?.name ?? id;

  const save = () =>
    saves.run(async () => {
      await invoke('update_server', { id: server.id, patch: { jumpServerId: choice === '' ? null : choice } });
      toast.push(choice === '' ? `Jump host cleared for ${server.name}.` : `SSH to ${server.name} now routes via ${nameOf(choice)}.`, 'ok');
      reload();
    });

  return (
    <details className="jump-host">
      <summary>
        Jump host <span className="mono">{stored ? `via ${nameOf(stored)}` : '—'}</span>
      </summary>
      <div className="jump-host-body">
        <select aria-label="Jump host" value={choice} disabled={busy} onChange={(e) => setChoice(e.target.value)}>
          <option value="">None — connect directly</option>
          {candidates.map((s) => (
            <option key={s.id} value={s.id}>
              {s.name}
            </option>
          ))}
          {stored !== '' && !candidates.some((s) => s.id === stored) ? <option value={stored}>{nameOf(stored)}</option> : null}
        </select>
        <button type="button" className="btn btn-small" disabled={busy || choice === stored} onClick={() => void save()}>
          {busy ? 'Saving…' : 'Save'}
        </button>
        {dependents.length > 0 ? (
          <p className="note">This server is the jump host for {dependents.map((s) => s.name).join(', ')} — it must connect directly (nested jumps are not supported).</p>
        ) : candidates.length === 0 ? (
          <p className="note">No other servers with their own SSH access are available as a jump host.</p>
        ) : null}
      </div>
    </details>
  );
}
