// One server: its head, the tabs other parts of the app fill, and the cards
// that read or change the inventory record (details, access, jump host, notes, system).
import { lazy, Suspense, useCallback, useEffect, useRef, useState, type FormEvent } from 'react';
import { useConfirm } from '../../components/Confirm';
import { IconClose } from '../../components/icons';
import { Modal } from '../../components/Modal';
import { useToast } from '../../components/Toasts';
import { useAction } from '../../components/useAction';
import { Boundary } from '../../components/Boundary';
import { Card, Field, Meter } from '../../components/ui';
import { TabPanel, WorkspaceTabs } from '../../components/WorkspaceTabs';
import { uptimeText } from '../../components/format';
import { Table } from '../../components/Table';
import { errorText } from '../../lib/errors';
import { invoke } from '../../lib/ipc';
import { readSshPort } from '../../lib/settings';
import { patchVisible, type PatchStatus } from './patch';
import {
  DEFAULT_PORTS,
  FORM_PROTOCOLS,
  OS_CHOICES,
  blankToNull,
  credentialsFor,
  featureAllowed,
  figuresUsable,
  finite,
  isFormProtocol,
  jumpCandidates,
  jumpDependents,
  newNoteId,
  noteCount,
  noteTitle,
  osLabel,
  portOrDefault,
  providerChoices,
  sourceLabel,
  splitTags,
  type AccessMethod,
  type Authentication,
  type FormProtocol,
  type Metrics,
  type Server,
  type ServerNote,
  serverWritable,
  terminalContainer,
} from './model';
import { ConnectionHeader, TerminalPanel, statusBadge, terminalAccess } from './TerminalPanel';
import type { TerminalStatus } from './TerminalView';
import { FactRows } from './Figures';
import { gbText, pctText, pollMetrics } from './metrics';
import { HypervisorCard } from './pve/HypervisorCard';
import { TestsPanel } from './TestsPanel';

export type ViewTab = 'terminal' | 'tests' | 'patches' | 'logs';

export interface ServerViewProps {
  server: Server;
  servers: readonly Server[];
  auths: readonly Authentication[];
  isAdmin: boolean;
  /** The user's grants; null for an administrator. */
  perms: Parameters<typeof featureAllowed>[0];
  patchStatus?: PatchStatus;
  metrics?: Metrics;
  tab: ViewTab;
  onTab: (tab: ViewTab) => void;
  onBack: () => void;
  /** Reload the page's list after a change. */
  reload: () => void;
  /** A notes save answered with this record. */
  onRecord: (server: Server) => void;
  /** Opens another access method's viewer. */
  onProtocol: (method: AccessMethod) => void;
  onFiles: () => void;
}

// The Patches tab loads the first time it is shown.
const PatchesTab = lazy(() => import('./PatchesTab').then((m) => ({ default: m.PatchesTab })));

