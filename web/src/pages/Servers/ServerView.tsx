// One server: its head, the tabs other parts of the app fill, and the cards
// that read or change the inventory record (details, access, jump host, notes, system).
import { lazy, Suspense, useEffect, useRef, useState } from 'react';
import { Modal } from '../../components/Modal';
import { focusIsLost } from '../../components/focus';
import { Boundary } from '../../components/Boundary';
import { TabPanel, WorkspaceTabs } from '../../components/WorkspaceTabs';
import { Table } from '../../components/Table';
import { patchVisible, type PatchStatus } from './patch';
import { featureAllowed, figuresUsable, finite, type AccessMethod, type Authentication, type Metrics, type Server, serverWritable, terminalContainer } from './model';
import { ConnectionHeader, TerminalPanel, statusBadge, terminalAccess } from './TerminalPanel';
import type { TerminalStatus } from './TerminalView';
import { useServerMetrics } from './fleetStore';
import { pollMetrics } from './metrics';
import { HypervisorCard } from './pve/HypervisorCard';
import { TestsPanel } from './TestsPanel';
import { TERMINAL_SHORTCUTS } from './terminalKeys';
import { DetailsDialog } from './view/DetailsDialog';
import { AccessCard } from './view/AccessCard';
import { JumpHostEditor } from './view/JumpHostEditor';
import { NotesCard } from './view/NotesCard';
import { SystemCard } from './view/SystemCard';
import { DisksCard } from './view/DisksCard';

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
  const fleet = useServerMetrics(server.id, fleetFigures);
  const metrics = own ?? fleet;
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

  // Opened from a card or a row that is gone now: focus starts at the server's name, not nowhere.
  const viewBox = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (focusIsLost()) viewBox.current?.querySelector<HTMLElement>('h1')?.focus();
  }, [server.id]);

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
    <div className="page server-view" ref={viewBox}>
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
    ...TERMINAL_SHORTCUTS,
    ['Row or card actions', 'Shift F10 / Menu key'],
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
    const leaving = new AbortController();
    const poll = () =>
      pollMetrics(server.id, leaving.signal).then(
        (m) => {
          if (live && figuresUsable(m) && (m.serverId === undefined || m.serverId === server.id)) setFigures(m);
        },
        () => undefined,
      );
    void poll();
    const timer = window.setInterval(poll, 4000);
    return () => {
      live = false;
      leaving.abort();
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
