// A server's inventory details edited in a dialog: name, host, group, OS, tags and labels.
import { useState, type FormEvent } from 'react';
import { Modal } from '../../../components/Modal';
import { useToast } from '../../../components/Toasts';
import { useAction } from '../../../components/useAction';
import { Field } from '../../../components/ui';
import { invoke } from '../../../lib/ipc';
import { OS_CHOICES, blankToNull, providerChoices, splitTags, type Server } from '../model';

export function DetailsDialog({ server, onClose, reload }: { server: Server; onClose: () => void; reload: () => void }) {
  const toast = useToast();
  const [name, setName] = useState(server.name);
  const [host, setHost] = useState(server.host);
  const [group, setGroup] = useState(server.group ?? '');
  const [os, setOs] = useState(server.os);
  const [tags, setTags] = useState(server.tags.join(', '));
  const [cloud, setCloud] = useState(server.cloudProvider ?? '');
  const [type, setType] = useState(server.instanceType ?? '');
  const saves = useAction();
  const busy = saves.busy;

  const save = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    if (name.trim() === '') {
      toast.push('Name is required.', 'warn');
      return;
    }
    await saves.run(async () => {
      await invoke('update_server', {
        id: server.id,
        patch: { name: name.trim(), host: host.trim(), os, group: blankToNull(group), tags: splitTags(tags), cloudProvider: cloud === '' ? null : cloud, instanceType: blankToNull(type) },
      });
      toast.push('Server updated.', 'ok');
      onClose();
      reload();
    });
  };

  const id = (n: string) => `details-${n}`;
  return (
    <Modal title={`Edit ${server.name}`} onClose={() => !busy && onClose()}>
      <form className="form" onSubmit={save}>
        <Field label="Name" htmlFor={id('name')}>
          <input id={id('name')} value={name} autoFocus onChange={(e) => setName(e.target.value)} />
        </Field>
        <Field label="Host" htmlFor={id('host')}>
          <input id={id('host')} value={host} placeholder="203.0.113.40" onChange={(e) => setHost(e.target.value)} />
        </Field>
        <div className="grid2">
          <Field label="Group" htmlFor={id('group')}>
            <input id={id('group')} value={group} placeholder="Production" onChange={(e) => setGroup(e.target.value)} />
          </Field>
          <Field label="OS" htmlFor={id('os')}>
            <select id={id('os')} value={os} onChange={(e) => setOs(e.target.value)}>
              {OS_CHOICES.map(([v, label]) => (
                <option key={v} value={v}>
                  {label}
                </option>
              ))}
              {!OS_CHOICES.some(([v]) => v === os) ? <option value={os}>{os}</option> : null}
            </select>
          </Field>
        </div>
        <Field label="Tags (comma separated)" htmlFor={id('tags')}>
          <input id={id('tags')} value={tags} placeholder="prod, nginx" onChange={(e) => setTags(e.target.value)} />
        </Field>
        <div className="grid2">
          <Field label="Cloud provider (optional)" htmlFor={id('cloud')}>
            <select id={id('cloud')} value={cloud} onChange={(e) => setCloud(e.target.value)}>
              <option value="">Self-hosted / unspecified</option>
              {providerChoices(cloud).map((p) => (
                <option key={p} value={p}>
                  {p}
                </option>
              ))}
            </select>
          </Field>
          <Field label="Machine type (optional)" htmlFor={id('type')}>
            <input id={id('type')} value={type} placeholder="Provider instance or VM type" onChange={(e) => setType(e.target.value)} />
          </Field>
        </div>
        <p className="note">Inventory labels only; no cloud account or credentials are connected. Access methods, credentials, jump host, and database engine are edited in the cards below.</p>
        <div className="modal-foot">
          <button type="button" className="btn" disabled={busy} onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="btn btn-primary" disabled={busy}>
            {busy ? 'Saving…' : 'Save changes'}
          </button>
        </div>
      </form>
    </Modal>
  );
}
