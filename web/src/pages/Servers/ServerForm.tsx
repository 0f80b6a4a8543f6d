// The add / edit dialog of one server.
import { useState, type FormEvent } from 'react';
import { Modal } from '../../components/Modal';
import { useToast } from '../../components/Toasts';
import { useAction } from '../../components/useAction';
import { Field } from '../../components/ui';
import { invoke } from '../../lib/ipc';
import { readPollInterval, readSshPort } from '../../lib/settings';
import {
  DB_ENGINES,
  DB_ENGINE_NOTE,
  FORM_PROTOCOLS,
  JUMP_NOTE,
  METRIC_SOURCES,
  OS_CHOICES,
  SANDBOX_WARNING,
  credentialsFor,
  formFor,
  formReady,
  formRecord,
  jumpCandidates,
  providerChoices,
  type Authentication,
  type Server,
  type ServerForm as FormState,
} from './model';

export interface ServerFormProps {
  server: Server | null;
  servers: readonly Server[];
  auths: readonly Authentication[];
  onClose: () => void;
  onSaved: () => void;
}

export function ServerForm({ server, servers, auths, onClose, onSaved }: ServerFormProps) {
  const toast = useToast();
  const [form, setForm] = useState<FormState>(() => formFor(server, { sshPort: readSshPort(), pollInterval: readPollInterval() }));
  const saves = useAction();
  const busy = saves.busy;
  const set = (change: Partial<FormState>) => setForm((f) => ({ ...f, ...change }));
  const setRow = (p: (typeof FORM_PROTOCOLS)[number], change: Partial<FormState['rows']['ssh']>) =>
    setForm((f) => ({ ...f, rows: { ...f.rows, [p]: { ...f.rows[p], ...change } } }));

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!formReady(form) || busy) return;
    const record = formRecord(form, server);
    await saves.run(async () => {
      if (server) {
        await invoke('update_server', { id: server.id, patch: record });
        toast.push('Server updated.', 'ok');
      } else {
        const added = await invoke('add_server', { input: record });
        toast.push(`Added ${added?.name ?? String(record.name)}.`, 'ok');
      }
      onClose();
      onSaved();
    });
  };

  const candidates = jumpCandidates(servers, server?.id ?? null);
  const id = (name: string) => `server-form-${name}`;

  return (
    <Modal title={server ? `Edit server — ${server.name}` : 'Add server'} onClose={onClose} wide>
      <form className="form server-form" onSubmit={submit}>
        <div className="grid2">
          <Field label="Name" htmlFor={id('name')}>
            <input id={id('name')} value={form.name} placeholder="web-02" autoFocus onChange={(e) => set({ name: e.target.value })} />
          </Field>
          <Field label="Host" htmlFor={id('host')}>
            <input id={id('host')} value={form.host} placeholder="203.0.113.40" onChange={(e) => set({ host: e.target.value })} />
          </Field>
          <Field label="Group" htmlFor={id('group')}>
            <input id={id('group')} value={form.group} placeholder="Production" onChange={(e) => set({ group: e.target.value })} />
          </Field>
          <Field label="OS" htmlFor={id('os')}>
            <select id={id('os')} value={form.os} onChange={(e) => set({ os: e.target.value })}>
              {OS_CHOICES.map(([v, label]) => (
                <option key={v} value={v}>
                  {label}
                </option>
              ))}
            </select>
          </Field>
          <Field label="Tags (comma separated)" htmlFor={id('tags')}>
            <input id={id('tags')} value={form.tags} placeholder="prod, nginx" onChange={(e) => set({ tags: e.target.value })} />
          </Field>
          <Field label="Cloud provider (optional)" htmlFor={id('cloud')}>
            <select id={id('cloud')} value={form.cloudProvider} onChange={(e) => set({ cloudProvider: e.target.value })}>
              <option value="">Self-hosted / unspecified</option>
              {providerChoices(form.cloudProvider).map((p) => (
                <option key={p} value={p}>
                  {p}
                </option>
              ))}
            </select>
          </Field>
          <Field label="Machine type (optional)" htmlFor={id('type')}>
            <input id={id('type')} value={form.instanceType} placeholder="Provider instance or VM type" onChange={(e) => set({ instanceType: e.target.value })} />
          </Field>
        </div>
        <p className="note">Inventory details only. No cloud account or credentials are connected.</p>

        <fieldset className="field-group">
          <legend>Access</legend>
          {FORM_PROTOCOLS.map((p) => {
            const row = form.rows[p];
            const label = p.toUpperCase();
            return (
              <div key={p} className="access-row">
                <label className="check">
                  <input type="checkbox" checked={row.on} onChange={(e) => setRow(p, { on: e.target.checked })} />
                  {label}
                </label>
                <input aria-label={`${label} port`} className="access-port" value={row.port} placeholder="port" inputMode="numeric" onChange={(e) => setRow(p, { port: e.target.value })} />
                <select aria-label={`${label} credential`} value={row.authId} onChange={(e) => setRow(p, { authId: e.target.value })}>
                  <option value="">Bind authentication later</option>
                  {credentialsFor(p, auths).map((a) => (
                    <option key={a.id} value={a.id}>
                      {a.name}
                    </option>
                  ))}
                  {row.authId !== '' && !credentialsFor(p, auths).some((a) => a.id === row.authId) ? <option value={row.authId}>{auths.find((a) => a.id === row.authId)?.name ?? row.authId}</option> : null}
                </select>
              </div>
            );
          })}
        </fieldset>

        <Field label="Reach via jump host (optional)" htmlFor={id('jump')} hint={JUMP_NOTE}>
          <select id={id('jump')} value={form.jumpServerId} onChange={(e) => set({ jumpServerId: e.target.value })}>
            <option value="">None — connect directly</option>
            {candidates.map((s) => (
              <option key={s.id} value={s.id}>
                {s.name}
              </option>
            ))}
            {form.jumpServerId !== '' && !candidates.some((s) => s.id === form.jumpServerId) ? <option value={form.jumpServerId}>{servers.find((s) => s.id === form.jumpServerId)?.name ?? form.jumpServerId}</option> : null}
          </select>
        </Field>

        <div className="grid2">
          <Field label="Metric source" htmlFor={id('metrics')}>
            <select id={id('metrics')} value={form.metricSource} onChange={(e) => set({ metricSource: e.target.value })}>
              {METRIC_SOURCES.map(([v, label]) => (
                <option key={v} value={v}>
                  {label}
                </option>
              ))}
              {!METRIC_SOURCES.some(([v]) => v === form.metricSource) ? <option value={form.metricSource}>{form.metricSource}</option> : null}
            </select>
          </Field>
          <Field label="Interval (s)" htmlFor={id('interval')}>
            <input id={id('interval')} type="number" min={5} value={form.pollIntervalSec} onChange={(e) => set({ pollIntervalSec: e.target.value })} />
          </Field>
        </div>

        <Field label="Database engine (optional)" htmlFor={id('db')} hint={DB_ENGINE_NOTE}>
          <select id={id('db')} value={form.dbEngine} onChange={(e) => set({ dbEngine: e.target.value })}>
            <option value="">Not a database server</option>
            {DB_ENGINES.map((d) => (
              <option key={d.key} value={d.key}>
                {d.managed ? `${d.label} — managed/cloud` : d.label}
              </option>
            ))}
            {form.dbEngine !== '' && !DB_ENGINES.some((d) => d.key === form.dbEngine) ? <option value={form.dbEngine}>{form.dbEngine}</option> : null}
          </select>
        </Field>

        <label className="check">
          <input type="checkbox" checked={form.isSandbox} onChange={(e) => set({ isSandbox: e.target.checked })} />
          This is a disposable sandbox/test server
        </label>
        {form.isSandbox ? <div className="notice notice-warn">{SANDBOX_WARNING}</div> : null}

        <div className="modal-foot">
          <button type="button" className="btn" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="btn btn-primary" disabled={!formReady(form) || busy}>
            {server ? 'Save changes' : 'Add server'}
          </button>
        </div>
      </form>
    </Modal>
  );
}