export function ServerView({ server, servers, auths, isAdmin, perms, patchStatus, metrics: fleetFigures, tab, onTab, onBack, reload, onRecord, onProtocol, onFiles }: ServerViewProps) {
  const patchesShown = patchVisible(perms, server.id);
  const pending = patchStatus?.updates.length ?? 0;
  const metricsRight = featureAllowed(perms, server.id, 'metrics');
  const loadRight = isAdmin || (featureAllowed(perms, server.id, 'commands') && serverWritable(perms, server.id));
  const own = useOwnPoll(server, metricsRight && server.metricSource !== 'none');
  const metrics = own ?? fleetFigures;
  // The terminal mounts the first time its tab is shown and then stays, so the
  // session survives tab changes. Without a layout engine (tests) it stays out.
  const [terminalSeen, setTerminalSeen] = useState(tab === 'terminal');
  useEffect(() => {
    if (tab === 'terminal') setTerminalSeen(true);
  }, [tab]);
  const access = terminalAccess(server, perms, isAdmin);
  const terminalShown = terminalSeen && typeof ResizeObserver !== 'undefined';
  const [status, setStatus] = useState<TerminalStatus | null>(null);
  const [reconnectKey, setReconnectKey] = useState(0);
  const [focusKey, setFocusKey] = useState(0);
  const connect = () => {
    onTab('terminal');
    setTerminalSeen(true);
    setReconnectKey((k) => k + 1);
  };
  const showAccess = () => {
    const card = document.querySelector('.access-card');
    card?.scrollIntoView({ block: 'start' });
    card?.querySelector<HTMLSelectElement>('select')?.focus();
  };
  const [editing, setEditing] = useState(false);
  const [shortcuts, setShortcuts] = useState(false);
  const notesAllowed = isAdmin && !server.fromQuorvel;
  const [notesOpen, setNotesOpen] = useState(true);
  const noteTotal = server.notes?.length ?? 0;

  // "?" outside text fields opens the shortcuts list.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== '?' || e.defaultPrevented) return;
      const t = e.target as HTMLElement | null;
      if (t && (t.closest('input, textarea, select, [contenteditable="true"]') || t.closest('.modal'))) return;
      setShortcuts(true);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  return (
    <div className="page server-view">
      <header className="page-head server-view-head">
        <button type="button" className="btn btn-small" onClick={onBack}>
          Servers
        </button>
        <ConnectionHeader
          server={server}
          auths={auths}
          isAdmin={isAdmin}
          access={access}
          status={status}
          onConnect={connect}
          onShowAccess={showAccess}
          onProtocol={(m) => {
            if (m.protocol === 'ssh' || m.protocol === 'docker') setFocusKey((k) => k + 1);
            onProtocol(m);
          }}
        />
        <div className="server-view-actions">
          {notesAllowed ? (
            <button type="button" className="btn btn-small" aria-pressed={notesOpen} onClick={() => setNotesOpen(!notesOpen)}>
              Notes{noteTotal > 0 ? <span className="badge">{noteTotal}</span> : null}
            </button>
          ) : null}
          <button type="button" className="btn btn-small" aria-label="Keyboard shortcuts" title="Keyboard shortcuts" onClick={() => setShortcuts(true)}>
            ?
          </button>
          {isAdmin ? (
            <button type="button" className="btn btn-small" onClick={() => setEditing(true)}>
              Edit
            </button>
          ) : null}
        </div>
      </header>

      <div className="server-view-body">
        <div className="server-view-main">
          <WorkspaceTabs
            label="Server"
            idPrefix="server"
            active={tab}
            onChange={(t) => onTab(t as ViewTab)}
            tabs={[
              { id: 'terminal', label: 'Terminal', badge: statusBadge(status), info: `${terminalContainer(server) !== null ? 'Container shell through the local docker client' : 'Live SSH session'}. Drag the bottom edge to adjust terminal height.` },
              { id: 'tests', label: 'Tests' },
              ...(patchesShown ? [{ id: 'patches', label: 'Patches', badge: pending > 0 ? pending : undefined, info: 'Available updates and patch actions for this server.' }] : []),
              { id: 'logs', label: 'Logs' },
            ]}
          />
          <TabPanel id="terminal" idPrefix="server" active={tab === 'terminal'} label="Terminal">
            <TerminalPanel
              server={server}
              access={access}
              mounted={terminalShown}
              active={tab === 'terminal'}
              figures={
                metricsRight ? (
                  <Boundary resetKey={metrics}>
                    <LiveReadout server={server} metrics={metrics} />
                  </Boundary>
                ) : null
              }
              reconnectKey={reconnectKey}
              focusKey={focusKey}
              jumpEditor={isAdmin ? <JumpHostEditor server={server} servers={servers} reload={reload} /> : null}
              status={status}
              onStatus={setStatus}
              onFiles={onFiles}
            />
          </TabPanel>
          <TabPanel id="tests" idPrefix="server" active={tab === 'tests'} label="Tests">
            {metricsRight || loadRight ? (
              <>
                <p className="note">Run diagnostics and inspect their results.</p>
                <TestsPanel server={server} pingAllowed={metricsRight} loadAllowed={loadRight} engineEditAllowed={isAdmin} />
              </>
            ) : null}
          </TabPanel>
          {patchesShown ? (
            <TabPanel id="patches" idPrefix="server" active={tab === 'patches'} label="Patches">
              {tab === 'patches' ? (
                <Suspense fallback={<p>Loading…</p>}>
                  <PatchesTab server={server} isAdmin={isAdmin} perms={perms} status={patchStatus} reload={reload} />
                </Suspense>
              ) : null}
            </TabPanel>
          ) : null}
          <TabPanel id="logs" idPrefix="server" active={tab === 'logs'} label="Logs">
            {null}
          </TabPanel>
        </div>
        <aside className="server-view-cards">
          {isAdmin ? (
            <Boundary resetKey={server}>
              <AccessCard server={server} auths={auths} reload={reload} />
            </Boundary>
          ) : null}
          {notesAllowed && notesOpen ? (
            <Boundary resetKey={server}>
              <NotesCard server={server} onRecord={onRecord} onClose={() => setNotesOpen(false)} />
            </Boundary>
          ) : null}
          {metricsRight && metrics && Array.isArray(metrics.disks) && metrics.disks.length > 0 ? (
            <Boundary resetKey={metrics}>
              <DisksCard metrics={metrics} />
            </Boundary>
          ) : null}
          {server.source === 'pve' && metricsRight ? (
            <Boundary>
              <HypervisorCard serverId={server.id} />
            </Boundary>
          ) : null}
          <Boundary resetKey={metrics}>
            <SystemCard server={server} metrics={metrics} />
          </Boundary>
        </aside>
      </div>

      {editing ? <DetailsDialog server={server} onClose={() => setEditing(false)} reload={reload} /> : null}
      {shortcuts ? <ShortcutsDialog onClose={() => setShortcuts(false)} /> : null}
    </div>
  );
}

