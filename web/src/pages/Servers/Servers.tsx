// The inventory: cards or a list with filters, the server form, removal,
// batch runs, and the view of one server.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useConfirm } from '../../components/Confirm';
import { Modal } from '../../components/Modal';
import { useToast } from '../../components/Toasts';
import { EmptyState, Field, Notice } from '../../components/ui';
import { errorText } from '../../lib/errors';
import { invoke } from '../../lib/ipc';
import { EVENTS, readFleetView, writeFleetView, type FleetView } from '../../lib/settings';
import type { PageProps } from '../../shell/pages';
import { ServerForm } from './ServerForm';
import { ServerView, type ViewTab } from './ServerView';
import {
  ANY_PROVIDER,
  METRIC_OPTIONS,
  NEED_AUTH_TOAST,
  NO_FILTERS,
  OPERATORS,
  UNSPECIFIED_PROVIDER,
  cardRights,
  configuredPve,
  dryRunCommand,
  filtersActive,
  fleetSummary,
  groupsOf,
  hasBoundSsh,
  mainList,
  matchesFilters,
  needsAuthentication,
  normalisePermissions,
  normaliseServer,
  normaliseServers,
  providersOf,
  sourceLabel,
  sourcesOf,
  statusWord,
  subtitle,
  tagCounts,
  type AccessMethod,
  type Authentication,
  type BulkRunResult,
  type Condition,
  type Filters,
  type Integration,
  type Metrics,
  type Server,
  type ServerPermission,
} from './model';
import './servers.css';

export const REFRESH_MS = 5_000;

interface Results {
  title: string;
  results: BulkRunResult[];
}

