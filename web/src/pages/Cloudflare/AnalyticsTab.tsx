// The Analytics tab: one zone's traffic over a chosen range.
import { useCallback, useState } from 'react';
import { IconClock } from '../../components/icons';
import { Card } from '../../components/ui';
import { invoke } from '../../lib/ipc';
import { useCoreQuery } from '../../lib/query';
import type { CfAnalytics, CfZoneSummary } from '../../generated/commands';
import { byteFormat, chartX, chartY, coverageDays, dateFormat, numberFormat } from './logic';
import { Callout, DomainPicker, Pill, ZoneGate, useZoneChoice } from './parts';

const RANGES = [
  ['24h', 24],
  ['7d', 168],
  ['30d', 720],
] as const;

function peakOf(values: number[]): number {
  return values.reduce((m, v) => (v > m ? v : m), 0);
}

function Chart({ data }: { data: CfAnalytics }) {
  const pts = data.series;
  if (pts.length === 0) return <p className="cf-muted">No data in this range.</p>;
  const maxR = Math.max(1, peakOf(pts.map((p) => p.requests)));
  const maxT = Math.max(1, peakOf(pts.map((p) => p.threats)));
  const line = (key: 'requests' | 'threats', max: number) => pts.map((p, i) => `${i === 0 ? 'M' : 'L'}${chartX(i, pts.length).toFixed(1)},${chartY(p[key], max).toFixed(1)}`).join(' ');
  const req = line('requests', maxR);
  const area = `${req} L${chartX(pts.length - 1, pts.length).toFixed(1)},150 L${chartX(0, pts.length).toFixed(1)},150 Z`;
  const peakR = peakOf(pts.map((p) => p.requests));
  return (
    <>
      <svg className="cf-chart" viewBox="0 0 1000 150" preserveAspectRatio="none" role="img" aria-label={`Requests over time, peak ${peakR} requests`}>
        <defs>
          <linearGradient id="cf-area" x1="0" y1="0" x2="0" y2="1">
            <stop offset="0%" stopColor="var(--cy)" stopOpacity="0.32" />
            <stop offset="100%" stopColor="var(--cy)" stopOpacity="0.02" />
          </linearGradient>
        </defs>
        {[37.5, 75, 112.5].map((y) => (
          <line key={y} x1="0" x2="1000" y1={y} y2={y} className="cf-guide" />
        ))}
        <path d={area} fill="url(#cf-area)" />
        <path d={req} fill="none" stroke="var(--cy)" strokeWidth="2" vectorEffect="non-scaling-stroke" />
        <path d={line('threats', maxT)} fill="none" stroke="var(--bad)" strokeWidth="1.5" strokeDasharray="4 3" vectorEffect="non-scaling-stroke" />
      </svg>
      <div className="cf-row cf-spread">
        <div className="cf-row">
          <Pill tone="cy" dot>
            requests · peak {numberFormat(peakR)}
          </Pill>
          <Pill tone="bad" dot>
            threats · peak {numberFormat(peakOf(pts.map((p) => p.threats)))}
          </Pill>
        </div>
        <span className="cf-mono cf-small">
          {dateFormat(pts[0].ts, true)} → {dateFormat(pts[pts.length - 1].ts, true)}
        </span>
      </div>
    </>
  );
}

export function AnalyticsTab({ zones }: { zones: CfZoneSummary[] | null }) {
  const [zoneId, setZoneId] = useState('');
  const [range, setRange] = useState<(typeof RANGES)[number]>(RANGES[0]);
  const choose = useCallback((id: string) => setZoneId(id), []);
  useZoneChoice(zones, zoneId, choose);
  // Each zone and range is read afresh when chosen.
  const hours = range[1];
  const analytics = useCoreQuery(['zone_analytics', zoneId, hours], () => invoke('zone_analytics', { zoneId, sinceHours: hours }), { enabled: zoneId !== '', afresh: true });
  const { data, error } = analytics;

  const days = data ? coverageDays(data.series, range[1]) : null;
  const cached = data && data.requests > 0 ? Math.round((data.cachedRequests / data.requests) * 100) : 0;
  return (
    <ZoneGate zones={zones}>
      <div className="cf-row">
        <DomainPicker zones={zones ?? []} value={zoneId} onChange={setZoneId} />
        <div className="cf-field">
          <span className="field-label">Range</span>
          <div className="cf-seg" role="group" aria-label="Range">
            {RANGES.map((r) => (
              <button key={r[0]} type="button" className={`btn btn-small${r === range ? ' btn-primary' : ''}`} aria-pressed={r === range} onClick={() => setRange(r)}>
                {r[0]}
              </button>
            ))}
          </div>
        </div>
      </div>
      {error ? (
        <Callout tone="bad">{error}</Callout>
      ) : !data ? (
        <p className="cf-muted">Loading analytics…</p>
      ) : (
        <>
          {days !== null ? (
            <Callout tone="am">
              Cloudflare returned only about {days} day(s) of data for this {range[0]} request — its retention window for this zone is shorter. The totals below cover what was actually returned, not the full range.
            </Callout>
          ) : null}
          <div className="cf-figures">
            <div className="cf-figure">
              <div className="cf-muted">Requests</div>
              <div className="cf-big">{numberFormat(data.requests)}</div>
              <div className="cf-small">{numberFormat(data.pageViews)} page views</div>
            </div>
            <div className="cf-figure cf-cy">
              <div className="cf-muted">Cached</div>
              <div className="cf-big">{cached}%</div>
              <div className="cf-small">
                {numberFormat(data.cachedRequests)} requests · {byteFormat(data.cachedBytes)}
              </div>
            </div>
            <div className="cf-figure">
              <div className="cf-muted">Bandwidth</div>
              <div className="cf-big">{byteFormat(data.bytes)}</div>
              <div className="cf-small">served through the edge</div>
            </div>
            <div className={`cf-figure${data.threats > 0 ? ' cf-am' : ''}`}>
              <div className="cf-muted">Threats</div>
              <div className="cf-big">{numberFormat(data.threats)}</div>
              <div className="cf-small">blocked or challenged</div>
            </div>
          </div>
          <Card title={<><IconClock /> Requests over time</>} subtitle={`${range[0]} · ${data.series.length} buckets`}>
            <Chart data={data} />
          </Card>
        </>
      )}
    </ZoneGate>
  );
}
