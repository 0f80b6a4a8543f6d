// The inventory: cards or a list with filters, the server form, removal,
// batch runs, and the view of one server.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useConfirm } from '../../components/Confirm';
import { focusIsLost } from '../../components/focus';
import { useToast } from '../../components/Toasts';
import { useAction } from '../../components/useAction';
import { Boundary } from '../../components/Boundary';
import { EmptyState, Notice } from '../../components/ui';
import { FileWindow } from '../FileTirrel/FileWindow';
import { invoke, listen } from '../../lib/ipc';
import { asPatchStatuses } from '../../lib/answers';
import { useCoreQuery } from '../../lib/query';
import { EVENTS, readFleetView, writeFleetView, type FleetView } from '../../lib/settings';
import type { PageProps } from '../../shell/pageProps';
import { BatchDialog, ResultsDialog, RunScriptDialog, type Results } from './BulkDialogs';
import { FilterBar } from './FilterBar';
import { ServerGrid, ServerTable, ContextMenu, type ServerItemProps } from './ServerCard';
import { ServerForm } from './ServerForm';
import { ServerView, type ViewTab } from './ServerView';
import { RdpWindow } from './RdpPane';
import { clock, fleetMetrics, useClock, useFleetFigures } from './fleetStore';
import { useFleetMetrics } from './useFleetMetrics';
import { REFRESH_MS, useInventory } from './useInventory';
import { VncWindow } from './VncPane';
import { HostView } from './pve/HostView';
import { PveHostCards, usePveOverviews } from './pve/PveHosts';
import { PvePanel } from './pve/PvePanel';
import { anyPatchGrant, patchVisible, securityFigureAmong, type PatchStatus } from './patch';
import {
  NEED_AUTH_TOAST,
  NO_FILTERS,
  configuredPve,
  featureAllowed,
  filesReachable,
  mainList,
  nearlyFullAmong,
  normalisePermissions,
  serverFilter,
  subtitle,
  summaryAt,
  summaryBase,
  type AccessMethod,
  type Filters,
  type Server,
  type ServerPermissions,
} from './model';
import './servers.css';

export { REFRESH_MS } from './useInventory';

