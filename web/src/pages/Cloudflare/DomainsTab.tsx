// The Domains tab: one card per zone with its registration expiry.
import { useCallback, useEffect, useState } from 'react';
import { useToast } from '../../components/Toasts';
import { useAction } from '../../components/useAction';
import { invoke, listen } from '../../lib/ipc';
import { useCoreQuery } from '../../lib/query';
import type { CfZoneSummary, DomainExpiry } from '../../generated/commands';
import { checkExpiryToast, dateFormat, expiryState, s, sslTone, statusTone } from './logic';
import { Callout, Pill, ZoneGate } from './parts';

const asExpiry = (list: unknown): DomainExpiry[] => (Array.isArray(list) ? list : []);

function ExpiryLine({ e, loading }: { e: DomainExpiry | undefined; loading: boolean }) {
  const state = expiryState(e);
  if (state === 'none') {
    if (!e) return loading ? <span className="cf-muted">checking registration expiry…</span> : <span className="cf-muted" title="Press “Check expiry” to look this domain up.">expiry not checked yet</span>;
    if (e.error) return <span className="cf-muted" title={e.error}>expiry unavailable</span>;
    return <span className="cf-muted" title="This registry publishes no expiration date over RDAP.">expiry not published</span>;
  }
  const d = e!.daysLeft as number;
  const date = dateFormat(e!.expiresOn);
  if (d < 0) return <span className="cf-red"><b>expired {Math.abs(d)} days ago</b> — renew now · {date}</span>;
  if (state === 'critical') return <span className="cf-red"><b>expires in {d} day{s(d)}</b> — renew now · {date}</span>;
  if (state === 'warning') return <span className="cf-red">expires in {d} days — renew soon · {date}</span>;
  return <span className="cf-muted">expires in {d} days · {date}</span>;
}

function Summary({ zones, expiry }: { zones: CfZoneSummary[]; expiry: Map<string, DomainExpiry> }) {
  const due = zones
    .map((z) => expiry.get(z.id))
    .filter((e): e is DomainExpiry => !!e && typeof e.daysLeft === 'number' && e.daysLeft <= 30)
    .sort((a, b) => (a.daysLeft as number) - (b.daysLeft as number));
  if (due.length === 0) return null;
  const expired = due.filter((e) => (e.daysLeft as number) < 0);
  const soon = due.filter((e) => (e.daysLeft as number) >= 0);
  const bad = due.some((e) => (e.daysLeft as number) <= 7);
  return (
    <Callout tone={bad ? 'bad' : 'am'}>
      {expired.length > 0 ? (
        <div>
          <b>{expired.length === 1 ? '1 domain has EXPIRED' : `${expired.length} domains have EXPIRED`}</b>: {expired.map((e) => `${e.domain} (${Math.abs(e.daysLeft as number)}d ago)`).join(', ')}.
        </div>
      ) : null}
      {soon.length > 0 ? (
        <div>
          <b>{soon.length === 1 ? '1 domain' : `${soon.length} domains`}</b> {soon.length === 1 ? 'expires' : 'expire'} within 30 days: {soon.map((e) => `${e.domain} (${e.daysLeft}d)`).join(', ')}.
        </div>
      ) : null}
    </Callout>
  );
}

export function DomainsTab({ zones, onOpen }: { zones: CfZoneSummary[] | null; onOpen: (id: string) => void }) {
  const toast = useToast();
  const [expiry, setExpiry] = useState<Map<string, DomainExpiry>>(new Map());
  const checks = useAction();
  const checking = checks.busy;

  const merge = useCallback(
    (records: DomainExpiry[]) =>
      setExpiry((held) => {
        const next = new Map(held);
        for (const r of records) if (r && typeof r.zoneId === 'string') next.set(r.zoneId, r);
        return next;
      }),
    [],
  );

  // Read each time the tab is shown; a failure leaves the lines unchecked.
  // The answer, the live events and a check's results each replace the
  // entries of their zones in the order they came.
  const listing = useCoreQuery(['list_domain_expiry'], async () => asExpiry(await invoke('list_domain_expiry')), { afresh: true });
  const loaded = listing.data !== null || listing.error !== null;
  const answered = listing.data;
  useEffect(() => {
    if (answered) merge(answered);
  }, [answered, merge]);
  useEffect(() => listen<DomainExpiry>('domain://expiry', (payload) => merge([payload])), [merge]);

  const check = () =>
    checks.run(async () => {
      const records = await invoke('refresh_domain_expiry');
      const list = Array.isArray(records) ? records : [];
      merge(list);
      const t = checkExpiryToast(list);
      toast.push(t.text, t.tone);
    });

  return (
    <ZoneGate zones={zones}>
      <div className="cf-row cf-spread">
        <span className="cf-muted">Registration expiry is checked against RDAP (public, registrar-independent) once a day.</span>
        <button type="button" className="btn btn-small" disabled={checking} onClick={() => void check()}>
          {checking ? <><span className="cf-spinner" aria-hidden="true" /> Checking…</> : 'Check expiry'}
        </button>
      </div>
      {zones ? <Summary zones={zones} expiry={expiry} /> : null}
      <div className="cf-grid">
        {(zones ?? []).map((z) => {
          const e = expiry.get(z.id);
          const state = expiryState(e);
          const d = e?.daysLeft as number;
          return (
            <button type="button" key={z.id} className={`cf-card${state === 'warning' || state === 'critical' ? ' cf-warn' : ''}${state === 'critical' ? ' cf-crit' : ''}`} onClick={() => onOpen(z.id)}>
              <div className="cf-card-head">
                <strong>{z.name}</strong>
                {state === 'warning' || state === 'critical' ? (
                  <Pill
                    tone="bad"
                    title={
                      d < 0
                        ? `Domain registration EXPIRED ${Math.abs(d)} days ago (${dateFormat(e?.expiresOn)}) — renew it immediately`
                        : `Domain registration expires in ${d} day${s(d)} (${dateFormat(e?.expiresOn)}) — renew it`
                    }
                  >
                    ! {d < 0 ? 'expired' : `${d}d`}
                  </Pill>
                ) : null}
                <Pill tone={statusTone(z.status)} dot>
                  {z.status}
                </Pill>
              </div>
              <div className="cf-pills">
                <Pill>{z.plan}</Pill>
                <Pill tone={sslTone(z.sslMode)}>SSL: {z.sslMode}</Pill>
                <Pill tone={z.wafEnabled ? 'ok' : undefined}>{z.wafEnabled ? 'WAF on' : 'WAF off'}</Pill>
                <Pill tone={z.alwaysHttps ? 'ok' : undefined}>{z.alwaysHttps ? 'Always-HTTPS' : 'HTTPS optional'}</Pill>
              </div>
              <div className="cf-muted">
                {z.recordCount} DNS record{s(z.recordCount)}
              </div>
              <div>
                <ExpiryLine e={e} loading={!loaded} />
              </div>
            </button>
          );
        })}
      </div>
    </ZoneGate>
  );
}
