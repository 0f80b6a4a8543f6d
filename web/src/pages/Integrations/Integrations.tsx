// Where an administrator connects Proxmox instances, the mail account and an
// AI key, disconnects them, tests the key, sends a test mail and imports guests.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { IconCaretDown, IconCaretRight } from '../../components/icons';
import { Modal } from '../../components/Modal';
import { useToast } from '../../components/Toasts';
import { useAction } from '../../components/useAction';
import { EmptyState, Notice } from '../../components/ui';
import { Table } from '../../components/Table';
import { useListing } from '../../lib/listings';
import { useLabs } from '../../lib/hooks';
import { invoke } from '../../lib/ipc';
import type { PageProps } from '../../shell/pageProps';
import { AiCard } from './ai/AiCard';
import { AiDialog } from './ai/AiDialog';
import { discoveryOutcome, firstOfKind, isConnected, kindTitle, visibleCards, visibleRecords, type Integration } from './logic';
import { MailCard } from './mail/MailCard';
import { MailDialog } from './mail/MailDialog';
import { GuestList } from './pve/GuestList';
import { PveCard } from './pve/PveCard';
import { PveDialog } from './pve/PveDialog';
import { SandboxCard } from './sandbox/SandboxCard';
import { StatusPill } from './shared';
import './integrations.css';

type Dialog = { kind: 'pve' | 'ai' | 'mail'; record: Integration | null };

/** The focus another page hands over: a Proxmox instance whose guests should be discovered at once. */
export function discoveryRequest(focus: unknown): string | null {
  if (!focus || typeof focus !== 'object') return null;
  const id = (focus as { discoverIntegrationId?: unknown }).discoverIntegrationId;
  return typeof id === 'string' && id !== '' ? id : null;
}

