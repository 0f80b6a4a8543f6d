// One zone: its SSL mode and DNS records, with the record dialogs.
import { useCallback, useEffect, useState } from 'react';
import { useConfirm } from '../../components/Confirm';
import { ContextMenu } from '../../components/ContextMenu';
import { useToast } from '../../components/Toasts';
import { useAction } from '../../components/useAction';
import { Card, EmptyState } from '../../components/ui';
import { Table } from '../../components/Table';
import { asList } from '../../lib/answers';
import { useCoreQuery } from '../../lib/query';
import { invoke } from '../../lib/ipc';
import type { CfZoneSummary, DnsRecord } from '../../generated/commands';
import type { ZonesUpdate } from './Cloudflare';
import { Callout, Pill } from './parts';
import { AddRecordDialog, EditRecordDialog, ExportDialog, ImportDialog, TransferDialog } from './RecordDialogs';

const SSL_MODES = [
  ['off', 'Off'],
  ['flexible', 'Flexible'],
  ['full', 'Full'],
  ['strict', 'Full (strict)'],
] as const;

type Dialog =
  | { kind: 'add' }
  | { kind: 'edit'; record: DnsRecord }
  | { kind: 'transfer'; record: DnsRecord; mode: 'copy' | 'cut' }
  | { kind: 'export' }
  | { kind: 'import' };

