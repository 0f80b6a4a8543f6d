// One server as a card, or as a row of the list's table, and the context menu
// an administrator opens on either. Either layout draws the servers in view
// plus a margin, and a card or row whose props did not change is not drawn again.
import { memo, useMemo, useRef, type KeyboardEvent, type MouseEvent, type ReactNode, type SyntheticEvent } from 'react';
import { cardRights, filesReachable, needsAuthentication, sourceLabel, statusWord, type AccessMethod, type Metrics, type Server, type ServerPermissions } from './model';
import { Boundary } from '../../components/Boundary';
import { Table, type Column } from '../../components/Table';
import { VirtualList } from '../../components/VirtualList';
import { CardFigures, uptimeSuffix } from './Figures';
import { useClock, useServerMetrics } from './fleetStore';
import type { ViewTab } from './ServerView';
import { patchBadge, type PatchStatus } from './patch';

export interface ServerItemProps {
  server: Server;
  perms: readonly ServerPermissions[] | null;
  metrics?: Metrics;
  /** Present when the user may see this server's patching. */
  patch?: { status: PatchStatus | undefined };
  now: number;
  selecting: boolean;
  selected: boolean;
  activeTags: readonly string[];
  onSelect: () => void;
  onOpen: (tab: ViewTab) => void;
  onProtocol: (m: AccessMethod) => void;
  onFiles: () => void;
  onTag: (tag: string) => void;
  onMenu?: (x: number, y: number) => void;
  /** Figures from elsewhere in place of the server's own (a Proxmox guest's, from its host). */
  figures?: ReactNode;
}

const stop = (fn: () => void) => (e: SyntheticEvent) => {
  e.stopPropagation();
  fn();
};

function contextMenu(onMenu?: (x: number, y: number) => void) {
  return onMenu
    ? (e: MouseEvent) => {
        e.preventDefault();
        onMenu(e.clientX, e.clientY);
      }
    : undefined;
}

function Flags({ server }: { server: Server }) {
  return (
    <>
      {server.isSandbox ? <span className="pill am" title="sandbox"> sandbox</span> : null}
      {needsAuthentication(server) ? <span className="pill am" title="authentication required"> authentication required</span> : null}
    </>
  );
}

function Tags({ server, activeTags, onTag }: Pick<ServerItemProps, 'server' | 'activeTags' | 'onTag'>) {
  if (server.tags.length === 0) return null;
  return (
    <div className="tags">
      {server.tags.map((t) => (
        <button key={t} type="button" className={`tag${activeTags.includes(t) ? ' on' : ''}`} title={t} onClick={stop(() => onTag(t))}>
          {t}
        </button>
      ))}
    </div>
  );
}

