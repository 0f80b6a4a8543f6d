// The management panel of one Proxmox integration: its nodes, guests, storage
// and the power-action tasks started from here, with typed confirmation and
// task polling.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Modal } from '../../../components/Modal';
import { Notice } from '../../../components/ui';
import { WorkspaceTabs, TabPanel } from '../../../components/WorkspaceTabs';
import { Table } from '../../../components/Table';
import { errorText } from '../../../lib/errors';
import { invoke } from '../../../lib/ipc';
import { useServerList } from '../../../lib/inventory';
import { useCoreQuery } from '../../../lib/query';
import { type Integration, type Server } from '../model';
import { loadOverview, overviewKey, pollTask } from './load';
import {
  ACTION_LABELS,
  UNKNOWN_NOTE,
  confirmationPhrase,
  finalNote,
  formatBytes,
  formatLoad,
  formatUptime,
  matchGuest,
  powerActions,
  sortTasks,
  taskBlocks,
  taskStatusText,
  type PveAction,
  type PveGuestRow,
  type PveTask,
} from './model';

const TABS = [
  { id: 'overview', label: 'Overview' },
  { id: 'guests', label: 'Guests' },
  { id: 'storage', label: 'Storage' },
  { id: 'tasks', label: 'Tasks' },
];
const REFRESH_MS = 15_000;
const NO_SERVERS: Server[] = [];
export const NOT_LOCAL_ADMIN =
  'This Proxmox connection is controlled by your team administrator. Its live inventory and power actions are available to a local administrator.';

interface Pending {
  row: PveGuestRow;
  server: Server;
  action: PveAction;
}

export interface PvePanelProps {
  integration: Integration;
  isAdmin: boolean;
  onClose: () => void;
  onDiscover: () => void;
  onServer: (serverId: string) => void;
}

