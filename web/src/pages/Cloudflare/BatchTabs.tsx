// The Batch operations and Cache tabs: one change over a chosen set of zones.
import { useState } from 'react';
import { IconAlert, IconClose } from '../../components/icons';
import { Modal } from '../../components/Modal';
import { useToast } from '../../components/Toasts';
import { useAction } from '../../components/useAction';
import { Card } from '../../components/ui';
import { Table } from '../../components/Table';
import { invoke, type ArgsOf } from '../../lib/ipc';
import type { CfBatchZoneResult, CfZoneResult, CfZoneSummary } from '../../generated/commands';
import { batchToast, purgeItems, purgeToast, s, sslTone, statusTone } from './logic';
import { Callout, Pill, ZoneGate, ZoneSelection } from './parts';

interface TabProps {
  zones: CfZoneSummary[] | null;
  reloadZones: () => Promise<void>;
}

const OPS = [
  { key: 'ssl-full', label: 'SSL → Full', confirm: 'Every selected domain will be switched to SSL mode Full. If an origin has no valid certificate it can start failing immediately.' },
  { key: 'ssl-strict', label: 'SSL → Strict', confirm: 'Every selected domain will be switched to SSL mode Strict. Origins without a valid, trusted certificate will start failing immediately.' },
  { key: 'waf-on', label: 'WAF on', confirm: null },
  { key: 'always-https-on', label: 'Always-HTTPS on', confirm: null },
  { key: 'cache-purge', label: 'Cache purge', confirm: 'The entire cache of every selected domain will be thrown away. Visitors are served from your origin until it refills — expect a traffic spike.' },
];

const names = (zones: CfZoneSummary[], ids: string[]) => zones.filter((z) => ids.includes(z.id)).map((z) => z.name);

export function BatchTab({ zones, reloadZones }: TabProps) {
  const toast = useToast();
  const [op, setOp] = useState('ssl-full');
  const [selected, setSelected] = useState<string[]>([]);
  const [rows, setRows] = useState<CfBatchZoneResult[] | null>(null);
  const runs = useAction();
  const running = runs.busy;
  const [asking, setAsking] = useState(false);
  const chosen = OPS.find((o) => o.key === op) ?? OPS[0];
  const k = selected.length;

  const run = async () => {
    setAsking(false);
    setRows(null);
    await runs.run(async () => {
      const answer = await invoke('batch_operation', { op, zoneIds: selected });
      const list = Array.isArray(answer) ? answer : [];
      setRows(list);
      const t = batchToast(chosen.label, list);
      toast.push(t.text, t.tone);
      void reloadZones();
    });
  };

  const start = () => {
    if (k === 0) return toast.push('Select at least one domain.', 'warn');
    if (chosen.confirm) setAsking(true);
    else void run();
  };

  return (
    <ZoneGate zones={zones} empty="Connect a Cloudflare account to run batch operations.">
      <Card title="Run an operation across selected domains" subtitle="Choose an operation, pick target domains, then run.">
        <div className="cf-row">
          <label className="cf-field">
            <span className="field-label">Operation</span>
            <select aria-label="Operation" value={op} onChange={(e) => setOp(e.target.value)}>
              {OPS.map((o) => (
                <option key={o.key} value={o.key}>
                  {o.label}
                </option>
              ))}
            </select>
          </label>
          <button type="button" className="btn btn-primary" disabled={running} onClick={start}>
            {running ? 'Running…' : `Run on ${k} domain${s(k)}`}
          </button>
        </div>
        <ZoneSelection
          zones={zones ?? []}
          selected={selected}
          onChange={setSelected}
          pills={(z) => (
            <>
              <Pill tone={sslTone(z.sslMode)}>SSL: {z.sslMode}</Pill>
              <Pill tone={z.wafEnabled ? 'ok' : undefined}>{z.wafEnabled ? 'WAF on' : 'WAF off'}</Pill>
              <Pill tone={z.alwaysHttps ? 'ok' : undefined}>{z.alwaysHttps ? 'HTTPS always' : 'HTTPS optional'}</Pill>
            </>
          )}
        />
      </Card>
      {rows ? (
        <Table
          className="cf-table"
          rows={rows}
          rowKey={(r, i) => `${r.zoneId}-${i}`}
          columns={[
            { head: 'Domain', cell: (r) => r.zoneName },
            {
              head: 'Result',
              cell: (r) =>
                r.skipped ? (
                  <Pill tone="am">
                    <IconAlert /> skipped
                  </Pill>
                ) : r.ok ? (
                  <Pill tone="ok">ok</Pill>
                ) : (
                  <Pill tone="bad">
                    <IconClose size={12} /> error
                  </Pill>
                ),
            },
            { head: 'Message', cell: (r) => r.message },
          ]}
        />
      ) : null}
      {asking && chosen.confirm ? (
        <Modal
          title={`Run "${chosen.label}" on ${k} domain${s(k)}?`}
          onClose={() => setAsking(false)}
          footer={
            <>
              <button type="button" className="btn" onClick={() => setAsking(false)}>
                Cancel
              </button>
              <button type="button" className="btn btn-danger" onClick={() => void run()}>
                Run on {k}
              </button>
            </>
          }
        >
          <Callout tone="bad">{chosen.confirm}</Callout>
          <div className="field-label">Affected domains</div>
          <ul className="cf-names">
            {names(zones ?? [], selected).map((n) => (
              <li key={n}>{n}</li>
            ))}
          </ul>
        </Modal>
      ) : null}
    </ZoneGate>
  );
}

