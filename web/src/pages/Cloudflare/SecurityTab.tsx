// The Security tab: one zone's WAF rulesets and certificates, read-only.
import { useCallback, useState } from 'react';
import { IconAlert, IconKey, IconShield } from '../../components/icons';
import { EmptyState } from '../../components/ui';
import { Table } from '../../components/Table';
import { invoke } from '../../lib/ipc';
import { useCoreQuery } from '../../lib/query';
import type { CfZoneSummary } from '../../generated/commands';
import { dateFormat, daysLeft, s, statusTone } from './logic';
import { Callout, DomainPicker, Pill, ZoneGate, useZoneChoice } from './parts';

function ExpiryPill({ text }: { text: string }) {
  const d = daysLeft(text);
  if (d === null) return <Pill>{text}</Pill>;
  if (d < 0) return <Pill tone="bad"><IconAlert /> expired {Math.abs(d)}d ago</Pill>;
  if (d <= 30) return <Pill tone="am"><IconAlert /> {d}d left</Pill>;
  return <Pill tone="ok">{d}d left</Pill>;
}

export function SecurityTab({ zones }: { zones: CfZoneSummary[] | null }) {
  const [zoneId, setZoneId] = useState('');
  const choose = useCallback((id: string) => setZoneId(id), []);
  useZoneChoice(zones, zoneId, choose);
  // Both lists come together, or the sentence of the one that failed.
  const security = useCoreQuery(
    ['zone-security', zoneId],
    async () => {
      const [r, c] = await Promise.all([invoke('list_waf_rulesets', { zoneId }), invoke('list_certificates', { zoneId })]);
      return { rulesets: Array.isArray(r) ? r : [], certs: Array.isArray(c) ? c : [] };
    },
    { enabled: zoneId !== '', afresh: true, reads: ['list_waf_rulesets', 'list_certificates'] },
  );
  const error = security.error;
  const rulesets = security.data?.rulesets ?? null;
  const certs = security.data?.certs ?? null;

  const due = (certs ?? []).filter((c) => {
    const d = daysLeft(c.expiresOn);
    return d !== null && d <= 30;
  });

  return (
    <ZoneGate zones={zones}>
      <div className="cf-row">
        <DomainPicker zones={zones ?? []} value={zoneId} onChange={setZoneId} />
        <Pill>
          <IconKey /> read-only in this release
        </Pill>
      </div>
      {error ? <Callout tone="bad">{error}</Callout> : null}
      {!error && due.length > 0 ? (
        <Callout tone="am">
          <b>
            {due.length} certificate{s(due.length)}
          </b>{' '}
          {due.length === 1 ? 'expires' : 'expire'} within 30 days: {due.map((c) => c.hosts[0] ?? c.id).join(', ')}.
        </Callout>
      ) : null}
      {error ? null : (
        <>
          <h2 className="cf-h2">
            <IconShield /> WAF rulesets
          </h2>
          {rulesets === null ? (
            <p className="cf-muted">Loading rulesets…</p>
          ) : rulesets.length === 0 ? (
            <EmptyState title="No WAF rulesets" hint="This zone has no rulesets deployed." />
          ) : (
            <Table
              className="cf-table"
              rows={rulesets}
              rowKey={(r, i) => `${r.id}-${i}`}
              columns={[
                { head: 'Ruleset', cell: (r) => r.name },
                { head: 'Phase', className: 'cf-mono', cell: (r) => r.phase },
                { head: 'Kind', cell: (r) => <Pill tone={r.kind === 'managed' ? 'cy' : undefined}>{r.kind}</Pill> },
                { head: 'Rules', cell: (r) => r.rules },
                { head: 'Last updated', cell: (r) => dateFormat(r.lastUpdated) },
              ]}
            />
          )}
          <h2 className="cf-h2">Certificates</h2>
          {certs === null ? (
            <p className="cf-muted">Loading certificates…</p>
          ) : certs.length === 0 ? (
            <EmptyState title="No certificates" hint="Cloudflare has no certificates for this zone." />
          ) : (
            <Table
              className="cf-table"
              rows={certs}
              rowKey={(c, i) => `${c.id}-${i}`}
              columns={[
                { head: 'Hosts', className: 'cf-mono', cell: (c) => c.hosts.join(', ') },
                { head: 'Issuer', cell: (c) => c.issuer },
                { head: 'Type', cell: (c) => <Pill>{c.type}</Pill> },
                {
                  head: 'Status',
                  cell: (c) => (
                    <Pill tone={statusTone(c.status)} dot>
                      {c.status}
                    </Pill>
                  ),
                },
                {
                  head: 'Expires',
                  cell: (c) => (
                    <>
                      {dateFormat(c.expiresOn)} {c.expiresOn ? <ExpiryPill text={c.expiresOn} /> : null}
                    </>
                  ),
                },
              ]}
            />
          )}
        </>
      )}
    </ZoneGate>
  );
}
