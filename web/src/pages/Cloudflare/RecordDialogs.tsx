// The zone view's dialogs: add, edit, copy or move, BIND export and import.
import { useState } from 'react';
import { Modal } from '../../components/Modal';
import { useToast } from '../../components/Toasts';
import { useAction } from '../../components/useAction';
import { EmptyState, Field } from '../../components/ui';
import { errorText } from '../../lib/errors';
import { invoke, type ArgsOf } from '../../lib/ipc';
import { useCoreQuery } from '../../lib/query';
import type { CfZoneSummary, DnsRecord } from '../../generated/commands';
import { editedRecord, editProblem, isEnterprise, isProxiable, isStructured, s, transferToast, type EditForm } from './logic';
import { Callout } from './parts';

const TYPES = ['A', 'AAAA', 'CNAME', 'TXT', 'MX', 'NS', 'SRV', 'CAA'];
const TTLS = [
  [1, 'Auto'],
  [300, '5 min'],
  [3600, '1 hour'],
  [86400, '1 day'],
] as const;

interface Base {
  zone: CfZoneSummary;
  onClose: () => void;
}

function Footer({ onClose, busy, label, busyLabel, onGo, disabled, danger }: { onClose: () => void; busy: boolean; label: string; busyLabel: string; onGo: () => void; disabled?: boolean; danger?: boolean }) {
  return (
    <>
      <button type="button" className="btn" onClick={onClose}>
        Cancel
      </button>
      <button type="button" className={`btn ${danger ? 'btn-danger' : 'btn-primary'}`} disabled={busy || disabled} onClick={onGo}>
        {busy ? busyLabel : label}
      </button>
    </>
  );
}

export function AddRecordDialog({ zone, onClose, onDone }: Base & { onDone: () => void }) {
  const [type, setType] = useState('A');
  const [name, setName] = useState('');
  const [content, setContent] = useState('');
  const [priority, setPriority] = useState('');
  const [ttl, setTtl] = useState(1);
  const [proxied, setProxied] = useState(true);
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const prio = type === 'MX' || type === 'SRV';

  const go = async () => {
    if (!name.trim() || !content.trim()) return setProblem('Name and content are required.');
    const rec: ArgsOf<'add_record'>['rec'] = { zoneId: zone.id, type, name: name.trim(), content: content.trim(), proxied, ttl };
    if (prio) rec.priority = priority.trim() === '' ? 0 : Number(priority);
    setBusy(true);
    try {
      await invoke('add_record', { rec });
      onDone();
    } catch (err) {
      setProblem(errorText(err));
      setBusy(false);
    }
  };

  return (
    <Modal title="Add DNS record" onClose={onClose} footer={<Footer onClose={onClose} busy={busy} label="Add record" busyLabel="Adding…" onGo={() => void go()} />}>
      {problem ? <Callout tone="bad">{problem}</Callout> : null}
      <Field label="Type" htmlFor="cf-add-type">
        <select id="cf-add-type" value={type} onChange={(e) => setType(e.target.value)}>
          {TYPES.map((t) => (
            <option key={t}>{t}</option>
          ))}
        </select>
      </Field>
      <Field label="Name" htmlFor="cf-add-name">
        <input id="cf-add-name" value={name} placeholder={`www.${zone.name}`} onChange={(e) => setName(e.target.value)} />
      </Field>
      <Field label="Content" htmlFor="cf-add-content">
        <input id="cf-add-content" value={content} placeholder="203.0.113.10" onChange={(e) => setContent(e.target.value)} />
      </Field>
      {prio ? (
        <Field label="Priority" htmlFor="cf-add-prio">
          <input id="cf-add-prio" type="number" value={priority} onChange={(e) => setPriority(e.target.value)} />
        </Field>
      ) : null}
      <Field label="TTL" htmlFor="cf-add-ttl">
        <select id="cf-add-ttl" value={ttl} onChange={(e) => setTtl(Number(e.target.value))}>
          {TTLS.map(([v, l]) => (
            <option key={v} value={v}>
              {l}
            </option>
          ))}
        </select>
      </Field>
      <Field label="Proxy status" htmlFor="cf-add-proxy">
        <select id="cf-add-proxy" value={proxied ? 'on' : 'off'} onChange={(e) => setProxied(e.target.value === 'on')}>
          <option value="on">Proxied</option>
          <option value="off">DNS only</option>
        </select>
      </Field>
    </Modal>
  );
}