function Actions({ server, perms, onOpen, onProtocol, onFiles }: Pick<ServerItemProps, 'server' | 'perms' | 'onOpen' | 'onProtocol' | 'onFiles'>) {
  const rights = cardRights(perms, server.id);
  return (
    <div className="server-card-actions">
      {rights.protocols
        ? server.access.map((m, i) => (
            <button key={`${m.protocol}-${i}`} type="button" className="btn btn-small" onClick={stop(() => onProtocol(m))}>
              {m.protocol.toUpperCase()}
            </button>
          ))
        : null}
      {rights.files && filesReachable(server) ? (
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
  );
}

function PatchBadge({ patch, onOpen }: Pick<ServerItemProps, 'patch' | 'now' | 'onOpen'>) {
  const b = useClock((now) => (patch ? patchBadge(patch.status, now) : null), sameBadge);
  if (!patch || !b) return null;
  return (
    <button type="button" className={`pill patch-badge${b.tone ? ` ${b.tone}` : ''}`} title={b.hover} onClick={stop(() => onOpen('patches'))}>
      {b.text}
    </button>
  );
}

function Status({ server, perms, metrics: given }: Pick<ServerItemProps, 'server' | 'perms' | 'metrics' | 'now'>) {
  const metrics = useServerMetrics(server.id, given);
  const word = useClock((now) => statusWord(server, metrics, now));
  if (!cardRights(perms, server.id).metrics) return null;
  return <span className={`pill status-${word.toLowerCase()}`}>{word}</span>;
}

const sameBadge = (a: ReturnType<typeof patchBadge> | null, b: ReturnType<typeof patchBadge> | null) => a === b || (!!a && !!b && a.text === b.text && a.hover === b.hover && a.tone === b.tone);

/** The host and the uptime; a guest imported without a host shows the uptime alone. */
function hostLine(server: Server, uptime: string): string {
  return server.host ? server.host + uptime : uptime.replace(/^ · /, '');
}

/** Whether two props draw the same card or row (the patch wrapper is made anew each time). */
export function sameItem(a: ServerItemProps, b: ServerItemProps): boolean {
  const keys = Object.keys(a) as (keyof ServerItemProps)[];
  for (const key of keys) {
    // Ages are drawn from the shared clock, not from the page's `now`.
    if (key === 'now') continue;
    if (key === 'patch') {
      if (a.patch?.status !== b.patch?.status || !a.patch !== !b.patch) return false;
    } else if (!Object.is(a[key], b[key])) return false;
  }
  // A prop only the new one has counts when it is set.
  return (Object.keys(b) as (keyof ServerItemProps)[]).every((key) => key in a || b[key] === undefined);
}

/** One server's card; a card that cannot be drawn says so in its place and the grid goes on. */
export const ServerCard = memo(function ServerCard(props: ServerItemProps) {
  // The card follows its own server's figures: an answer draws this card alone.
  const metrics = useServerMetrics(props.server.id, props.metrics);
  return (
    <Boundary resetKey={metrics} className="server-card-failed">
      <ServerCardBody {...props} metrics={metrics} />
    </Boundary>
  );
}, sameItem);

// The cards' grid: as wide a card as fits, at least this wide, this far apart (servers.css says the same).
const CARD_LANES = { min: 280, gap: 12 };

/**
 * The servers a layout shows, and how to make the props of one: made as its
 * card or row is drawn, so only for those in view, never for the whole fleet.
 */
export interface ServerItems {
  servers: readonly Server[];
  item: (server: Server) => ServerItemProps;
}

/**
 * The cards, drawn a line of the grid at a time for the lines in view; the
 * list says how many servers there are and where each card stands.
 */
export function ServerGrid({ servers, item }: ServerItems) {
  return (
    <VirtualList
      count={servers.length}
      itemKey={(i) => servers[i].id}
      item={(i) => <ServerCard {...item(servers[i])} />}
      estimate={190}
      gap={CARD_LANES.gap}
      lanes={CARD_LANES}
      lineClassName="server-cards"
      className="server-card-list"
      listProps={{ role: 'list', 'aria-label': 'Servers' }}
      itemProps={(i) => ({ className: 'server-card-item', role: 'listitem', 'aria-setsize': servers.length, 'aria-posinset': i + 1 })}
      // A line of cards is about 200 px: one beyond each edge is margin enough, and each is several cards to draw.
      overscan={1}
    />
  );
}

/** The keys that open a focused item's context menu: the menu key, or Shift+F10. */
export function isMenuKey(e: { key: string; shiftKey: boolean }): boolean {
  return e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey);
}

/** A menu opened from the keyboard: under the focused control. */
function menuKeys(onMenu?: (x: number, y: number) => void) {
  return onMenu
    ? (e: KeyboardEvent<HTMLElement>) => {
        if (!isMenuKey(e)) return;
        e.preventDefault();
        const r = (e.target as HTMLElement).getBoundingClientRect();
        onMenu(r.left, r.bottom);
      }
    : undefined;
}

/** The card's name for screen readers: the server and, when the user may see it, its state. */
function useOpenName(props: ServerItemProps): string {
  const metrics = useServerMetrics(props.server.id, props.metrics);
  const word = useClock((now) => statusWord(props.server, metrics, now));
  return cardRights(props.perms, props.server.id).metrics ? `${props.server.name}, ${word}` : props.server.name;
}

function ServerCardBody(props: ServerItemProps) {
  const { server, selecting, selected, onSelect, onOpen, onMenu } = props;
  const uptime = useClock((now) => uptimeSuffix(server, props.metrics, now));
  const openName = useOpenName(props);
  // The card's one open control is the button on its name; a press anywhere
  // else on the card does the same for the mouse.
  return (
    <article className={`server-card${selected ? ' selected' : ''}`} aria-label={server.name} data-server-id={server.id} onClick={() => onOpen('terminal')} onContextMenu={contextMenu(onMenu)} onKeyDown={menuKeys(onMenu)}>
      <div className="server-card-head">
        {selecting ? <input type="checkbox" aria-label={`Select ${server.name}`} checked={selected} onClick={(e) => e.stopPropagation()} onChange={onSelect} /> : null}
        <div className="server-card-titles">
          <h3 className="server-name" title={server.name}>
            <button type="button" className="server-card-open" aria-label={openName} onClick={stop(() => onOpen('terminal'))}>
              {server.name}
            </button>
          </h3>
          <span className="server-host mono" title={server.host}>
            {hostLine(server, cardRights(props.perms, server.id).metrics ? uptime : '')}
          </span>
        </div>
        <Status {...props} />
      </div>
      {cardRights(props.perms, server.id).metrics ? (props.figures ?? <CardFigures server={server} metrics={props.metrics} />) : null}
      <div className="server-card-meta">
        <span className="server-source">{sourceLabel(server.source)}</span>
        {server.group ? <span className="server-group">{server.group}</span> : null}
        <Flags server={server} />
        <PatchBadge {...props} />
      </div>
      <Tags {...props} />
      <Actions {...props} />
    </article>
  );
}

/** The list layout: one table, so every column starts at one x whatever the names' lengths. */
export function ServerTable({ servers, item, selecting }: ServerItems & { selecting: boolean }) {
  // The table's rows are the records; each row's props are made as it is
  // drawn, kept while they draw the same, and a row is drawn again only when
  // they change (`rowState`).
  const latest = useRef(item);
  latest.current = item;
  const kept = useRef(new Map<string, ServerItemProps>());
  const table = useMemo(() => {
    const of = (s: Server) => {
      const p = latest.current(s);
      const old = kept.current.get(s.id);
      if (old && sameItem(old, p)) return old;
      kept.current.set(s.id, p);
      return p;
    };
    return {
      state: of,
      columns: onRecords(serverColumns(selecting), of),
      rowProps: (s: Server) => rowProps(of(s)),
      boundary: (s: Server) => of(s).metrics,
      // The list is a grid: one Tab stop, arrows and Home/End over the whole fleet.
      grid: {
        onSelect: selecting ? (s: Server) => of(s).onSelect() : undefined,
        onEnter: (s: Server) => of(s).onOpen('terminal'),
        onMenu: (s: Server, el: HTMLElement) => {
          const r = el.getBoundingClientRect();
          of(s).onMenu?.(r.left + 24, r.bottom);
        },
        multiselectable: selecting,
      },
    };
  }, [selecting]);
  return (
    <Table
      className="server-table"
      label="Servers"
      virtual={52}
      rows={servers}
      rowKey={rowKey}
      rowState={table.state}
      boundary={table.boundary}
      boundaryClass="server-row"
      rowProps={table.rowProps}
      columns={table.columns}
      grid={table.grid}
    />
  );
}

const rowKey = (s: Server) => s.id;

/** The columns of a server's props as columns of its record. */
function onRecords(columns: (Column<ServerItemProps> | false)[], of: (s: Server) => ServerItemProps): (Column<Server> | false)[] {
  return columns.map((c) => {
    if (!c) return false;
    const { cell, className, cellProps } = c;
    return {
      ...c,
      cell: (s, i) => cell(of(s), i),
      className: typeof className === 'function' ? (s) => className(of(s)) : className,
      cellProps: cellProps && ((s) => cellProps(of(s))),
    };
  });
}
const rowProps = ({ server, selecting, selected, onOpen, onMenu }: ServerItemProps) => ({
  className: `server-row${selected ? ' selected' : ''}`,
  'data-server-id': server.id,
  onClick: () => onOpen('terminal'),
  onContextMenu: contextMenu(onMenu),
  'aria-selected': selecting ? selected : undefined,
});

function serverColumns(selecting: boolean): (Column<ServerItemProps> | false)[] {
  return [
    selecting && {
      label: 'Selected',
      headClassName: 'server-col-select',
      className: 'server-col-select',
      cell: ({ server, selected, onSelect }) => <input type="checkbox" aria-label={`Select ${server.name}`} checked={selected} onClick={(e) => e.stopPropagation()} onChange={onSelect} />,
    },
    {
      head: 'Name',
      className: 'server-col-name',
      cell: ({ server, onOpen }) => (
        <button type="button" className="link-btn server-name" title={server.name} onClick={stop(() => onOpen('terminal'))}>
          {server.name}
        </button>
      ),
    },
    { head: 'Host', className: 'server-col-host mono', cellProps: ({ server }) => ({ title: server.host }), cell: ({ server }) => server.host },
    { head: 'Status', cell: (p) => <Status {...p} /> },
    { head: 'Patches', cell: (p) => <PatchBadge {...p} /> },
    { head: 'Source', cell: ({ server }) => sourceLabel(server.source) },
    { head: 'Group', cellProps: ({ server }) => ({ title: server.group ?? undefined }), cell: ({ server }) => server.group ?? '' },
    {
      head: 'Tags',
      cell: (p) => (
        <div className="server-row-tags">
          <Flags server={p.server} />
          <Tags {...p} />
        </div>
      ),
    },
    { head: 'Actions', cell: (p) => <Actions {...p} /> },
  ];
}

export { ContextMenu } from '../../components/ContextMenu';
