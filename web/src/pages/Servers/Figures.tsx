// A server's live figures as the card shows them: two usage rings and four
// tiles, or why there are none.
import type { ReactNode } from 'react';
import { uptimeText } from '../../components/format';
import { useClock } from './fleetStore';
import { gbText, kbpsText, pctText } from './metrics';
import { mainVolume, metricsFresh, type Metrics, type Server } from './model';
import { guestFigures, type PveGuestRow } from './pve/model';

const validPct = (v: number) => Number.isFinite(v) && v >= 0 && v <= 100;

function Ring({ label, pct }: { label: string; pct: number }) {
  const ok = validPct(pct);
  return (
    <div className="usage-ring" role="img" aria-label={`${label} ${ok ? pctText(pct) : 'unknown'}`} style={{ ['--pct' as string]: ok ? pct : 0 }}>
      <span className="usage-ring-value">{ok ? pctText(pct) : '—'}</span>
      <span className="usage-ring-label">{label}</span>
    </div>
  );
}

function Tile({ title, value, detail }: { title: string; value: string; detail: string }) {
  return (
    <div className="metric-tile">
      <span className="metric-tile-title">{title}</span>
      <span className="metric-tile-value">{value}</span>
      <span className="metric-tile-detail">{detail}</span>
    </div>
  );
}

export function uptimeSuffix(server: Server, m: Metrics | undefined, now: number): string {
  if (!m || !metricsFresh(server, m, now) || !m.uptimeSec || m.uptimeSec <= 0) return '';
  return ` · up ${uptimeText(m.uptimeSec)}`;
}

export function CardFigures({ server, metrics }: { server: Server; metrics?: Metrics }) {
  // Drawn again by the tick only when the figures turn stale.
  const fresh = useClock((now) => !!metrics && metricsFresh(server, metrics, now));
  if (server.metricSource === 'none') return <p className="metric-state">metrics off</p>;
  if (!metrics || !fresh) return <p className="metric-state">{metrics ? 'Metrics stale' : 'Waiting for metrics'}</p>;
  const m = metrics;
  const disk = mainVolume(m.disks ?? []);
  return (
    <div className="card-figures">
      <div className="usage-rings">
        <Ring label="CPU" pct={m.cpuPct} />
        <Ring label="RAM" pct={m.memPct} />
      </div>
      <div className="metric-tiles">
        <Tile title="CPU" value={pctText(m.cpuPct)} detail={m.cpuCores ? `${m.cpuCores} cores` : 'Core count unknown'} />
        <Tile title="RAM" value={`${gbText(m.memUsedGb)} / ${gbText(m.memTotalGb)} GB`} detail={`${pctText(m.memPct)} used`} />
        {disk ? (
          <Tile title={`Disk · ${disk.mount}`} value={`${gbText(disk.usedGb)} / ${gbText(disk.totalGb)} GB`} detail={`${pctText(disk.pct)} used`} />
        ) : (
          <Tile title="Disk" value="Unknown" detail="" />
        )}
        {m.networkAvailable ? (
          <Tile title="Network" value={`RX ${kbpsText(m.netRxKbps)} kbit/s`} detail={`TX ${kbpsText(m.netTxKbps)} kbit/s`} />
        ) : (
          <Tile title="Network" value="Unknown" detail="TX unknown" />
        )}
      </div>
    </div>
  );
}

/** A Proxmox guest's card figures, from the host's live inventory rather than the guest itself. */
export function GuestCardFigures({ row }: { row: PveGuestRow }) {
  const f = guestFigures(row);
  return (
    <div className="card-figures">
      <div className="usage-rings">
        <Ring label="CPU" pct={f.cpuPct ?? Number.NaN} />
        <Ring label="RAM" pct={f.memPct ?? Number.NaN} />
      </div>
      <div className="metric-tiles">
        <Tile title="CPU" {...f.cpu} />
        <Tile title="RAM" {...f.ram} />
        <Tile title="Disk" {...f.disk} />
        <Tile title="Network" {...f.network} />
      </div>
    </div>
  );
}

/** Labelled facts, one row each (the System and Hypervisor cards, a guest's dialog). */
export function FactRows({ rows, className }: { rows: readonly (readonly [string, ReactNode])[]; className?: string }) {
  return (
    <dl className={`system-rows${className ? ` ${className}` : ''}`}>
      {rows.map(([k, v]) => (
        <div key={k} className="system-row">
          <dt>{k}</dt>
          <dd>{v}</dd>
        </div>
      ))}
    </dl>
  );
}