export default function Servers({ isAdmin, grants, navigate, focus }: PageProps) {
  const toast = useToast();
  const confirm = useConfirm();
  const perms = useMemo(() => normalisePermissions(isAdmin, grants), [isAdmin, grants]);

  const [servers, setServers] = useState<Server[] | null>(null);
  const [loadError, setLoadError] = useState(false);
  const [auths, setAuths] = useState<Authentication[]>([]);
  const [integrations, setIntegrations] = useState<Integration[]>([]);
  // Live figures belong to the metrics subsystem; until it reports, none are held.
  const [metrics] = useState<ReadonlyMap<string, Metrics>>(() => new Map());

  const [filters, setFilters] = useState<Filters>(NO_FILTERS);
  const [layout, setLayout] = useState<FleetView>(readFleetView);
  const [view, setView] = useState<{ id: string; tab: ViewTab } | null>(null);
  const [form, setForm] = useState<{ server: Server | null } | null>(null);
  const [selecting, setSelecting] = useState(false);
  const [selected, setSelected] = useState<string[]>([]);
  const [runOpen, setRunOpen] = useState(false);
  const [batchOpen, setBatchOpen] = useState(false);
  const [results, setResults] = useState<Results | null>(null);
  const [menu, setMenu] = useState<{ server: Server; x: number; y: number } | null>(null);
  const search = useRef<HTMLInputElement>(null);

  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // Replies are numbered; a notes save drops any list reply that was already on its way.
  const asked = useRef(0);
  const dropThrough = useRef(0);

  const load = useCallback(
    async (foreground: boolean) => {
      const seq = ++asked.current;
      try {
        const list = await invoke<Server[]>('list_servers');
        if (!alive.current || seq <= dropThrough.current) return;
        setServers(normaliseServers(list));
        setLoadError(false);
      } catch {
        if (!alive.current || seq <= dropThrough.current) return;
        if (foreground) setLoadError(true);
      }
      if (!foreground) return;
      invoke<Authentication[]>('list_auths')
        .then((a) => alive.current && setAuths(Array.isArray(a) ? a : []))
        .catch(() => {});
      if (isAdmin)
        invoke<Integration[]>('list_integrations')
          .then((i) => alive.current && setIntegrations(Array.isArray(i) ? i : []))
          .catch(() => {});
    },
    [isAdmin],
  );

  const reload = useCallback(() => void load(true), [load]);

  useEffect(() => {
    void load(true);
    const timer = setInterval(() => void load(false), REFRESH_MS);
    return () => clearInterval(timer);
  }, [load]);

  const onRecord = useCallback((record: Server) => {
    dropThrough.current = asked.current;
    const fixed = normaliseServer(record);
    if (!fixed) return;
    setServers((list) => (list ?? []).map((s) => (s.id === fixed.id ? fixed : s)));
  }, []);

  // Opened for a given server from elsewhere: its view, on the Terminal tab.
  useEffect(() => {
    const id = focus && typeof focus === 'object' ? (focus as { serverId?: unknown }).serverId : undefined;
    if (typeof id === 'string' && id !== '') setView({ id, tab: 'terminal' });
  }, [focus]);

  const now = Date.now();
  const pve = configuredPve(integrations);
  // Integration cards (and the guests they list) come with the Proxmox subsystem; none are shown yet.
  const cards = useMemo(() => new Set<string>(), []);
  const listed = useMemo(() => mainList(servers ?? [], cards), [servers, cards]);
  const visible = listed.filter((s) => matchesFilters(s, filters, { perms, metrics, now }));
  const visibleKey = visible.map((s) => s.id).join(',');

  // Hidden servers leave the selection.
  useEffect(() => {
    setSelected((sel) => sel.filter((id) => visibleKey.split(',').includes(id)));
  }, [visibleKey]);

  // The shell's fleet readout follows the page's own judgement.
  const lastSummary = useRef('');
  useEffect(() => {
    if (!servers) return;
    const summary = fleetSummary(servers, perms, metrics, Date.now());
    const key = JSON.stringify(summary);
    if (key === lastSummary.current) return;
    lastSummary.current = key;
    window.dispatchEvent(new CustomEvent(EVENTS.fleetSummary, { detail: summary }));
  }, [servers, perms, metrics]);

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
    if (method.protocol === 'ssh') {
      setView({ id: server.id, tab: 'terminal' });
      return;
    }
    // Remote-desktop viewers are not part of this build yet.
    toast.push(`${p} viewer is coming soon — ${server.name}.`, 'info');
  };

  const removeServer = async (server: Server) => {
    const ok = await confirm({ title: 'Remove server', message: `Remove “${server.name}”? Its credentials stay in the vault; only the server entry goes.`, confirmLabel: 'Remove', danger: true });
    if (!ok) return;
    try {
      await invoke('remove_server', { id: server.id });
      toast.push('Server removed.', 'ok');
      reload();
    } catch (err) {
      toast.push(errorText(err), 'bad');
    }
  };

  const openFiles = (server: Server) => navigate('files', { serverId: server.id });

  const viewed = view && servers ? servers.find((s) => s.id === view.id) : undefined;
  if (view && viewed) {
    return (
      <>
        <ServerView
          server={viewed}
          servers={servers ?? []}
          auths={auths}
          isAdmin={isAdmin}
          metrics={metrics.get(viewed.id)}
          tab={view.tab}
          onTab={(tab) => setView({ id: viewed.id, tab })}
          onBack={() => setView(null)}
          reload={reload}
          onRecord={onRecord}
        />
        {form ? <ServerForm server={form.server} servers={servers ?? []} auths={auths} onClose={() => setForm(null)} onSaved={reload} /> : null}
      </>
    );
  }

  const toggleTag = (tag: string) => setFilters((f) => ({ ...f, tags: f.tags.includes(tag) ? f.tags.filter((t) => t !== tag) : [...f.tags, tag] }));
  const toggleSelected = (id: string) => setSelected((sel) => (sel.includes(id) ? sel.filter((x) => x !== id) : [...sel, id]));
  const setLayoutStored = (v: FleetView) => {
    writeFleetView(v);
    setLayout(v);
  };

  const noServers = (servers?.length ?? 0) === 0 && pve.length === 0;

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

      {servers !== null ? <FilterBar servers={listed} filters={filters} setFilters={setFilters} searchRef={search} /> : null}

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

      {servers === null ? null : noServers ? (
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
        <div className={layout === 'list' ? 'server-rows' : 'server-cards'}>
          {visible.map((s) => (
            <ServerCard
              key={s.id}
              server={s}
              perms={perms}
              metrics={metrics.get(s.id)}
              now={now}
              layout={layout}
              selecting={selecting}
              selected={selected.includes(s.id)}
              activeTags={filters.tags}
              onSelect={() => toggleSelected(s.id)}
              onOpen={(tab) => setView({ id: s.id, tab })}
              onProtocol={(m) => openProtocol(s, m)}
              onFiles={() => openFiles(s)}
              onTag={toggleTag}
              onMenu={isAdmin ? (x, y) => setMenu({ server: s, x, y }) : undefined}
            />
          ))}
        </div>
      )}

      {menu ? (
        <ContextMenu
          x={menu.x}
          y={menu.y}
          onClose={() => setMenu(null)}
          items={[
            { label: 'Edit server…', run: () => setForm({ server: menu.server }) },
            { label: 'Open details', run: () => setView({ id: menu.server.id, tab: 'terminal' }) },
            ...(hasBoundSsh(menu.server) ? [{ label: 'File Tirrel…', run: () => openFiles(menu.server) }] : []),
            { label: 'Remove server…', run: () => void removeServer(menu.server), danger: true },
          ]}
        />
      ) : null}

      {form ? <ServerForm server={form.server} servers={servers ?? []} auths={auths} onClose={() => setForm(null)} onSaved={reload} /> : null}
      {runOpen ? (
        <RunScriptDialog
          targets={(servers ?? []).filter((s) => selected.includes(s.id))}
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
    </div>
  );
}

