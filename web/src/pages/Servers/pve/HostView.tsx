// One Proxmox host opened from its card: a card per guest, the ordinary server
// card for a guest that was imported and a placeholder for one that was not,
// with a read-only dialog that points at the explicit import.
import { useState } from 'react';
import { Modal } from '../../../components/Modal';
import { Notice } from '../../../components/ui';
import { FactRows, GuestCardFigures } from '../Figures';
import { ServerCard, type ServerItemProps } from '../ServerCard';
import type { Integration, Server } from '../model';
import { StatusPill, hostAddress, type HostState } from './PveHosts';
import {
  STALE_LEAD,
  formatBytes,
  formatLoad,
  guestLine,
  guestTitle,
  hostCounts,
  hostGuests,
  hostWaiting,
  orphanImports,
  powerTone,
  type PveGuestRow,
} from './model';

export const EXPLICIT_IMPORT = 'Import this guest explicitly from Integrations to add it to your server fleet.';

export interface HostViewProps {
  host: Integration;
  state: HostState | undefined;
  servers: readonly Server[];
  /** The ordinary card's properties for an imported server; the view adds the guest's figures. */
  item: (s: Server) => ServerItemProps;
  onBack: () => void;
  onManage: () => void;
  onImport: () => void;
}

export function HostView({ host, state, servers, item, onBack, onManage, onImport }: HostViewProps) {
  const [open, setOpen] = useState<PveGuestRow | null>(null);
  const overview = state?.overview;
  const guests = overview ? hostGuests(overview, servers) : [];
  const orphans = orphanImports(host.id, guests, servers);
  return (
    <div className="page pve-host-view">
      <header className="page-head pve-host-view-head">
        <button type="button" className="btn btn-small" onClick={onBack}>
          ← Servers
        </button>
        <div className="pve-host-view-titles">
          <h1>{host.name}</h1>
          <span className="mono note">{hostAddress(host)}</span>
        </div>
        <StatusPill status={host.status} />
        <button type="button" className="btn btn-small pve-host-manage" onClick={onManage}>
          Manage
        </button>
      </header>

      {state?.error !== undefined ? (
        <Notice tone={overview ? 'warn' : 'bad'}>
          {STALE_LEAD}
          {overview ? 'Snapshot may be stale.' : state.error}
        </Notice>
      ) : null}

      {overview ? (
        <>
          <p className="note pve-host-counts">{hostCounts(overview, guests)}</p>
          <div className="server-cards" role="list" aria-label="Guests">
            {guests.map(({ row, server }) =>
              server ? (
                <div key={`${row.node}/${row.vmid}`} role="listitem" className="pve-guest-slot">
                  <ServerCard {...item(server)} figures={<GuestCardFigures row={row} />} />
                </div>
              ) : (
                <GuestPlaceholder key={`${row.node}/${row.vmid}`} row={row} onOpen={() => setOpen(row)} />
              ),
            )}
          </div>
        </>
      ) : (
        <p className={state?.loading ? 'loading' : 'note'}>{hostWaiting(host.status === 'connected', !!state?.loading, state?.error)}</p>
      )}

      {orphans.length > 0 ? (
        <div className="server-cards pve-orphans" role="list" aria-label="Imported servers">
          {orphans.map((s) => (
            <div key={s.id} role="listitem" className="pve-guest-slot">
              <ServerCard {...item(s)} />
            </div>
          ))}
        </div>
      ) : null}

      {open ? <GuestDialog row={open} onClose={() => setOpen(null)} onImport={onImport} /> : null}
    </div>
  );
}

function GuestPlaceholder({ row, onOpen }: { row: PveGuestRow; onOpen: () => void }) {
  const title = guestTitle(row);
  return (
    // As a server's card: the one open control is the button on the name, named with the guest's state;
    // a press elsewhere on the card does the same for the mouse.
    <article className="server-card pve-guest-card" role="listitem" aria-label={title} onClick={onOpen}>
      <div className="server-card-head">
        <div className="server-card-titles">
          <h3 className="server-name" title={title}>
            <button
              type="button"
              className="server-card-open"
              aria-label={`${title}, ${row.status}`}
              onClick={(e) => {
                e.stopPropagation();
                onOpen();
              }}
            >
              {title}
            </button>
          </h3>
          <span className="server-host mono">{guestLine(row)}</span>
        </div>
        <span className={`pill ${powerTone(row.status)}`}>{row.status}</span>
      </div>
      <div className="tags">
        <span className="tag">Proxmox</span>
        <span className="tag">{row.type}</span>
      </div>
    </article>
  );
}

/** What the host reports of a guest that is not in the fleet; nothing here changes it. */
function GuestDialog({ row, onClose, onImport }: { row: PveGuestRow; onClose: () => void; onImport: () => void }) {
  const rows: [string, string][] = [
    ['Node', row.node],
    ['Type / ID', `${row.type.toUpperCase()} / ${row.vmid}`],
    ['Status', row.status],
    ['CPU', `${formatLoad(row.cpu)}${row.cpuCores !== null ? ` · ${row.cpuCores} cores` : ''}`],
    ['Memory', `${formatBytes(row.memoryUsed)} / ${formatBytes(row.memoryTotal)}`],
    ['Disk', `${formatBytes(row.diskUsed)} / ${formatBytes(row.diskTotal)}`],
  ];
  return (
    <Modal
      title={guestTitle(row)}
      onClose={onClose}
      footer={
        <button type="button" className="btn btn-primary" onClick={onImport}>
          Open explicit import
        </button>
      }
    >
      <FactRows rows={rows} className="pve-guest-facts" />
      <p className="note">{EXPLICIT_IMPORT}</p>
    </Modal>
  );
}