export function EditRecordDialog({ zone, record, onClose, onDone }: Base & { record: DnsRecord; onDone: () => void }) {
  const structured = isStructured(record);
  const proxiable = isProxiable(record.type);
  const enterprise = isEnterprise(zone);
  const [form, setForm] = useState<EditForm>({
    name: record.name,
    content: record.content,
    priority: record.priority !== undefined && record.priority !== null ? String(record.priority) : '',
    data: structured ? JSON.stringify(record.data, null, 2) : '',
    ttl: record.ttl,
    proxied: record.proxied,
  });
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const set = (patch: Partial<EditForm>) => setForm((f) => ({ ...f, ...patch }));
  const standard = [1, 30, 60, 300, 3600, 86400];
  const ttlOptions: [number, string][] = [[1, 'Auto']];
  if (!standard.includes(record.ttl)) ttlOptions.push([record.ttl, `${record.ttl} sec`]);
  if (enterprise) ttlOptions.push([30, '30 sec']);
  for (const t of [60, 300, 3600, 86400]) ttlOptions.push([t, `${t} sec`]);
  const ttlLocked = proxiable && form.proxied;
  const showPrio = record.type === 'MX' || (record.type === 'SRV' && !structured);

  const go = async () => {
    const p = editProblem(record, form, enterprise);
    if (p) return setProblem(p);
    setBusy(true);
    try {
      await invoke('update_record', { record: editedRecord(record, form) });
      onDone();
    } catch (err) {
      setProblem(errorText(err));
      setBusy(false);
    }
  };

  return (
    <Modal title={`Edit ${record.type} record`} onClose={onClose} footer={<Footer onClose={onClose} busy={busy} label="Save changes" busyLabel="Saving…" onGo={() => void go()} />}>
      {problem ? <Callout tone="bad">{problem}</Callout> : null}
      <Field label="Type">
        <span className="cf-mono">{record.type}</span>
      </Field>
      <Field label="Name" htmlFor="cf-edit-name">
        <input id="cf-edit-name" value={form.name} onChange={(e) => set({ name: e.target.value })} />
      </Field>
      {!structured ? (
        <Field label="Content" htmlFor="cf-edit-content">
          <input id="cf-edit-content" value={form.content} onChange={(e) => set({ content: e.target.value })} />
        </Field>
      ) : null}
      {showPrio ? (
        <Field label="Priority" htmlFor="cf-edit-prio">
          <input id="cf-edit-prio" type="number" min={0} max={65535} value={form.priority} onChange={(e) => set({ priority: e.target.value })} />
        </Field>
      ) : null}
      {structured ? (
        <Field label="Structured data (JSON)" htmlFor="cf-edit-data">
          <textarea id="cf-edit-data" rows={8} className="cf-mono" value={form.data} onChange={(e) => set({ data: e.target.value })} />
        </Field>
      ) : null}
      <Field label="TTL" htmlFor="cf-edit-ttl">
        <select id="cf-edit-ttl" value={ttlLocked ? 1 : form.ttl} disabled={ttlLocked} onChange={(e) => set({ ttl: Number(e.target.value) })}>
          {ttlOptions.map(([v, l]) => (
            <option key={v} value={v}>
              {l}
            </option>
          ))}
        </select>
      </Field>
      {proxiable ? (
        <Field label="Proxy status" htmlFor="cf-edit-proxy">
          <select id="cf-edit-proxy" value={form.proxied ? 'on' : 'off'} onChange={(e) => set({ proxied: e.target.value === 'on' })}>
            <option value="on">Proxied</option>
            <option value="off">DNS only</option>
          </select>
        </Field>
      ) : null}
    </Modal>
  );
}

export function TransferDialog({ zone, zones, record, mode, onClose, onDone }: Base & { zones: CfZoneSummary[]; record: DnsRecord; mode: 'copy' | 'cut'; onDone: (allMoved: boolean) => void }) {
  const toast = useToast();
  const others = zones.filter((z) => z.id !== zone.id);
  const [chosen, setChosen] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);

  const go = async () => {
    if (chosen.length === 0) return setProblem('Select at least one target domain.');
    setBusy(true);
    try {
      const rows = await invoke('transfer_record', { recordId: record.id, targetZoneIds: chosen, mode });
      const list = Array.isArray(rows) ? rows : [];
      const t = transferToast(list, mode);
      toast.push(t.text, t.tone);
      onDone(mode === 'cut' && list.every((r) => r.ok));
    } catch (err) {
      setProblem(errorText(err));
      setBusy(false);
    }
  };

  const title = `${mode === 'copy' ? 'Copy' : 'Cut & move'} ${record.type} ${record.name}`;
  return (
    <Modal title={title} onClose={onClose} footer={<Footer onClose={onClose} busy={busy} label={mode === 'copy' ? 'Copy' : 'Move'} busyLabel="Working…" onGo={() => void go()} />}>
      {problem ? <Callout tone="bad">{problem}</Callout> : null}
      <p>Select target domain(s). The record name will be adapted to each target automatically.</p>
      {others.length === 0 ? (
        <EmptyState title="No other domains" hint="Add another domain to copy or move records into it." />
      ) : (
        <ul className="cf-zone-list">
          {others.map((z) => (
            <li key={z.id}>
              <label>
                <input type="checkbox" checked={chosen.includes(z.id)} onChange={(e) => setChosen((c) => (e.target.checked ? [...c, z.id] : c.filter((id) => id !== z.id)))} />
                <span className="cf-zone-name">{z.name}</span>
                <span className="cf-muted">{z.recordCount} records</span>
              </label>
            </li>
          ))}
        </ul>
      )}
    </Modal>
  );
}