export default function Servers({ isAdmin, grants, focus, navigate }: PageProps) {
  const toast = useToast();
  const removals = useAction();
  const confirm = useConfirm();
  const perms = useMemo(() => normalisePermissions(isAdmin, grants), [isAdmin, grants]);

  const { servers, loadError, auths, integrations, reload, onRecord } = useInventory(isAdmin);
  useFleetMetrics(servers, perms);
  const patches = usePatchStatuses(perms);

  const [filters, setFilters] = useState<Filters>(NO_FILTERS);
  // The page judges the fleet's figures only while a filter tests them; each row follows its own.
  const { metrics, now } = useFleetFigures(filters.conditions.length > 0);
  const [layout, setLayout] = useState<FleetView>(readFleetView);
  const [view, setView] = useState<{ id: string; tab: ViewTab } | null>(null);
  // Back from a server's view: focus goes to that server's card or row again, not nowhere.
  const lastViewed = useRef<string | null>(null);
  useEffect(() => {
    if (view) {
      lastViewed.current = view.id;
      return;
    }
    const id = lastViewed.current;
    lastViewed.current = null;
    if (id === null || !focusIsLost()) return;
    const item = [...document.querySelectorAll<HTMLElement>('[data-server-id]')].find((el) => el.dataset.serverId === id);
    const target = (item?.matches('tr') ? item : item?.querySelector<HTMLElement>('.server-card-open')) ?? document.querySelector<HTMLElement>('.page-name');
    target?.focus();
  }, [view]);
  const [vnc, setVnc] = useState<Server | null>(null);
  const [form, setForm] = useState<{ server: Server | null } | null>(null);
  const [selecting, setSelecting] = useState(false);
  const [selected, setSelected] = useState<string[]>([]);
  const [runOpen, setRunOpen] = useState(false);
  const [batchOpen, setBatchOpen] = useState(false);
  const [results, setResults] = useState<Results | null>(null);
  const [menu, setMenu] = useState<{ server: Server; x: number; y: number } | null>(null);
  const [rdp, setRdp] = useState<Server | null>(null);
  const search = useRef<HTMLInputElement>(null);

  // Opened for a given server from elsewhere: its view, on the Terminal tab.
  useEffect(() => {
    const id = focus && typeof focus === 'object' ? (focus as { serverId?: unknown }).serverId : undefined;
    if (typeof id === 'string' && id !== '') setView({ id, tab: 'terminal' });
  }, [focus]);

  // Proxmox is for administrators only; others see no part of it.
  const pve = isAdmin ? configuredPve(integrations) : [];
  const [managing, setManaging] = useState<string | null>(null);
  const [hostView, setHostView] = useState<string | null>(null);
  const overviews = usePveOverviews(pve, managing !== null);
  const managed = pve.find((i) => i.id === managing);
  const shownHost = pve.find((i) => i.id === hostView);
  // Opened for a Proxmox host from elsewhere (after connecting it, or after an import): its view.
  useEffect(() => {
    const id = focus && typeof focus === 'object' ? (focus as { pveIntegrationId?: unknown }).pveIntegrationId : undefined;
    if (typeof id === 'string' && id !== '') setHostView(id);
  }, [focus]);
  // Guests imported from a host with a card live in that host's view, not in the main list.
  const pveKey = pve.map((i) => i.id).join(',');
  const cards = useMemo(() => new Set(pveKey.split(',').filter(Boolean)), [pveKey]);
  const listed = useMemo(() => mainList(servers ?? [], cards), [servers, cards]);
  const listedById = useMemo(() => new Map(listed.map((s) => [s.id, s])), [listed]);
  // The figures' map is the store's own, changed in place: a filter on them follows the clock, so `now` moves it.
  const visible = useMemo(() => listed.filter(serverFilter(filters, { perms, metrics, now })), [listed, filters, perms, metrics, now]);

  const selectedSet = useMemo(() => new Set(selected), [selected]);

  // Hidden servers leave the selection.
  useEffect(() => {
    setSelected((sel) => {
      if (sel.length === 0) return sel;
      const shown = new Set(visible.map((s) => s.id));
      return sel.every((id) => shown.has(id)) ? sel : sel.filter((id) => shown.has(id));
    });
  }, [visible]);

  // The shell's fleet readout follows the page's own judgement, and keeps the
  // last one once the user is elsewhere. A steady fleet's is sent again once
  // a round of polls has passed, not only when it changes.
  const lastSummary = useRef({ key: '', at: 0 });
  const summaryOf = useMemo(() => (servers ? summaryBase(servers, perms) : null), [servers, perms]);
  useEffect(() => {
    if (!summaryOf) return;
    // Judged again at each tick, which takes in the answers landed since.
    const publish = () => {
      const now = clock.now();
      const summary = summaryAt(summaryOf, fleetMetrics.map(), now);
      const key = JSON.stringify(summary);
      if (key === lastSummary.current.key && now - lastSummary.current.at < REFRESH_MS) return;
      lastSummary.current = { key, at: now };
      window.dispatchEvent(new CustomEvent(EVENTS.fleetSummary, { detail: summary }));
    };
    publish();
    return clock.subscribe(publish);
  }, [summaryOf]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === 'f' && search.current) {
        e.preventDefault();
        search.current.focus();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const openProtocol = (server: Server, method: AccessMethod) => {
    const p = method.protocol.toUpperCase();
    if ((method.protocol === 'ssh' || method.protocol === 'rdp') && !method.authId) {
      toast.push(NEED_AUTH_TOAST, 'warn');
      return;
    }
    // A container's shell opens in the server's own terminal, through the local docker client.
    if (method.protocol === 'ssh' || method.protocol === 'docker') {
      setView({ id: server.id, tab: 'terminal' });
      return;
    }
    if (method.protocol === 'rdp') {
      setRdp(server);
      return;
    }
    if (method.protocol === 'vnc') {
      setVnc(server);
      return;
    }
    toast.push(`${p} viewer is coming soon — ${server.name}.`, 'info');
  };

  const removeServer = async (server: Server) => {
    const ok = await confirm({ title: 'Remove server', message: `Remove “${server.name}”? Its credentials stay in the vault; only the server entry goes.`, confirmLabel: 'Remove', danger: true });
    if (!ok) return;
    await removals.run(async () => {
      await invoke('remove_server', { id: server.id });
      toast.push('Server removed.', 'ok');
      reload();
    });
  };

  const [files, setFiles] = useState<Server | null>(null);
  const openFiles = (server: Server) => setFiles(server);
  const fileWindow = files ? <FileWindow serverId={files.id} serverName={files.name} onClose={() => setFiles(null)} /> : null;

  const vncWindow = vnc ? <VncWindow serverId={vnc.id} serverName={vnc.name} onClose={() => setVnc(null)} /> : null;

  const toggleTag = useCallback((tag: string) => setFilters((f) => ({ ...f, tags: f.tags.includes(tag) ? f.tags.filter((t) => t !== tag) : [...f.tags, tag] })), []);
  const toggleSelected = (id: string) => setSelected((sel) => (sel.includes(id) ? sel.filter((x) => x !== id) : [...sel, id]));
  const callbacksFor = useItemCallbacks(servers, isAdmin, { toggleSelected, setView, openProtocol, openFiles, setMenu });
  // A card or row whose props are the same as before is not drawn again: the callbacks keep their identity per server.
  // Made only for the cards or rows drawn, as they are drawn.
  const itemProps = (s: Server): ServerItemProps => ({
    server: s,
    perms,
    metrics: metrics.get(s.id),
    patch: patchVisible(perms, s.id) ? { status: patches.get(s.id) } : undefined,
    now,
    selecting,
    selected: selectedSet.has(s.id),
    activeTags: filters.tags,
    onTag: toggleTag,
    ...callbacksFor(s),
  });

  const pvePanel = managed ? (
    <PvePanel
      key={managed.id}
      integration={managed}
      isAdmin={isAdmin}
      onClose={() => setManaging(null)}
      onDiscover={() => navigate('integrations', { discoverIntegrationId: managed.id })}
      onServer={(id) => {
        setManaging(null);
        setView({ id, tab: 'terminal' });
      }}
    />
  ) : null;
  const menuView = menu ? (
    <ContextMenu
      x={menu.x}
      y={menu.y}
      onClose={() => setMenu(null)}
      items={[
        { label: 'Edit server…', run: () => setForm({ server: menu.server }) },
        { label: 'Open details', run: () => setView({ id: menu.server.id, tab: 'terminal' }) },
        ...(filesReachable(menu.server) ? [{ label: 'File Tirrel…', run: () => openFiles(menu.server) }] : []),
        { label: 'Remove server…', run: () => void removeServer(menu.server), danger: true },
      ]}
    />
  ) : null;
  const formView = form ? <ServerForm server={form.server} servers={servers ?? []} auths={auths} onClose={() => setForm(null)} onSaved={reload} /> : null;
  const rdpWindow = rdp ? <RdpWindow server={rdp} onClose={() => setRdp(null)} /> : null;

  const viewed = view && servers ? servers.find((s) => s.id === view.id) : undefined;
  if (view && viewed) {
    return (
      <>
        <ServerView
          server={viewed}
          servers={servers ?? []}
          auths={auths}
          isAdmin={isAdmin}
          perms={perms}
          patchStatus={patches.get(viewed.id)}
          metrics={metrics.get(viewed.id)}
          tab={view.tab}
          onTab={(tab) => setView({ id: viewed.id, tab })}
          onBack={() => setView(null)}
          reload={reload}
          onRecord={onRecord}
          onProtocol={(m) => openProtocol(viewed, m)}
          onFiles={() => openFiles(viewed)}
        />
        {formView}
        {rdpWindow}
        {vncWindow}
        {fileWindow}
      </>
    );
  }

  if (shownHost) {
    return (
      <>
        <HostView
          host={shownHost}
          state={overviews[shownHost.id]}
          servers={servers ?? []}
          item={(s) => ({ ...itemProps(s), selecting: false, selected: false })}
          onBack={() => setHostView(null)}
          onManage={() => setManaging(shownHost.id)}
          onImport={() => navigate('integrations', { discoverIntegrationId: shownHost.id })}
        />
        {pvePanel}
        {menuView}
        {formView}
        {rdpWindow}
        {vncWindow}
        {fileWindow}
      </>
    );
  }
  const setLayoutStored = (v: FleetView) => {
    writeFleetView(v);
    setLayout(v);
  };

  const noServers = listed.length === 0 && pve.length === 0;

  return (
    <div className="page servers-page">
      <header className="page-head servers-head">
        <div>
          <h1>Servers</h1>
          <p className="page-sub">{servers === null && !loadError ? 'Loading…' : subtitle(servers?.length ?? 0, pve.length)}</p>
        </div>
        <div className="servers-actions">
          <div className="segmented" role="group" aria-label="Layout">
            <button type="button" className="btn btn-small" aria-pressed={layout === 'cards'} onClick={() => setLayoutStored('cards')}>
              Cards
            </button>
            <button type="button" className="btn btn-small" aria-pressed={layout === 'list'} onClick={() => setLayoutStored('list')}>
              List
            </button>
          </div>
          {isAdmin ? (
            <>
              <button
                type="button"
                className="btn btn-small"
                onClick={() => {
                  if (selecting) setSelected([]);
                  setSelecting(!selecting);
                }}
              >
                {selecting ? 'Exit select' : 'Select'}
              </button>
              <button type="button" className="btn btn-small" disabled={(servers?.length ?? 0) === 0} onClick={() => setBatchOpen(true)}>
                Batch operations
              </button>
              <button type="button" className="btn btn-primary btn-small" onClick={() => setForm({ server: null })}>
                Add server
              </button>
            </>
          ) : null}
        </div>
      </header>

      {loadError ? (
        <Notice tone="bad">
          Failed to load servers.{' '}
          <button type="button" className="btn btn-small" onClick={reload}>
            Retry
          </button>
        </Notice>
      ) : null}

      <Boundary>
        <PveHostCards hosts={pve} overviews={overviews} onOpen={(h) => setHostView(h.id)} onManage={(h) => setManaging(h.id)} />
      </Boundary>
      {pvePanel}

      {servers !== null && (listed.length > 0 || pve.length === 0) ? (
        <Boundary>
          <FilterBar servers={listed} filters={filters} setFilters={setFilters} searchRef={search} />
        </Boundary>
      ) : null}

      {selecting && selected.length > 0 ? (
        <div className="select-bar" role="region" aria-label="Selection">
          <span>{selected.length} selected</span>
          <button type="button" className="btn btn-small" onClick={() => setSelected([])}>
            Clear
          </button>
          <button type="button" className="btn btn-primary btn-small" onClick={() => setRunOpen(true)}>
            Run script on {selected.length} server(s)
          </button>
        </div>
      ) : null}

      {servers !== null && listed.length > 0 ? (
        <div className="fleet-overview" role="group" aria-label="Fleet overview">
          <Boundary>
            <DiskFigureView servers={visible} byId={listedById} filters={filters} perms={perms} />
          </Boundary>
          {anyPatchGrant(perms) ? (
            <Boundary>
              <SecurityFigureView servers={visible} byId={listedById} filters={filters} statuses={patches} perms={perms} />
            </Boundary>
          ) : null}
        </div>
      ) : null}

      {servers === null || (listed.length === 0 && !noServers) ? null : noServers ? (
        <EmptyState
          title="No servers yet"
          hint="Add a server to start monitoring it and running commands."
          action={
            isAdmin ? (
              <button type="button" className="btn btn-primary" onClick={() => setForm({ server: null })}>
                Add server
              </button>
            ) : undefined
          }
        />
      ) : visible.length === 0 ? (
        <EmptyState
          title="No servers match these filters"
          hint="Adjust the search or clear filters to see every server."
          action={
            <button type="button" className="btn" onClick={() => setFilters(NO_FILTERS)}>
              Clear filters
            </button>
          }
        />
      ) : (
        <ServerItems layout={layout} selecting={selecting} servers={visible} item={itemProps} />
      )}

      {menuView}

      {formView}
      {runOpen ? (
        <RunScriptDialog
          targets={(servers ?? []).filter((s) => selectedSet.has(s.id))}
          onClose={() => setRunOpen(false)}
          onResults={(r) => {
            setRunOpen(false);
            setResults({ title: 'Batch run results', results: r });
          }}
        />
      ) : null}
      {batchOpen ? (
        <BatchDialog
          servers={listed}
          initial={selected}
          onClose={() => setBatchOpen(false)}
          onResults={(title, r) => {
            setBatchOpen(false);
            setResults({ title, results: r });
          }}
        />
      ) : null}
      {results ? <ResultsDialog results={results} onClose={() => setResults(null)} /> : null}
      {rdpWindow}
      {vncWindow}
      {fileWindow}
    </div>
  );
}

function ServerItems({ layout, selecting, servers, item }: { layout: FleetView; selecting: boolean; servers: readonly Server[]; item: (s: Server) => ServerItemProps }) {
  if (layout === 'list') return <ServerTable servers={servers} item={item} selecting={selecting} />;
  return <ServerGrid servers={servers} item={item} />;
}

type ItemCallbacks = Pick<ServerItemProps, 'onSelect' | 'onOpen' | 'onProtocol' | 'onFiles' | 'onMenu'>;
interface ItemHandlers {
  toggleSelected: (id: string) => void;
  setView: (view: { id: string; tab: ViewTab }) => void;
  openProtocol: (server: Server, method: AccessMethod) => void;
  openFiles: (server: Server) => void;
  setMenu: (menu: { server: Server; x: number; y: number }) => void;
}

/** Each server's callbacks, made once per record (as its card or row is first drawn) and calling the page's latest handlers. */
function useItemCallbacks(servers: readonly Server[] | null, isAdmin: boolean, handlers: ItemHandlers): (s: Server) => ItemCallbacks {
  const latest = useRef(handlers);
  latest.current = handlers;
  const cache = useRef(new Map<string, { server: Server; admin: boolean; callbacks: ItemCallbacks }>());
  // Servers that went take theirs with them.
  useEffect(() => {
    const ids = new Set((servers ?? []).map((s) => s.id));
    for (const id of cache.current.keys()) if (!ids.has(id)) cache.current.delete(id);
  }, [servers]);
  return (s: Server): ItemCallbacks => {
    const hit = cache.current.get(s.id);
    if (hit && hit.server === s && hit.admin === isAdmin) return hit.callbacks;
    const callbacks: ItemCallbacks = {
      onSelect: () => latest.current.toggleSelected(s.id),
      onOpen: (tab) => latest.current.setView({ id: s.id, tab }),
      onProtocol: (m) => latest.current.openProtocol(s, m),
      onFiles: () => latest.current.openFiles(s),
      onMenu: isAdmin ? (x, y) => latest.current.setMenu({ server: s, x, y }) : undefined,
    };
    cache.current.set(s.id, { server: s, admin: isAdmin, callbacks });
    return callbacks;
  };
}

/**
 * Every permitted server's latest scan: the listing in the query cache, with
 * each "patch://status" laid over it; of a listed scan and one told, the later
 * one counts, whichever came first.
 */
function usePatchStatuses(perms: readonly ServerPermissions[] | null): ReadonlyMap<string, PatchStatus> {
  const granted = anyPatchGrant(perms);
  const { data } = useCoreQuery(['list_patch_statuses'], async () => asPatchStatuses(await invoke('list_patch_statuses')), { enabled: granted });
  const [told, setTold] = useState<ReadonlyMap<string, PatchStatus>>(NO_STATUSES);
  useEffect(() => {
    if (!granted) return;
    return listen<PatchStatus>('patch://status', (s) => {
      if (!s || typeof s.serverId !== 'string') return;
      setTold((m) => new Map(m).set(s.serverId, s));
    });
  }, [granted]);
  const key = perms === null ? '*' : perms.filter((p) => p.features.includes('patch')).map((p) => p.serverId).join(',');
  const permsRef = useRef(perms);
  permsRef.current = perms;
  return useMemo(
    () => {
      if (!granted) return NO_STATUSES;
      const shown = (id: string) => patchVisible(permsRef.current, id);
      const map = new Map((data ?? []).filter((s) => shown(s.serverId)).map((s) => [s.serverId, s] as const));
      for (const [id, s] of told) {
        const listed = map.get(id);
        if (shown(id) && !(listed && scanTime(listed) > scanTime(s))) map.set(id, s);
      }
      return map;
    },
    // The grants are read through their key: a new array with the same grants keeps the map.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [granted, data, told, key],
  );
}
const scanTime = (s: PatchStatus) => Date.parse(s.scannedAt ?? '') || 0;
const NO_STATUSES: ReadonlyMap<string, PatchStatus> = new Map();

/**
 * Whether the tiles count a server: one of the list's that the filters show.
 * Asked only for servers with figures or scans, so a tick costs what those are, not the fleet.
 */
function shownBy(byId: ReadonlyMap<string, Server>, filters: Filters, perms: readonly ServerPermissions[] | null, now: number): (id: string) => Server | undefined {
  const shows = serverFilter(filters, { perms, metrics: fleetMetrics.map(), now });
  return (id) => {
    const s = byId.get(id);
    return s && shows(s) ? s : undefined;
  };
}

interface FigureProps {
  servers: readonly Server[];
  byId: ReadonlyMap<string, Server>;
  filters: Filters;
  perms: readonly ServerPermissions[] | null;
}

function DiskFigureView({ servers, byId, filters, perms }: FigureProps) {
  const total = useMemo(() => servers.filter((s) => featureAllowed(perms, s.id, 'metrics')).length, [servers, perms]);
  // Drawn again when the tick changes the count, which takes in the answers landed since.
  const full = useClock((now) => nearlyFullAmong(shownBy(byId, filters, perms, now), { perms, metrics: fleetMetrics.map(), now }));
  return (
    <div className="fleet-figure">
      <span className="fleet-figure-value">
        {full} <span className="fleet-figure-of">of {total}</span>
      </span>
      <span className="fleet-figure-label">with a disk ≥80%</span>
      <span className="fleet-figure-detail">from fresh permitted metrics</span>
    </div>
  );
}

function SecurityFigureView({ servers, byId, filters, statuses, perms }: FigureProps & { statuses: ReadonlyMap<string, PatchStatus> }) {
  // Drawn again when the tick changes what it shows (a scan going stale).
  const f = useClock((now) => {
    const shown = shownBy(byId, filters, perms, now);
    return securityFigureAmong(servers.length, (id) => shown(id) !== undefined, statuses, perms, now);
  }, sameJson);
  return (
      <div className="fleet-figure" title="Security classification is available only for recent supported package scans">
        <span className="fleet-figure-value">
          {f.flagged} <span className="fleet-figure-of">of {f.total}</span>
        </span>
        <span className="fleet-figure-label">with flagged security updates</span>
        <span className="fleet-figure-detail">
          {f.known} recent scans · {f.total - f.known} unknown or stale
        </span>
      </div>
  );
}

const sameJson = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);