function ShortcutsDialog({ onClose }: { onClose: () => void }) {
  const rows: [string, string][] = [
    ['Search servers', '⌘ F / Ctrl F'],
    ['Terminal font (when focused)', '⌘ + / − / 0'],
    ['Leave full screen', 'Esc'],
  ];
  return (
    <Modal title="Keyboard shortcuts" onClose={onClose}>
      <Table
        rows={rows}
        rowKey={([what]) => what}
        columns={[
          { head: 'Action', cell: ([what]) => what },
          { head: 'Keys', className: 'mono', cell: ([, keys]) => keys },
        ]}
      />
    </Modal>
  );
}

// ---- details ----------------------------------------------------------------

function DetailsDialog({ server, onClose, reload }: { server: Server; onClose: () => void; reload: () => void }) {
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

// ---- access -----------------------------------------------------------------

function AccessCard({ server, auths, reload }: { server: Server; auths: readonly Authentication[]; reload: () => void }) {
  const toast = useToast();
  const confirm = useConfirm();
  const saves = useAction();
  const saving = saves.busy;
  const [protocol, setProtocol] = useState<FormProtocol>('ssh');
  const [port, setPort] = useState(readSshPort);

  const send = (access: AccessMethod[], done: string) =>
    saves.run(
      async () => {
        await invoke('update_server', { id: server.id, patch: { access } });
        toast.push(done, 'ok');
        reload();
      },
      () => 'Failed to update access.',
    );

  const bind = (index: number, authId: string) => {
    const next = server.access.map((a, i) => (i === index ? { ...a, authId: authId === '' ? null : authId } : a));
    void send(next, authId === '' ? 'Credential unbound.' : 'Credential bound.');
  };

  const remove = async (index: number) => {
    const m = server.access[index];
    const ok = await confirm({ title: 'Remove access method', message: `Remove ${m.protocol.toUpperCase()} access on port ${m.port}?`, confirmLabel: 'Remove', danger: true });
    if (!ok) return;
    void send(
      server.access.filter((_, i) => i !== index),
      'Access method removed.',
    );
  };

  const add = () => {
    const label = protocol.toUpperCase();
    if (server.access.some((a) => a.protocol === protocol)) {
      toast.push(`${label} access already exists — edit its port or credential in the row above.`, 'warn');
      return;
    }
    void send([...server.access, { protocol, port: portOrDefault(port, DEFAULT_PORTS[protocol]), authId: null }], `${label} access added — bind a credential to make it connectable.`);
  };

  const choose = (p: FormProtocol) => {
    setProtocol(p);
    setPort(p === 'ssh' ? readSshPort() : String(DEFAULT_PORTS[p]));
  };

  // A docker method reaches its container through the local client and never takes a credential.
  const unbound = server.access.some((a) => a.protocol !== 'docker' && !a.authId);
  return (
    <Card title="Access" subtitle={saving ? 'Saving…' : unbound ? 'Some access methods have no credential bound.' : undefined} className="access-card">
      {server.access.length === 0 ? (
        <p className="note">No access methods yet — add one below.</p>
      ) : (
        <Table
          rows={server.access}
          rowKey={(a, i) => `${a.protocol}-${i}`}
          columns={[
            { head: 'Protocol', className: 'mono', cell: (a) => a.protocol.toUpperCase() },
            { head: 'Port', className: 'mono', cell: (a) => a.port },
            {
              head: 'Credential',
              cell: (a, i) => {
                const choices = isFormProtocol(a.protocol) ? credentialsFor(a.protocol, auths) : [];
                const bound = a.authId ? auths.find((x) => x.id === a.authId) : undefined;
                return (
                  <div className="access-credential">
                    {a.protocol === 'docker' ? (
                      <span className="pill mono">{a.container ? `container ${a.container}` : 'no container'}</span>
                    ) : (
                      <>
                        <span className={`pill${a.authId ? '' : ' am'}`} title={a.authId ? (bound?.name ?? a.authId) : undefined}>{a.authId ? (bound?.name ?? a.authId) : ' No credential'}</span>
                        <select aria-label={`${a.protocol.toUpperCase()} credential`} value={a.authId ?? ''} disabled={saving} onChange={(e) => bind(i, e.target.value)}>
                          <option value="">{a.authId ? '— Unbind —' : 'Bind credential…'}</option>
                          {choices.map((c) => (
                            <option key={c.id} value={c.id}>
                              {c.name}
                            </option>
                          ))}
                          {a.authId && !choices.some((c) => c.id === a.authId) ? <option value={a.authId}>{bound?.name ?? a.authId}</option> : null}
                        </select>
                      </>
                    )}
                  </div>
                );
              },
            },
            {
              label: 'Actions',
              cell: (a, i) => (
                <button type="button" className="icon-btn" aria-label={`Remove ${a.protocol.toUpperCase()} access`} title="Remove" disabled={saving} onClick={() => void remove(i)}>
                  <IconClose />
                </button>
              ),
            },
          ]}
        />
      )}
      <div className="access-add">
        <select aria-label="Protocol" value={protocol} onChange={(e) => choose(e.target.value as FormProtocol)}>
          {FORM_PROTOCOLS.map((p) => (
            <option key={p} value={p}>
              {p.toUpperCase()}
            </option>
          ))}
        </select>
        <input aria-label="Port" className="access-port" value={port} inputMode="numeric" onChange={(e) => setPort(e.target.value)} />
        <button type="button" className="btn btn-small" disabled={saving} onClick={add}>
          Add access method
        </button>
      </div>
    </Card>
  );
}

// ---- jump host --------------------------------------------------------------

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

// ---- notes ------------------------------------------------------------------

export const NOTE_SAVE_DELAY_MS = 600;

export function NotesCard({ server, onRecord, onClose }: { server: Server; onRecord: (s: Server) => void; onClose: () => void }) {
  const toast = useToast();
  const confirm = useConfirm();
  const [notes, setNotes] = useState<ServerNote[]>(() => server.notes ?? []);
  const [selected, setSelected] = useState<string | null>(() => server.notes?.[0]?.id ?? null);
  const latest = useRef(notes);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const inFlight = useRef(0);
  const serverRef = useRef(server);
  serverRef.current = server;

  // A record from the page replaces the list only while nothing of ours is on its way.
  useEffect(() => {
    if (timer.current || inFlight.current > 0) return;
    const list = server.notes ?? [];
    latest.current = list;
    setNotes(list);
    setSelected((sel) => (sel && list.some((n) => n.id === sel) ? sel : (list[0]?.id ?? null)));
  }, [server.notes]);

  const save = useCallback(
    async (list: ServerNote[]) => {
      if (timer.current) {
        clearTimeout(timer.current);
        timer.current = null;
      }
      inFlight.current++;
      try {
        const record = await invoke('update_server', { id: serverRef.current.id, patch: { notes: list } });
        if (record && typeof record === 'object') onRecord(record);
      } catch (err) {
        toast.push(`Saving the note failed: ${errorText(err)}`, 'bad');
      } finally {
        inFlight.current--;
      }
    },
    [onRecord, toast],
  );

  const flush = useCallback(() => {
    if (timer.current) void save(latest.current);
  }, [save]);

  const change = (list: ServerNote[], now: boolean) => {
    latest.current = list;
    setNotes(list);
    if (now) {
      void save(list);
      return;
    }
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      void save(latest.current);
    }, NOTE_SAVE_DELAY_MS);
  };

  // Leaving the page, hiding it or closing the card never loses a pending edit.
  useEffect(() => {
    const onHide = () => document.visibilityState === 'hidden' && flush();
    document.addEventListener('visibilitychange', onHide);
    return () => {
      document.removeEventListener('visibilitychange', onHide);
      flush();
    };
  }, [flush]);

  const create = () => {
    const at = new Date().toISOString();
    const note: ServerNote = { id: newNoteId(), text: '', addedAt: at, updatedAt: at };
    setSelected(note.id);
    change([note, ...latest.current], true);
  };

  const edit = (text: string) => {
    if (!selected) return;
    const at = new Date().toISOString();
    change(
      latest.current.map((n) => (n.id === selected ? { ...n, text, updatedAt: at } : n)),
      false,
    );
  };

  const current = notes.find((n) => n.id === selected) ?? null;

  const remove = async () => {
    if (!current) return;
    const ok = await confirm({ title: 'Delete this note?', message: `"${noteTitle(current.text)}" will be removed from ${server.name}. This cannot be undone.`, confirmLabel: 'Delete', danger: true });
    if (!ok) return;
    const rest = latest.current.filter((n) => n.id !== current.id);
    setSelected(rest[0]?.id ?? null);
    change(rest, true);
  };

  const close = () => {
    flush();
    onClose();
  };

  return (
    <Card
      title={`${server.name} · ${noteCount(notes.length)}`}
      className="notes-card"
      actions={
        <>
          <button type="button" className="btn btn-small" onClick={create}>
            New note
          </button>
          <button type="button" className="icon-btn" aria-label="Delete the selected note" title={current ? 'Delete the selected note' : 'No note selected'} disabled={!current} onClick={() => void remove()}>
            <svg width={16} height={16} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
              <path d="M4 7h16M10 11v6M14 11v6M6 7l1 13h10l1-13M9 7V4h6v3" />
            </svg>
          </button>
          <button type="button" className="btn btn-small" onClick={close}>
            Close
          </button>
        </>
      }
    >
      {notes.length === 0 ? (
        <div className="notes-empty">
          <p>Nothing noted for this server yet. Notes stay with it — they ride along in backups and device transfers.</p>
          <button type="button" className="btn btn-small" onClick={create}>
            First note
          </button>
        </div>
      ) : (
        <div className="notes">
          <ul className="notes-list">
            {notes.map((n) => (
              <li key={n.id}>
                <button type="button" className={`notes-item${n.id === selected ? ' active' : ''}`} aria-pressed={n.id === selected} onClick={() => setSelected(n.id)}>
                  <span className="notes-title">{noteTitle(n.text)}</span>
                  <span className="notes-time">{localDateTime(n.updatedAt)}</span>
                </button>
              </li>
            ))}
          </ul>
          {current ? (
            <textarea aria-label="Note" className="notes-editor" placeholder="First line becomes the title…" value={current.text} onChange={(e) => edit(e.target.value)} onBlur={flush} />
          ) : (
            <p className="note">Select a note.</p>
          )}
        </div>
      )}
    </Card>
  );
}

