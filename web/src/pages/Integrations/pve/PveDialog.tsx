// Connecting (or reconnecting) one Proxmox instance.
import { useState } from 'react';
import { Field } from '../../../components/ui';
import { SecretField } from '../../../components/SecretField';
import { usePathPicker } from '../../../components/PathPicker';
import { errorText } from '../../../lib/errors';
import { KEYCHAIN_HINT, UNCHANGED_PASSWORD, pveConfig, pveFormFor, pveReady, type Integration, type PveForm } from '../logic';
import { DialogFrame, useConnect } from '../shared';

export function PveDialog({ record, onClose, onConnected }: { record: Integration | null; onClose: () => void; onConnected: (r: Integration) => void }) {
  const [form, setForm] = useState<PveForm>(() => pveFormFor(record));
  const [opening, setOpening] = useState(false);
  const picker = usePathPicker();
  const { busy, error, setError, connect } = useConnect('pve', onConnected);
  const set = (change: Partial<PveForm>) => setForm((f) => ({ ...f, ...change }));
  const reconnect = record !== null;

  const chooseKey = async () => {
    setOpening(true);
    try {
      const path = await picker.pick('Choose Proxmox SSH private key');
      if (path !== null) set({ keyPath: path });
    } catch (err) {
      setError(errorText(err));
    } finally {
      setOpening(false);
    }
  };

  return (
    <DialogFrame title={reconnect ? `Reconnect ${record.name}` : 'Add Proxmox'} primary={reconnect ? 'Reconnect' : 'Connect'} busy={busy} ready={pveReady(form, reconnect)} error={error} onClose={onClose} onSubmit={() => void connect(pveConfig(form, record))}>
      <div className="notice">
        Connect your Proxmox infrastructure over SSH on the port below (22 by default), not the Proxmox web/API port 8006. Authenticate with an SSH key <em>or</em> a password. Discovery reads guests via <code className="mono">pvesh</code>; administrators can separately confirm start, graceful shutdown, or reboot for locally imported guests.
      </div>
      <Field label="Name" htmlFor="pve-name" hint="Your label for this PVE instance — imported VMs are tagged with it.">
        <input id="pve-name" autoFocus value={form.name} placeholder="DC1 Proxmox" onChange={(e) => set({ name: e.target.value })} />
      </Field>
      <div className="grid2">
        <Field label="PVE host" htmlFor="pve-host">
          <input id="pve-host" value={form.host} placeholder="192.0.2.10" onChange={(e) => set({ host: e.target.value })} />
        </Field>
        <Field label="SSH port" htmlFor="pve-port">
          <input id="pve-port" value={form.port} placeholder="22" onChange={(e) => set({ port: e.target.value })} />
        </Field>
        <Field label="User" htmlFor="pve-user">
          <input id="pve-user" value={form.user} placeholder="root" onChange={(e) => set({ user: e.target.value })} />
        </Field>
        <Field label="Authentication" htmlFor="pve-auth">
          <select id="pve-auth" value={form.authMethod} onChange={(e) => set({ authMethod: e.target.value as PveForm['authMethod'] })}>
            <option value="key">SSH key (path)</option>
            <option value="password">Password</option>
          </select>
        </Field>
      </div>
      {form.authMethod === 'key' ? (
        <Field label="SSH key path" htmlFor="pve-key">
          <div className="path-row">
            <input id="pve-key" value={form.keyPath} placeholder="~/.ssh/id_ed25519" onChange={(e) => set({ keyPath: e.target.value })} />
            <button type="button" className="btn btn-small" disabled={opening} onClick={() => void chooseKey()}>
              {opening ? 'Opening…' : 'Choose key file…'}
            </button>
          </div>
        </Field>
      ) : (
        <Field label="Password" htmlFor="pve-password" hint={KEYCHAIN_HINT}>
          <SecretField id="pve-password" value={form.password} placeholder={reconnect ? UNCHANGED_PASSWORD : 'SSH password'} onChange={(password) => set({ password })} />
        </Field>
      )}
      {picker.element}
    </DialogFrame>
  );
}