// ---- filters ----------------------------------------------------------------

function FilterBar({ servers, filters, setFilters, searchRef }: { servers: readonly Server[]; filters: Filters; setFilters: (f: Filters | ((f: Filters) => Filters)) => void; searchRef: React.RefObject<HTMLInputElement | null> }) {
  const groups = groupsOf(servers);
  const sources = sourcesOf(servers);
  const tags = tagCounts(servers);
  const providers = providersOf(servers);
  const set = (change: Partial<Filters>) => setFilters((f) => ({ ...f, ...change }));
  const setCondition = (i: number, change: Partial<Condition>) => setFilters((f) => ({ ...f, conditions: f.conditions.map((c, j) => (j === i ? { ...c, ...change } : c)) }));

  return (
    <section className="server-filters" aria-label="Filters">
      <div className="server-filter-row">
        <input ref={searchRef} className="server-search" type="search" aria-label="Search servers" placeholder="Search servers, hosts, tags…" value={filters.search} onChange={(e) => set({ search: e.target.value })} />
        <Field label="Environment / group" htmlFor="servers-group">
          <select id="servers-group" value={filters.group} onChange={(e) => set({ group: e.target.value })}>
            <option value="">All groups</option>
            {groups.map((g) => (
              <option key={g} value={g}>
                {g}
              </option>
            ))}
          </select>
        </Field>
        <Field label="Source" htmlFor="servers-source">
          <select id="servers-source" value={filters.source} onChange={(e) => set({ source: e.target.value })}>
            <option value="">All sources</option>
            {sources.map((s) => (
              <option key={s} value={s}>
                {sourceLabel(s)}
              </option>
            ))}
          </select>
        </Field>
        <button type="button" className="btn btn-small" disabled={!filtersActive(filters)} onClick={() => setFilters(NO_FILTERS)}>
          Clear filters
        </button>
      </div>
      {tags.length > 0 ? (
        <div className="server-tag-chips" role="group" aria-label="Tags">
          {tags.map(([tag, count]) => (
            <button key={tag} type="button" className={`chip${filters.tags.includes(tag) ? ' on' : ''}`} aria-pressed={filters.tags.includes(tag)} onClick={() => set({ tags: filters.tags.includes(tag) ? filters.tags.filter((t) => t !== tag) : [...filters.tags, tag] })}>
              {tag} <span className="chip-count">{count}</span>
            </button>
          ))}
        </div>
      ) : null}
      <details className="logic-filters">
        <summary>
          Logic filters <span className="note">All conditions must match</span>
        </summary>
        <div className="logic-body">
          <Field label="Cloud provider" htmlFor="servers-provider">
            <select id="servers-provider" value={filters.provider} onChange={(e) => set({ provider: e.target.value })}>
              <option value={ANY_PROVIDER}>Any provider</option>
              <option value={UNSPECIFIED_PROVIDER}>Unspecified</option>
              {providers.map((p) => (
                <option key={p} value={p}>
                  {p}
                </option>
              ))}
            </select>
          </Field>
          {filters.conditions.map((c, i) => (
            <div key={i} className="logic-condition">
              <span className="logic-word">{i === 0 ? 'Where' : 'And'}</span>
              <select aria-label="Metric" value={c.metric} onChange={(e) => setCondition(i, { metric: e.target.value as Condition['metric'] })}>
                {METRIC_OPTIONS.map(([k, label]) => (
                  <option key={k} value={k}>
                    {label}
                  </option>
                ))}
              </select>
              <select aria-label="Operator" value={c.op} onChange={(e) => setCondition(i, { op: e.target.value as Condition['op'] })}>
                {OPERATORS.map((o) => (
                  <option key={o} value={o}>
                    {o}
                  </option>
                ))}
              </select>
              <input aria-label="Value" type="number" min={0} value={c.value} onChange={(e) => setCondition(i, { value: e.target.value })} />
              <button type="button" className="icon-btn" aria-label="Remove condition" onClick={() => set({ conditions: filters.conditions.filter((_, j) => j !== i) })}>
                ✕
              </button>
            </div>
          ))}
          <div className="logic-actions">
            <button type="button" className="btn btn-small" onClick={() => set({ conditions: [...filters.conditions, { metric: 'cpu', op: '>', value: '' }] })}>
              Add condition
            </button>
            <button type="button" className="btn btn-small" disabled={filters.conditions.length === 0} onClick={() => set({ conditions: [] })}>
              Clear conditions
            </button>
          </div>
        </div>
      </details>
    </section>
  );
}