function localDateTime(iso: string): string {
  const t = Date.parse(iso);
  if (!Number.isFinite(t)) return '—';
  return new Date(t).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

// ---- system -----------------------------------------------------------------

function SystemCard({ server, metrics }: { server: Server; metrics?: Metrics }) {
  const infra = [server.cloudProvider, server.instanceType].filter((v): v is string => !!v).join(' · ');
  const rows: [string, string][] = [
    ['OS', osLabel(server.os)],
    ['Source', sourceLabel(server.source)],
    ...(infra ? ([['Infrastructure', infra]] as [string, string][]) : []),
    ['Group', server.group || '—'],
    ['Tags', server.tags.length ? server.tags.join(', ') : '—'],
    ['Uptime', metrics && finite(metrics.uptimeSec) ? uptimeText(metrics.uptimeSec) : '—'],
  ];
  return (
    <Card title="System" className="system-card">
      <FactRows rows={rows} />
    </Card>
  );
}


// ---- live figures -----------------------------------------------------------

// The open page polls its server every 4 s on its own; a failed call, or an
// answer for another server or with a figure that is not a number, keeps the
// last figures.
function useOwnPoll(server: Server, on: boolean): Metrics | undefined {
  const [figures, setFigures] = useState<Metrics | undefined>(undefined);
  useEffect(() => {
    setFigures(undefined);
    if (!on) return;
    let live = true;
    const poll = () =>
      pollMetrics(server.id).then(
        (m) => {
          if (live && figuresUsable(m) && (m.serverId === undefined || m.serverId === server.id)) setFigures(m);
        },
        () => undefined,
      );
    void poll();
    const timer = window.setInterval(poll, 4000);
    return () => {
      live = false;
      window.clearInterval(timer);
    };
  }, [server.id, on]);
  return figures;
}

const whole = (v: unknown) => (finite(v) ? String(Math.round(v)) : '—');

function LiveReadout({ server, metrics }: { server: Server; metrics?: Metrics }) {
  if (!metrics) return <span className="server-live">{server.metricSource === 'none' ? 'Metrics off' : 'Metrics…'}</span>;
  const load = (Array.isArray(metrics.loadAvg) ? metrics.loadAvg : []).map((v) => (finite(v) ? String(v) : '—')).join(' / ');
  const network = metrics.networkAvailable === true && finite(metrics.netRxKbps) && finite(metrics.netTxKbps);
  return (
    <span className="server-live" title={`Network · load ${load} · ${finite(metrics.procCount) ? metrics.procCount : 0} processes`}>
      <span>CPU {whole(metrics.cpuPct)}%</span>
      <span>RAM {whole(metrics.memPct)}%</span>
      <span>{network ? `↓ ${whole(metrics.netRxKbps)} · ↑ ${whole(metrics.netTxKbps)} kbit/s` : 'Network unknown'}</span>
    </span>
  );
}

function DisksCard({ metrics }: { metrics: Metrics }) {
  return (
    <Card title="Disks" collapsible collapseId="server-disks">
      <Table
        rows={metrics.disks}
        rowKey={(d, i) => `${i}:${d.mount}`}
        columns={[
          { head: 'Mount', className: 'mono', cell: (d) => d.mount },
          { head: 'Used', cell: (d) => `${gbText(d.usedGb)} GB` },
          { head: 'Total', cell: (d) => `${gbText(d.totalGb)} GB` },
          {
            head: 'Usage',
            cell: (d) => (
              <div className="disk-usage">
                <Meter pct={finite(d.pct) ? d.pct : 0} label={pctText(d.pct)} />
                <span>{pctText(d.pct)}</span>
              </div>
            ),
          },
        ]}
      />
    </Card>
  );
}
