// The team server of a host: the address and port members reach, its certificate, Start and Stop.
import { useState } from 'react';
import { useToast } from '../../../components/Toasts';
import { useAction } from '../../../components/useAction';
import { Card } from '../../../components/ui';
import { teamPort } from '../../../lib/invitation';
import { invoke } from '../../../lib/ipc';
import { hostStateLabel, type QuorvelStatus } from '../logic';
import { ADDRESS_EXAMPLE } from './shared';

export function HostCard({ status, onChanged }: { status: QuorvelStatus; onChanged: () => void }) {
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
            <div className="row-hint">A LAN address for an office, or a hostname you forward from outside. We cannot guess this — the address this computer sees for itself is often not the one that works.</div>
          </div>
          <input id="team-address" className="team-input" autoCapitalize="none" spellCheck={false} placeholder={ADDRESS_EXAMPLE} value={address} onChange={(e) => setAddress(e.target.value)} />
        </div>
        <div className="settings-row">
          <div>
            <label className="row-title" htmlFor="team-port">
              Port
            </label>
            <div className="row-hint">Not 443 — ports below 1024 need privileges Morvane does not run with. Forward 443 to this one on your router if you want 443 from outside.</div>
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