// ---- one card ---------------------------------------------------------------

interface ServerCardProps {
  server: Server;
  perms: readonly ServerPermission[] | null;
  metrics?: Metrics;
  now: number;
  layout: FleetView;
  selecting: boolean;
  selected: boolean;
  activeTags: readonly string[];
  onSelect: () => void;
  onOpen: (tab: ViewTab) => void;
  onProtocol: (m: AccessMethod) => void;
  onFiles: () => void;
  onTag: (tag: string) => void;
  onMenu?: (x: number, y: number) => void;
}

function ServerCard({ server, perms, metrics, now, layout, selecting, selected, activeTags, onSelect, onOpen, onProtocol, onFiles, onTag, onMenu }: ServerCardProps) {
  const rights = cardRights(perms, server.id);
  const word = statusWord(server, metrics, now);
  const stop = (fn: () => void) => (e: React.SyntheticEvent) => {
    e.stopPropagation();
    fn();
  };
  return (
    <article
      className={`server-card${layout === 'list' ? ' as-row' : ''}${selected ? ' selected' : ''}`}
      role="button"
      tabIndex={0}
      aria-label={server.name}
      data-server-id={server.id}
      onClick={() => onOpen('terminal')}
      onKeyDown={(e) => {
        if (e.target !== e.currentTarget) return;
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          onOpen('terminal');
        }
      }}
      onContextMenu={
        onMenu
          ? (e) => {
              e.preventDefault();
              onMenu(e.clientX, e.clientY);
            }
          : undefined
      }
    >
      <div className="server-card-head">
        {selecting ? <input type="checkbox" aria-label={`Select ${server.name}`} checked={selected} onClick={(e) => e.stopPropagation()} onChange={onSelect} /> : null}
        <div className="server-card-titles">
          <h3 className="server-name">{server.name}</h3>
          <span className="server-host mono">{server.host}</span>
        </div>
        {rights.metrics ? <span className={`pill status-${word.toLowerCase()}`}>{word}</span> : null}
      </div>
      <div className="server-card-meta">
        <span className="server-source">{sourceLabel(server.source)}</span>
        {server.group ? <span className="server-group">{server.group}</span> : null}
        {server.isSandbox ? <span className="pill am"> sandbox</span> : null}
        {needsAuthentication(server) ? <span className="pill am"> authentication required</span> : null}
      </div>
      {server.tags.length > 0 ? (
        <div className="tags">
          {server.tags.map((t) => (
            <button key={t} type="button" className={`tag${activeTags.includes(t) ? ' on' : ''}`} onClick={stop(() => onTag(t))}>
              {t}
            </button>
          ))}
        </div>
      ) : null}
      <div className="server-card-actions">
        {rights.protocols
          ? server.access.map((m, i) => (
              <button key={`${m.protocol}-${i}`} type="button" className="btn btn-small" onClick={stop(() => onProtocol(m))}>
                {m.protocol.toUpperCase()}
              </button>
            ))
          : null}
        {rights.files && hasBoundSsh(server) ? (
          <button type="button" className="btn btn-small" onClick={stop(onFiles)}>
            File Tirrel
          </button>
        ) : null}
        {rights.tests ? (
          <button type="button" className="btn btn-small" onClick={stop(() => onOpen('tests'))}>
            Tests
          </button>
        ) : null}
      </div>
    </article>
  );
}