export function PvePanel({ integration, isAdmin, onClose, onDiscover, onServer }: PvePanelProps) {
  const [tab, setTab] = useState('overview');
  const [tasks, setTasks] = useState<PveTask[]>([]);
  const [notes, setNotes] = useState<Record<string, string>>({});
  const [pending, setPending] = useState<Pending | null>(null);
  const [typed, setTyped] = useState('');
  const [submitting, setSubmitting] = useState(false);
  const [actionError, setActionError] = useState<string | null>(null);
  const [nodeFilter, setNodeFilter] = useState('');
  const [search, setSearch] = useState('');
  // Grows whenever the panel opens, closes or switches integration; older answers are dropped.
  const generation = useRef(0);
  const busy = pending !== null || submitting;

  const putTask = (t: PveTask) => setTasks((list) => sortTasks([t, ...list.filter((x) => x.id !== t.id)]));

  // A poller that sees its task succeed reloads the overview it belongs to.
  const reloadRef = useRef<() => Promise<void>>(async () => {});
  const follow = useCallback((task: PveTask, asked: boolean) => {
    const gen = generation.current;
    void pollTask(task, asked, {
      live: () => generation.current === gen,
      update: putTask,
      done: (t, note) => {
        setNotes((n) => ({ ...n, [t.id]: note ?? finalNote(t) }));
        if (note === null && t.state === 'succeeded') void reloadRef.current();
      },
    });
  }, []);

  // The overview is the integration's one answer in the cache, polled while
  // the panel shows it and nothing is being confirmed or sent.
  useEffect(() => {
    const generations = generation;
    generations.current++;
    setTasks([]);
    setNotes({});
    return () => {
      generations.current++;
    };
  }, [integration.id, isAdmin]);
  const polled = useCoreQuery(overviewKey(integration.id), () => loadOverview(integration.id), {
    enabled: isAdmin,
    refreshMs: busy ? undefined : REFRESH_MS,
    afresh: true,
    pollErrors: true,
  });
  const overview = isAdmin ? polled.data : null;
  const error = isAdmin ? polled.error : null;
  const { reload: reloadOverview } = polled;
  const reload = useCallback(() => reloadOverview(), [reloadOverview]);
  reloadRef.current = reload;
  const servers = useServerList().data ?? NO_SERVERS;
  // Each new overview gives the tasks, and the running ones are followed.
  useEffect(() => {
    if (!overview) return;
    setTasks(sortTasks(overview.tasks));
    for (const t of overview.tasks) if (t.state === 'accepted' || t.state === 'running') follow(t, false);
  }, [overview, follow]);

  const nodes = useMemo(() => [...new Set((overview?.guests ?? []).map((g) => g.node))].sort(), [overview]);
  const guests = useMemo(() => {
    const q = search.trim().toLowerCase();
    return (overview?.guests ?? []).filter(
      (g) => (nodeFilter === '' || g.node === nodeFilter) && (q === '' || [g.name, String(g.vmid), g.node, g.type, g.status].join(' ').toLowerCase().includes(q)),
    );
  }, [overview, nodeFilter, search]);

  const submit = async () => {
    if (!pending) return;
    const { server, action } = pending;
    setSubmitting(true);
    setActionError(null);
    try {
      const task = await invoke('run_pve_power_action', { serverId: server.id, action, confirmation: typed });
      setPending(null);
      setTyped('');
      putTask(task);
      setTab('tasks');
      follow(task, false);
    } catch (err) {
      setActionError(errorText(err));
    } finally {
      setSubmitting(false);
    }
  };

  const cfg = integration.config ?? {};
  const title = `Manage ${integration.name}`;
  if (!isAdmin)
    return (
      <Modal title={title} onClose={onClose} wide>
        <p className="note">{NOT_LOCAL_ADMIN}</p>
      </Modal>
    );

  const phrase = pending ? confirmationPhrase(pending.action, pending.row.vmid) : '';
  return (
    <Modal title={title} onClose={onClose} wide>
      <div className="pve-panel">
        <div className="pve-panel-head">
          <span className="mono">
            {cfg.host ?? ''}:{cfg.port || '22'} · SSH user {cfg.user || 'unknown'}
          </span>
          {overview ? <span className="note">Updated {new Date(overview.capturedAt).toLocaleString()}</span> : null}
          <button type="button" className="btn btn-small" onClick={() => void reload()}>
            Refresh inventory
          </button>
        </div>
        {error !== null ? <Notice tone={overview ? 'warn' : 'bad'}>{error}</Notice> : null}
        {overview === null && error === null ? <p className="loading">Loading live inventory…</p> : null}
        {overview ? (
          <>
            <WorkspaceTabs tabs={TABS} active={tab} onChange={setTab} label="Proxmox views" idPrefix="pve" />
            <TabPanel id="overview" idPrefix="pve" active={tab === 'overview'} label="Overview">
              <p className="note">
                {overview.nodes.length} nodes · {overview.guests.length} guests · {overview.storage.length} storage entries
              </p>
              {overview.nodes.length === 0 ? (
                <p className="note">No node data returned.</p>
              ) : (
                <Table
                  rows={overview.nodes}
                  rowKey={(n) => n.node}
                  columns={[
                    { head: 'Node', cell: (n) => n.node },
                    { head: 'Status', cell: (n) => n.status },
                    { head: 'CPU', cell: (n) => formatLoad(n.cpu) },
                    {
                      head: 'Memory (used / total)',
                      cell: (n) => (
                        <>
                          {formatBytes(n.memoryUsed)} / {formatBytes(n.memoryTotal)}
                        </>
                      ),
                    },
                  ]}
                />
              )}
            </TabPanel>
            <TabPanel id="guests" idPrefix="pve" active={tab === 'guests'} label="Guests">
              <div className="pve-filters">
                <select aria-label="Node" value={nodeFilter} onChange={(e) => setNodeFilter(e.target.value)}>
                  <option value="">All nodes</option>
                  {nodes.map((n) => (
                    <option key={n} value={n}>
                      {n}
                    </option>
                  ))}
                </select>
                <input type="search" aria-label="Search guests" placeholder="Search guests" value={search} onChange={(e) => setSearch(e.target.value)} />
                <button type="button" className="btn btn-small" onClick={onDiscover}>
                  Discover / import
                </button>
              </div>
              {guests.length === 0 ? (
                <p className="note">No guests match this filter.</p>
              ) : (
                <Table
                  rows={guests}
                  rowKey={(g) => `${g.node}/${g.vmid}`}
                  columns={[
                    { head: 'VMID', className: 'mono', cell: (g) => g.vmid },
                    { head: 'Name', cell: (g) => g.name },
                    { head: 'Node', cell: (g) => g.node },
                    { head: 'Type', cell: (g) => g.type.toUpperCase() },
                    { head: 'Status', cell: (g) => g.status },
                    { head: 'CPU', cell: (g) => formatLoad(g.cpu) },
                    {
                      head: 'Memory used / total',
                      cell: (g) => (
                        <>
                          {formatBytes(g.memoryUsed)} / {formatBytes(g.memoryTotal)}
                        </>
                      ),
                    },
                    {
                      head: 'Disk',
                      cell: (g) => (
                        <>
                          {g.diskUsed !== null ? `Used ${formatBytes(g.diskUsed)}` : 'Usage unavailable'} ·{' '}
                          {g.diskTotal !== null ? `${formatBytes(g.diskTotal)} allocated` : 'Allocation unavailable'}
                        </>
                      ),
                    },
                    { head: 'Uptime', cell: (g) => formatUptime(g.uptimeSeconds) },
                    {
                      head: 'Actions',
                      cell: (g) => {
                        const server = matchGuest(g, integration.id, servers);
                        const blocked = server ? taskBlocks(tasks, server.id, g) : false;
                        return (
                          <div className="pve-actions">
                            {server ? (
                              <>
                                {powerActions(g.status).map((a) => (
                                  <button
                                    key={a}
                                    type="button"
                                    className="btn btn-small"
                                    disabled={submitting || blocked}
                                    onClick={() => {
                                      setTyped('');
                                      setActionError(null);
                                      setPending({ row: g, server, action: a });
                                    }}
                                  >
                                    {ACTION_LABELS[a]}
                                  </button>
                                ))}
                                {blocked ? <span className="note">Power task in progress.</span> : null}
                                <button type="button" className="btn btn-small" onClick={() => onServer(server.id)}>
                                  Server details
                                </button>
                              </>
                            ) : (
                              <button type="button" className="btn btn-small" onClick={onDiscover}>
                                Discover / import
                              </button>
                            )}
                          </div>
                        );
                      },
                    },
                  ]}
                />
              )}
            </TabPanel>
            <TabPanel id="storage" idPrefix="pve" active={tab === 'storage'} label="Storage">
              {overview.storage.length === 0 ? (
                <p className="note">No storage data returned.</p>
              ) : (
                <Table
                  rows={overview.storage}
                  rowKey={(s) => `${s.node}/${s.storage}`}
                  columns={[
                    { head: 'Node', cell: (s) => s.node },
                    { head: 'Storage', cell: (s) => s.storage },
                    { head: 'Type', cell: (s) => s.type },
                    { head: 'Status', cell: (s) => s.status },
                    { head: 'Used', cell: (s) => formatBytes(s.used) },
                    { head: 'Available', cell: (s) => formatBytes(s.available) },
                    { head: 'Total', cell: (s) => formatBytes(s.total) },
                  ]}
                />
              )}
            </TabPanel>
            <TabPanel id="tasks" idPrefix="pve" active={tab === 'tasks'} label="Tasks">
              {tasks.length === 0 ? (
                <p className="note">No power actions have been started from this panel.</p>
              ) : (
                <Table
                  className="pve-tasks"
                  rows={tasks}
                  rowKey={(t) => t.id}
                  columns={[
                    { head: 'VMID', className: 'mono', cell: (t) => t.vmid },
                    { head: 'Guest', cell: (t) => overview.guests.find((g) => g.vmid === t.vmid && g.node === t.node)?.name || '—' },
                    { head: 'Node', cell: (t) => t.node },
                    { head: 'Action', cell: (t) => t.action },
                    {
                      head: 'UPID / status',
                      cell: (t) => {
                        const note = notes[t.id] ?? (t.state === 'unknown' ? UNKNOWN_NOTE : undefined);
                        const open = t.state === 'accepted' || t.state === 'running' || t.state === 'unknown';
                        return (
                          <>
                            <div className="mono">{t.upid || 'No UPID returned'}</div>
                            <div>{taskStatusText(t)}</div>
                            {note ? (
                              <div className="note">
                                {note}{' '}
                                {open ? (
                                  <button type="button" className="btn btn-small" onClick={() => follow(t, true)}>
                                    Check status
                                  </button>
                                ) : null}
                              </div>
                            ) : null}
                          </>
                        );
                      },
                    },
                    { head: 'Updated', cell: (t) => new Date(t.updatedAt).toLocaleString() },
                  ]}
                />
              )}
            </TabPanel>
          </>
        ) : null}
      </div>
      {pending ? (
        <Modal
          title={`Confirm ${pending.action}`}
          onClose={() => setPending(null)}
          footer={
            <>
              <button type="button" className="btn" onClick={() => setPending(null)}>
                Cancel
              </button>
              <button type="button" className="btn btn-danger" disabled={typed !== phrase || submitting} onClick={() => void submit()}>
                {ACTION_LABELS[pending.action]}
              </button>
            </>
          }
        >
          <p>
            {integration.name} · node {pending.row.node} · VMID {pending.row.vmid} · {pending.row.name || '—'}
          </p>
          <label className="field">
            <span>
              Type <strong className="mono">{phrase}</strong> to continue. Shutdown requests a graceful guest shutdown.
            </span>
            <input aria-label="Confirmation" value={typed} onChange={(e) => setTyped(e.target.value)} autoFocus />
          </label>
          {actionError !== null ? <Notice tone="bad">{actionError}</Notice> : null}
        </Modal>
      ) : null}
    </Modal>
  );
}
