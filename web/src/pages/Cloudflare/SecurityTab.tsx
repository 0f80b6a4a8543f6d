// The Security tab: one zone's WAF rulesets and certificates, read-only.
import { useCallback, useEffect, useState } from 'react';
import { IconAlert, IconKey, IconShield } from '../../components/icons';
import { EmptyState } from '../../components/ui';
import { errorText } from '../../lib/errors';
import { invoke } from '../../lib/ipc';
import type { CfCertPack, CfWafRuleset, CfZoneSummary } from '../../lib/records';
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
  const [rulesets, setRulesets] = useState<CfWafRuleset[] | null>(null);
  const [certs, setCerts] = useState<CfCertPack[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const choose = useCallback((id: string) => setZoneId(id), []);
  useZoneChoice(zones, zoneId, choose);

  useEffect(() => {
    if (!zoneId) return;
    let live = true;
    setRulesets(null);
    setCerts(null);
    setError(null);
    Promise.all([invoke<CfWafRuleset[]>('list_waf_rulesets', { zoneId }), invoke<CfCertPack[]>('list_certificates', { zoneId })])
      .then(([r, c]) => {
        if (!live) return;
        setRulesets(Array.isArray(r) ? r : []);
        setCerts(Array.isArray(c) ? c : []);
      })
      .catch((err) => live && setError(errorText(err)));
    return () => {
      live = false;
    };
  }, [zoneId]);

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
            <table className="table cf-table">
              <thead>
                <tr>
                  <th>Ruleset</th>
                  <th>Phase</th>
                  <th>Kind</th>
                  <th>Rules</th>
                  <th>Last updated</th>
                </tr>
              </thead>
              <tbody>
                {rulesets.map((r, i) => (
                  <tr key={`${r.id}-${i}`}>
                    <td>{r.name}</td>
                    <td className="cf-mono">{r.phase}</td>
                    <td>
                      <Pill tone={r.kind === 'managed' ? 'cy' : undefined}>{r.kind}</Pill>
                    </td>
                    <td>{r.rules}</td>
                    <td>{dateFormat(r.lastUpdated)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
          <h2 className="cf-h2">Certificates</h2>
          {certs === null ? (
            <p className="cf-muted">Loading certificates…</p>
          ) : certs.length === 0 ? (
            <EmptyState title="No certificates" hint="Cloudflare has no certificates for this zone." />
          ) : (
            <table className="table cf-table">
              <thead>
                <tr>
                  <th>Hosts</th>
                  <th>Issuer</th>
                  <th>Type</th>
                  <th>Status</th>
                  <th>Expires</th>
                </tr>
              </thead>
              <tbody>
                {certs.map((c, i) => (
                  <tr key={`${c.id}-${i}`}>
                    <td className="cf-mono">{c.hosts.join(', ')}</td>
                    <td>{c.issuer}</td>
                    <td>
                      <Pill>{c.type}</Pill>
                    </td>
                    <td>
                      <Pill tone={statusTone(c.status)} dot>
                        {c.status}
                      </Pill>
                    </td>
                    <td>
                      {dateFormat(c.expiresOn)} {c.expiresOn ? <ExpiryPill text={c.expiresOn} /> : null}
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </>
      )}
    </ZoneGate>
  );
}