function ContextMenu({ x, y, items, onClose }: { x: number; y: number; items: { label: string; run: () => void; danger?: boolean }[]; onClose: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onPress = (e: PointerEvent) => box.current && !box.current.contains(e.target as Node) && onClose();
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    document.addEventListener('pointerdown', onPress);
    document.addEventListener('keydown', onKey);
    box.current?.querySelector('button')?.focus();
    return () => {
      document.removeEventListener('pointerdown', onPress);
      document.removeEventListener('keydown', onKey);
    };
  }, [onClose]);
  return (
    <div ref={box} className="context-menu" role="menu" style={{ left: x, top: y }}>
      {items.map((item) => (
        <button
          key={item.label}
          type="button"
          role="menuitem"
          className={item.danger ? 'danger' : undefined}
          onClick={() => {
            onClose();
            item.run();
          }}
        >
          {item.label}
        </button>
      ))}
    </div>
  );
}

// ---- batch runs ---------------------------------------------------------------

function okCount(results: readonly BulkRunResult[]): number {
  return results.filter((r) => r.ok).length;
}

function RunScriptDialog({ targets, onClose, onResults }: { targets: readonly Server[]; onClose: () => void; onResults: (r: BulkRunResult[]) => void }) {
  const toast = useToast();
  const [script, setScript] = useState('');
  const [busy, setBusy] = useState(false);
  const title = `Run script on ${targets.length} server(s)`;
  const run = async () => {
    setBusy(true);
    try {
      const r = await invoke<BulkRunResult[]>('bulk_run', { serverIds: targets.map((s) => s.id), script });
      const list = Array.isArray(r) ? r : [];
      const ok = okCount(list);
      toast.push(`Bulk run complete: ${ok}/${list.length} ok.`, ok === list.length ? 'ok' : 'warn');
      onResults(list);
    } catch {
      toast.push('Bulk run failed.', 'bad');
      setBusy(false);
    }
  };
  return (
    <Modal
      title={title}
      onClose={() => !busy && onClose()}
      footer={
        <>
          <button type="button" className="btn" disabled={busy} onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="btn btn-primary" disabled={busy || script.trim() === ''} onClick={() => void run()}>
            {busy ? 'Running…' : 'Run'}
          </button>
        </>
      }
    >
      <Field label="Shell script" htmlFor="run-script">
        <textarea id="run-script" className="mono" rows={6} value={script} onChange={(e) => setScript(e.target.value)} />
      </Field>
      <p className="note">Targets: {targets.map((s) => s.name).join(', ')}</p>
    </Modal>
  );
}