export function ExportDialog({ zone, onClose }: Base) {
  const toast = useToast();
  const copying = useAction();
  // Read afresh each time the dialog opens.
  const exported = useCoreQuery(['export_dns', zone.id], () => invoke('export_dns', { zoneId: zone.id }), { afresh: true });
  const bind = exported.data;
  const problem = exported.error;
  const copy = () =>
    copying.run(async () => {
      await navigator.clipboard.writeText(bind?.bind ?? '');
      toast.push('BIND zone file copied to the clipboard.', 'ok');
    });
  return (
    <Modal
      wide
      title={`Export DNS — ${zone.name}`}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn" onClick={onClose}>
            Close
          </button>
          <button type="button" className="btn btn-primary" disabled={!bind} onClick={() => void copy()}>
            Copy zone file
          </button>
        </>
      }
    >
      {problem ? (
        <Callout tone="bad">{problem}</Callout>
      ) : !bind ? (
        <p className="cf-muted">Exporting…</p>
      ) : (
        <>
          <p>
            {bind.records} record{s(bind.records)} in standard BIND format, exactly as Cloudflare returns it.
          </p>
          <textarea className="cf-mono cf-bind" rows={14} readOnly value={bind.bind} aria-label="BIND zone file" />
        </>
      )}
    </Modal>
  );
}

export function ImportDialog({ zone, onClose, onImported }: Base & { onImported: (added: number) => void }) {
  const toast = useToast();
  const [text, setText] = useState('');
  const [proxied, setProxied] = useState(false);
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const [skipped, setSkipped] = useState<string[] | null>(null);

  const go = async () => {
    setBusy(true);
    setProblem(null);
    try {
      const r = await invoke('import_dns', { zoneId: zone.id, bind: text, proxied });
      onImported(r.added);
      const errors = Array.isArray(r.errors) ? r.errors : [];
      // Every reported error keeps the dialog open, even when Cloudflare
      // counted no failed record: closing would read as a clean import.
      if (r.failed > 0 || errors.length > 0) {
        setSkipped(errors);
        toast.push(`Imported ${r.added} record${s(r.added)}, ${r.failed} failed.`, r.added > 0 ? 'warn' : 'bad');
        setBusy(false);
      } else {
        toast.push(`Imported ${r.added} record${s(r.added)} into ${zone.name}.`, 'ok');
        onClose();
      }
    } catch (err) {
      setProblem(errorText(err));
      setBusy(false);
    }
  };

  return (
    <Modal
      wide
      title={`Import DNS — ${zone.name}`}
      onClose={onClose}
      footer={<Footer onClose={onClose} busy={busy} label="Import records" busyLabel="Importing…" disabled={text.trim() === ''} onGo={() => void go()} />}
    >
      {problem ? <Callout tone="bad">{problem}</Callout> : null}
      {skipped ? (
        <Callout tone="am">
          <b>
            {skipped.length} line{s(skipped.length)} skipped
          </b>
          <ul>
            {skipped.map((e, i) => (
              <li key={i}>{e}</li>
            ))}
          </ul>
        </Callout>
      ) : null}
      <p>Paste a BIND zone file. Records outside {zone.name} and unsupported types are reported instead of imported; existing records are never replaced.</p>
      <textarea className="cf-mono cf-bind" rows={12} value={text} placeholder={`www.${zone.name}.\t1\tIN\tA\t203.0.113.10`} onChange={(e) => setText(e.target.value)} aria-label="BIND zone file" />
      <label className="cf-check">
        <input type="checkbox" checked={proxied} onChange={(e) => setProxied(e.target.checked)} /> Proxy imported A / AAAA / CNAME records through Cloudflare
      </label>
    </Modal>
  );
}