type PurgeKind = ArgsOf<'purge_cache'>['scope']['kind'];

const MODES: { key: PurgeKind; label: string; hint: string; word: string; placeholder: string }[] = [
  { key: 'everything', label: 'Everything', hint: 'Drops every cached asset for the selected domains. Origins will see a traffic spike while the cache refills.', word: '', placeholder: '' },
  { key: 'urls', label: 'URLs', hint: 'One full URL per line — scheme and host included.', word: 'url', placeholder: 'https://example.com/styles.css\nhttps://example.com/app.js' },
  { key: 'prefixes', label: 'Prefixes', hint: 'One host or host/path prefix per line.', word: 'prefix', placeholder: 'example.com/assets\nwww.example.com/blog' },
  { key: 'tags', label: 'Cache tags', hint: 'One Cache-Tag value per line, as sent by your origin.', word: 'cache tag', placeholder: 'product-listing\nhomepage' },
];

export function CacheTab({ zones }: TabProps) {
  const toast = useToast();
  const [mode, setMode] = useState<PurgeKind>('everything');
  const [text, setText] = useState('');
  const [selected, setSelected] = useState<string[]>([]);
  const [rows, setRows] = useState<CfZoneResult[] | null>(null);
  const runs = useAction();
  const running = runs.busy;
  const [asking, setAsking] = useState(false);
  const chosen = MODES.find((m) => m.key === mode) ?? MODES[0];
  const items = purgeItems(text);
  const k = selected.length;

  const purge = async () => {
    setRows(null);
    const scope: ArgsOf<'purge_cache'>['scope'] = mode === 'everything' ? { kind: mode } : { kind: mode, values: items };
    await runs.run(async () => {
      const answer = await invoke('purge_cache', { zoneIds: selected, scope });
      const list = Array.isArray(answer) ? answer : [];
      setRows(list);
      const t = purgeToast(list);
      toast.push(t.text, t.tone);
    });
    if (runs.alive()) setAsking(false);
  };

  const start = () => {
    if (k === 0) return toast.push('Select at least one domain.', 'warn');
    if (mode !== 'everything' && items.length === 0) return toast.push(`Add at least one ${chosen.word} to purge.`, 'warn');
    if (mode === 'everything') setAsking(true);
    else void purge();
  };

  return (
    <ZoneGate zones={zones}>
      <Card title="Purge cache" subtitle="Pick the domains, choose what to drop, then purge.">
        <div className="cf-row">
          <label className="cf-field">
            <span className="field-label">Purge mode</span>
            <select
              aria-label="Purge mode"
              value={mode}
              onChange={(e) => {
                setMode(MODES.find((m) => m.key === e.target.value)?.key ?? 'everything');
                setRows(null);
              }}
            >
              {MODES.map((m) => (
                <option key={m.key} value={m.key}>
                  {m.label}
                </option>
              ))}
            </select>
          </label>
          <button type="button" className="btn btn-primary" disabled={running} onClick={start}>
            {running ? 'Purging…' : `Purge ${k} domain${s(k)}`}
          </button>
        </div>
        <p className="cf-muted">{chosen.hint}</p>
        {mode !== 'everything' ? (
          <label className="cf-field cf-block">
            <span className="field-label">{chosen.label} to purge</span>
            <textarea aria-label={`${chosen.label} to purge`} rows={5} className="cf-mono" value={text} placeholder={chosen.placeholder} onChange={(e) => setText(e.target.value)} />
            <span className="cf-muted">
              {items.length} item{s(items.length)} · Cloudflare accepts up to 30 per request.
            </span>
          </label>
        ) : null}
        <ZoneSelection
          zones={zones ?? []}
          selected={selected}
          onChange={setSelected}
          pills={(z) => (
            <>
              <Pill>{z.plan}</Pill>
              <Pill tone={statusTone(z.status)} dot>
                {z.status}
              </Pill>
            </>
          )}
        />
      </Card>
      {rows ? (
        <Table
          className="cf-table"
          rows={rows}
          rowKey={(r, i) => `${r.zoneId}-${i}`}
          columns={[
            { head: 'Domain', cell: (r) => r.zoneName },
            {
              head: 'Result',
              cell: (r) =>
                r.ok ? (
                  <Pill tone="ok">purged</Pill>
                ) : (
                  <Pill tone="bad">
                    <IconClose size={12} /> error
                  </Pill>
                ),
            },
            { head: 'Message', cell: (r) => r.message },
          ]}
        />
      ) : null}
      {asking ? (
        <Modal
          title="Purge everything?"
          onClose={() => setAsking(false)}
          footer={
            <>
              <button type="button" className="btn" onClick={() => setAsking(false)}>
                Cancel
              </button>
              <button type="button" className="btn btn-danger" disabled={running} onClick={() => void purge()}>
                Purge everything
              </button>
            </>
          }
        >
          <Callout tone="bad">
            This drops <b>every cached asset</b> on {k} domain{s(k)}. Your origins will serve every request until the cache refills.
          </Callout>
          <div className="field-label">Domains affected</div>
          <ul className="cf-names">
            {names(zones ?? [], selected).map((n) => (
              <li key={n}>{n}</li>
            ))}
          </ul>
        </Modal>
      ) : null}
    </ZoneGate>
  );
}