function BatchDialog({ servers, initial, onClose, onResults }: { servers: readonly Server[]; initial: readonly string[]; onClose: () => void; onResults: (title: string, r: BulkRunResult[]) => void }) {
  const toast = useToast();
  const [script, setScript] = useState('');
  const [targets, setTargets] = useState<string[]>(() => servers.filter((s) => initial.includes(s.id)).map((s) => s.id));
  const [busy, setBusy] = useState(false);
  const n = targets.length;
  const blocked = busy || script.trim() === '' || n === 0;

  const run = async (dry: boolean) => {
    const word = dry ? 'Dry run' : 'Batch run';
    setBusy(true);
    try {
      const r = await invoke<BulkRunResult[]>('bulk_run', { serverIds: targets, script: dry ? dryRunCommand(script) : script });
      const list = Array.isArray(r) ? r : [];
      const ok = okCount(list);
      toast.push(`${word} complete: ${ok}/${list.length} ok.`, ok === list.length ? 'ok' : 'warn');
      onResults(dry ? 'Dry run results (nothing executed)' : 'Batch run results', list);
    } catch {
      toast.push(`${word} failed.`, 'bad');
      setBusy(false);
    }
  };

  const toggle = (id: string) => setTargets((t) => (t.includes(id) ? t.filter((x) => x !== id) : [...t, id]));
  return (
    <Modal
      title="Batch operations"
      wide
      onClose={() => !busy && onClose()}
      footer={
        <>
          <button type="button" className="btn" disabled={busy} onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="btn" disabled={blocked} title="Syntax-check the script on each target without running anything" onClick={() => void run(true)}>
            Dry run
          </button>
          <button type="button" className="btn btn-primary" disabled={blocked} onClick={() => void run(false)}>
            Run on {n} server(s)
          </button>
        </>
      }
    >
      <Field label="Command / shell script" htmlFor="batch-script">
        <textarea id="batch-script" className="mono" rows={6} value={script} onChange={(e) => setScript(e.target.value)} />
      </Field>
      <div className="batch-targets-head">
        <span>Target servers — {n} selected</span>
        <button type="button" className="btn btn-small" onClick={() => setTargets(servers.map((s) => s.id))}>
          All
        </button>
        <button type="button" className="btn btn-small" onClick={() => setTargets([])}>
          None
        </button>
      </div>
      <ul className="batch-targets">
        {servers.map((s) => (
          <li key={s.id}>
            <label className="check">
              <input type="checkbox" checked={targets.includes(s.id)} onChange={() => toggle(s.id)} />
              <span>{s.name}</span> <span className="mono note">{s.host}</span>
              {!hasBoundSsh(s) ? <span className="pill am"> no SSH credential</span> : null}
            </label>
          </li>
        ))}
      </ul>
      <p className="note">Dry run checks the script's syntax with sh -n on each target and runs nothing; Run executes the script over SSH.</p>
    </Modal>
  );
}

function ResultsDialog({ results, onClose }: { results: Results; onClose: () => void }) {
  return (
    <Modal
      title={results.title}
      wide
      onClose={onClose}
      footer={
        <button type="button" className="btn" onClick={onClose}>
          Close
        </button>
      }
    >
      <table className="table">
        <thead>
          <tr>
            <th>Server</th>
            <th>Status</th>
            <th>Exit</th>
            <th>ms</th>
            <th>Output</th>
          </tr>
        </thead>
        <tbody>
          {results.results.map((r, i) => (
            <tr key={`${r.serverId}-${i}`}>
              <td>{r.serverName}</td>
              <td>{r.ok ? 'ok' : 'failed'}</td>
              <td>{r.exitCode ?? '—'}</td>
              <td>{r.ms}</td>
              <td>
                <pre className="batch-output">{r.output}</pre>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </Modal>
  );
}