export function ZoneView({ zone, zones, update, onBack }: { zone: CfZoneSummary; zones: CfZoneSummary[]; update: ZonesUpdate; onBack: () => void }) {
  const toast = useToast();
  const confirm = useConfirm();
  // Each opening of a zone loads its records afresh; a failed reload keeps the list shown.
  const listing = useCoreQuery(['list_records', zone.id], async () => asList<DnsRecord>(await invoke('list_records', { zoneId: zone.id })), { afresh: true });
  const { data: records, error, reload: reloadRecords } = listing;
  const reload = useCallback(() => reloadRecords(), [reloadRecords]);
  const sslSaves = useAction();
  const savingSsl = sslSaves.busy;
  const removals = useAction();
  const [menu, setMenu] = useState<{ x: number; y: number; record: DnsRecord } | null>(null);
  const [dialog, setDialog] = useState<Dialog | null>(null);

  const changeCount = (delta: number) => update((list) => list.map((z) => (z.id === zone.id ? { ...z, recordCount: Math.max(0, z.recordCount + delta) } : z)));

  // A menu left where it was opened would float over other rows as the page scrolls.
  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    window.addEventListener('scroll', close, true);
    return () => window.removeEventListener('scroll', close, true);
  }, [menu]);

  const setSsl = (mode: string) =>
    sslSaves.run(async () => {
      await invoke('set_ssl_mode', { zoneId: zone.id, mode });
      update((list) => list.map((z) => (z.id === zone.id ? { ...z, sslMode: mode } : z)));
      toast.push(`SSL mode set to ${mode} for ${zone.name}.`, 'ok');
    });

  const remove = async (r: DnsRecord) => {
    const yes = await confirm({ title: `Delete ${r.type} ${r.name}?`, message: `The ${r.type} record ${r.name} is removed from ${zone.name} at Cloudflare.`, confirmLabel: 'Delete record', danger: true });
    if (!yes) return;
    await removals.run(async () => {
      await invoke('delete_record', { recordId: r.id });
      toast.push(`Deleted ${r.type} ${r.name}.`, 'ok');
      changeCount(-1);
      void reload();
    });
  };

  return (
    <div className="cf-zone">
      <button type="button" className="btn btn-small" onClick={onBack}>
        ← Back
      </button>
      <Card title="Cloudflare settings" subtitle={zone.name}>
        <div className="cf-row">
          <label className="cf-field">
            <span className="field-label">SSL mode</span>
            <select aria-label="SSL mode" value={zone.sslMode} disabled={savingSsl} onChange={(e) => void setSsl(e.target.value)}>
              {SSL_MODES.map(([v, l]) => (
                <option key={v} value={v}>
                  {l}
                </option>
              ))}
              {SSL_MODES.some(([v]) => v === zone.sslMode) ? null : <option value={zone.sslMode}>{zone.sslMode}</option>}
            </select>
          </label>
          <Pill tone={zone.wafEnabled ? 'ok' : undefined}>WAF: {zone.wafEnabled ? 'on' : 'off'}</Pill>
          <Pill tone={zone.alwaysHttps ? 'ok' : undefined}>Always-HTTPS: {zone.alwaysHttps ? 'on' : 'off'}</Pill>
          <Pill>{zone.plan} plan</Pill>
        </div>
      </Card>
      <div className="cf-row cf-spread cf-head">
        <h2>DNS records</h2>
        <div className="cf-row">
          <button type="button" className="btn" onClick={() => setDialog({ kind: 'export' })}>
            Export BIND
          </button>
          <button type="button" className="btn" onClick={() => setDialog({ kind: 'import' })}>
            Import BIND
          </button>
          <button type="button" className="btn btn-primary" onClick={() => setDialog({ kind: 'add' })}>
            Add record
          </button>
        </div>
      </div>
      {error ? <Callout tone="bad">{error}</Callout> : null}
      {records === null ? (
        <p className="cf-muted">Loading records…</p>
      ) : records.length === 0 ? (
        <EmptyState title="No DNS records" hint="Add the first record for this domain." />
      ) : (
        <Table
          className="cf-table"
          virtual={42}
          rows={records}
          rowKey={(r) => r.id}
          label="DNS records"
          rowProps={(r) => ({
            onContextMenu: (e) => {
              e.preventDefault();
              setMenu({ x: e.clientX, y: e.clientY, record: r });
            },
          })}
          // One Tab stop for the records: Enter edits one, the menu key opens its menu.
          grid={{
            onEnter: (r) => setDialog({ kind: 'edit', record: r }),
            onMenu: (r, el) => {
              const box = el.getBoundingClientRect();
              setMenu({ x: box.left + 24, y: box.bottom, record: r });
            },
          }}
          columns={[
            { head: 'Type', cell: (r) => r.type },
            { head: 'Name', className: 'cf-mono', cell: (r) => r.name },
            {
              head: 'Content',
              className: 'cf-mono cf-wrap',
              cell: (r) => (
                <>
                  {r.content}
                  {r.priority !== undefined && r.priority !== null ? ` (prio ${r.priority})` : ''}
                </>
              ),
            },
            { head: 'Proxy', cell: (r) => (r.proxied ? <Pill tone="cy">proxied</Pill> : <span className="cf-muted">DNS only</span>) },
            { head: 'TTL', cell: (r) => (r.ttl === 1 ? 'auto' : r.ttl) },
            {
              head: 'Actions',
              cell: (r) => (
                <button type="button" className="btn btn-small" aria-label={`Edit ${r.type} ${r.name}`} onClick={() => setDialog({ kind: 'edit', record: r })}>
                  Edit
                </button>
              ),
            },
          ]}
        />
      )}
      {menu ? (
        <ContextMenu
          x={menu.x}
          y={menu.y}
          onClose={() => setMenu(null)}
          items={[
            { label: 'Edit record…', run: () => setDialog({ kind: 'edit', record: menu.record }) },
            { label: 'Copy to domain(s)…', run: () => setDialog({ kind: 'transfer', record: menu.record, mode: 'copy' }) },
            { label: 'Cut & move to domain(s)…', run: () => setDialog({ kind: 'transfer', record: menu.record, mode: 'cut' }) },
            { label: 'Delete', danger: true, run: () => void remove(menu.record) },
          ]}
        />
      ) : null}
      {dialog?.kind === 'add' ? (
        <AddRecordDialog
          zone={zone}
          onClose={() => setDialog(null)}
          onDone={() => {
            setDialog(null);
            changeCount(1);
            void reload();
            toast.push('Record added.', 'ok');
          }}
        />
      ) : null}
      {dialog?.kind === 'edit' ? (
        <EditRecordDialog
          zone={zone}
          record={dialog.record}
          onClose={() => setDialog(null)}
          onDone={() => {
            setDialog(null);
            void reload();
            toast.push('DNS record updated.', 'ok');
          }}
        />
      ) : null}
      {dialog?.kind === 'transfer' ? (
        <TransferDialog
          zone={zone}
          zones={zones}
          record={dialog.record}
          mode={dialog.mode}
          onClose={() => setDialog(null)}
          onDone={(allMoved) => {
            setDialog(null);
            if (allMoved) changeCount(-1);
            void reload();
          }}
        />
      ) : null}
      {dialog?.kind === 'export' ? <ExportDialog zone={zone} onClose={() => setDialog(null)} /> : null}
      {dialog?.kind === 'import' ? (
        <ImportDialog
          zone={zone}
          onClose={() => setDialog(null)}
          onImported={(added) => {
            changeCount(added);
            void reload();
          }}
        />
      ) : null}
    </div>
  );
}