export default function Integrations({ navigate, focus }: PageProps) {
  const toast = useToast();
  const [labs] = useLabs();
  const integrations = useListing('list_integrations');
  const list = useMemo(() => integrations.data ?? [], [integrations.data]);
  const loaded = integrations.data !== null || integrations.error !== null;
  const loadError = integrations.error;
  const load = integrations.reload;
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const [guests, setGuests] = useState<Integration | null>(null);
  const [unfolded, setUnfolded] = useState<string | null>(null);
  const tests = useAction<string>();
  const testing = tests.running;
  const disconnects = useAction();
  const [focused, setFocused] = useState<string | null>(null);
  const handled = useRef(new Set<string>());

  // Labs off closes an AI dialog that was open.
  useEffect(() => {
    if (!labs) setDialog((d) => (d?.kind === 'ai' ? null : d));
  }, [labs]);

  const toServers = useCallback((id: string) => navigate('servers', { pveIntegrationId: id }), [navigate]);

  // A discovery asked for by another page, handled once per id after the first load.
  const requested = discoveryRequest(focus);
  useEffect(() => {
    if (!loaded || !requested || handled.current.has(requested)) return;
    handled.current.add(requested);
    const outcome = discoveryOutcome(requested, list, loadError !== null);
    if ('open' in outcome) {
      setGuests(outcome.open);
      setFocused(outcome.open.id);
    } else toast.push(outcome.warn, 'warn');
  }, [loaded, requested, list, loadError, toast]);

  const disconnect = (record: Integration) =>
    disconnects.run(
      async () => {
        await invoke('disconnect_integration', { id: record.id });
        toast.push(`Disconnected ${record.name}`, 'info');
        setGuests((g) => (g?.id === record.id ? null : g));
        setUnfolded((u) => (u === record.id ? null : u));
        void load();
      },
      (text) => `Failed to disconnect: ${text}`,
    );

  const testKey = (record: Integration) =>
    tests.runFor(
      record.id,
      async () => {
        const text = await invoke('test_ai_connection', { integrationId: record.id });
        toast.push(String(text), 'ok');
      },
      (text) => `AI key check failed: ${text}`,
    );

  const onConnected = (record: Integration, kind: Dialog['kind']) => {
    setDialog(null);
    toast.push(`Connected ${record?.name ?? ''}`, 'ok');
    void load();
    if (kind === 'pve' && record?.id) toServers(record.id);
  };

  const records = visibleRecords(list, labs);
  const mail = firstOfKind(list, 'mail');

  const cards: Record<string, ReactNode> = {
    pve: <PveCard key="pve" list={list} onDiscover={setGuests} onOpenInServers={toServers} onConnect={(record) => setDialog({ kind: 'pve', record })} onDisconnect={(r) => void disconnect(r)} />,
    ai: <AiCard key="ai" onConnect={() => setDialog({ kind: 'ai', record: firstOfKind(list, 'ai') ?? null })} />,
    sandbox: <SandboxCard key="sandbox" />,
    mail: <MailCard key="mail" mail={mail} onConnect={(record) => setDialog({ kind: 'mail', record })} />,
  };

  return (
    <div className="page integrations-page">
      <header className="page-head">
        <h1>Integrations</h1>
        <p className="page-sub">Connect Proxmox, alerts, and optional AI providers.</p>
      </header>
      {loadError !== null ? <Notice tone="bad">Failed to load integrations: {loadError}</Notice> : null}
      <div className="integration-cards">{visibleCards(labs).map((k) => cards[k])}</div>

      <section className="card">
        <header className="card-head">
          <h2 className="card-title">Connected</h2>
        </header>
        <div className="card-body">
          {!loaded && list.length === 0 ? (
            <p className="loading">Loading…</p>
          ) : list.length === 0 ? (
            <EmptyState title="No integrations yet" hint="Connect one of the cards above to get started." />
          ) : (
            <Table
              className="integrations-table"
              rows={records}
              rowKey={(r) => r.id}
              rowProps={(r) => ({ 'data-integration-id': r.id })}
              columns={[
                {
                  label: 'Guests',
                  cell: (r) => {
                    const open = unfolded === r.id;
                    return r.kind === 'pve' && isConnected(r) ? (
                      <button type="button" className="icon-btn" aria-label="toggle discovered vms" aria-expanded={open} onClick={() => setUnfolded(open ? null : r.id)}>
                        {open ? <IconCaretDown /> : <IconCaretRight />}
                      </button>
                    ) : null;
                  },
                },
                { head: 'Name', cell: (r) => r.name },
                { head: 'Kind', cell: (r) => kindTitle(r.kind) },
                { head: 'Status', cell: (r) => <StatusPill status={r.status} /> },
                { head: 'Detail', className: 'mono', cell: (r) => r.detail },
                {
                  label: 'Actions',
                  cell: (r) => (
                    <div className="integration-actions">
                      {r.kind === 'ai' && isConnected(r) ? (
                        <button type="button" className="btn btn-small" disabled={testing === r.id} onClick={() => void testKey(r)}>
                          {testing === r.id ? 'Testing…' : 'Test key'}
                        </button>
                      ) : null}
                      <button type="button" className="btn btn-small" onClick={() => void disconnect(r)}>
                        Disconnect
                      </button>
                    </div>
                  ),
                },
              ]}
              detail={(r) =>
                r.kind === 'pve' && isConnected(r) && unfolded === r.id ? (
                  <tr className="guest-row">
                    <td colSpan={6}>
                      <GuestList record={r} onImported={() => {}} />
                    </td>
                  </tr>
                ) : null
              }
            />
          )}
        </div>
      </section>

      {guests ? (
        <Modal title={`Discovered VMs — ${guests.name}`} wide onClose={() => setGuests(null)}>
          <GuestList
            record={guests}
            onImported={() => {
              if (focused !== guests.id) return;
              const id = guests.id;
              setGuests(null);
              setFocused(null);
              toServers(id);
            }}
          />
        </Modal>
      ) : null}

      {dialog?.kind === 'pve' ? <PveDialog record={dialog.record} onClose={() => setDialog(null)} onConnected={(r) => onConnected(r, 'pve')} /> : null}
      {dialog?.kind === 'ai' && labs ? <AiDialog onClose={() => setDialog(null)} onConnected={(r) => onConnected(r, 'ai')} /> : null}
      {dialog?.kind === 'mail' ? <MailDialog record={dialog.record} onClose={() => setDialog(null)} onConnected={(r) => onConnected(r, 'mail')} /> : null}
    </div>
  );
}
