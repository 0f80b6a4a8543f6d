// The Patches tab of one server: its pending updates, scans, update runs and
// their history, the auto-scan interval and a weekly apply schedule.
import { useCallback, useEffect, useState } from 'react';
import { useToast } from '../../components/Toasts';
import { useAction } from '../../components/useAction';
import { RowDisclosure } from '../../components/RowDisclosure';
import { Table } from '../../components/Table';
import { errorText } from '../../lib/errors';
import { invoke } from '../../lib/ipc';
import { useCoreQuery } from '../../lib/query';
import type { Server, ServerPermissions } from './model';
import { serverWritable } from './model';
import { applyScript, autoScanHours, plural, securityApplySupported, securityCount, type PatchApplyResult, type PatchStatus } from './patch';

export interface PatchesTabProps {
  server: Server;
  isAdmin: boolean;
  perms: readonly ServerPermissions[] | null;
  status: PatchStatus | undefined;
  /** Reload the page's server list after a change. */
  reload: () => void;
}

const localTime = (at: string) => {
  const t = Date.parse(at);
  return Number.isNaN(t) ? at : new Date(t).toLocaleString();
};

export function PatchesTab({ server, isAdmin, perms, status, reload }: PatchesTabProps) {
  const toast = useToast();
  const [last, setLast] = useState<PatchApplyResult | null>(null);
  const [opened, setOpened] = useState<ReadonlySet<string>>(() => new Set());
  const [securityFilter, setSecurityFilter] = useState(false);
  const [dryRun, setDryRun] = useState(true);
  const [securityOnly, setSecurityOnly] = useState(false);
  const [hours, setHours] = useState(server.patchIntervalHours ? String(server.patchIntervalHours) : '');
  const [scanError, setScanError] = useState<string | null>(null);
  const [scanning, setScanning] = useState(false);
  const applies = useAction();
  const applying = applies.busy;
  const saves = useAction();
  const saving = saves.busy;
  const registers = useAction();
  const registering = registers.busy;

  // A history that cannot be read shows as empty.
  const historyListing = useCoreQuery(['list_patch_history', server.id], async () => {
    try {
      const list = await invoke('list_patch_history', { serverId: server.id });
      return Array.isArray(list) ? list : [];
    } catch {
      return [] as PatchApplyResult[];
    }
  });
  const history = historyListing.data;
  const { reload: reloadHistory } = historyListing;
  const loadHistory = useCallback(() => reloadHistory(), [reloadHistory]);
  useEffect(() => setHours(server.patchIntervalHours ? String(server.patchIntervalHours) : ''), [server.patchIntervalHours]);

  const updates = status?.updates ?? [];
  const n = updates.length;
  const k = status ? securityCount(status) : 0;
  const pm = status ? status.pm || 'unknown' : undefined;
  const canApply = !!status && !status.error && (isAdmin || serverWritable(perms, server.id));
  const securityAllowed = securityApplySupported(pm);
  const script = applyScript(status?.pm);
  const shown = securityFilter ? updates.filter((u) => u.security) : updates;
  const errorLine = scanError ?? status?.error ?? null;

  const scanNow = async () => {
    setScanning(true);
    setScanError(null);
    try {
      const result = await invoke('scan_patches', { serverId: server.id });
      if (result.error) setScanError(result.error);
      else toast.push(`Scan complete — ${plural(result.updates.length, 'update')}.`, 'ok');
    } catch (err) {
      setScanError(errorText(err));
    } finally {
      setScanning(false);
    }
  };

  const apply = () =>
    applies.run(async () => {
      const result = await invoke('apply_patches', {
        serverId: server.id,
        opts: { securityOnly: securityOnly && securityAllowed, dryRun },
      });
      setLast(result);
      if (result.ok) toast.push(`${result.dryRun ? 'Dry run' : 'Apply'} finished on ${server.name}.`, 'ok');
      else toast.push('Apply failed — see output.', 'bad');
      void loadHistory();
    });

  const saveHours = async () => {
    const h = autoScanHours(hours);
    await saves.run(async () => {
      await invoke('update_server', { id: server.id, patch: { patchIntervalHours: h } });
      toast.push(h > 0 ? `Auto-scan every ${h}h.` : 'Auto-scan off.', 'ok');
      reload();
    });
  };

  const scheduleApply = async () => {
    if (!script) return;
    const name = `Weekly patch apply — ${server.name}`;
    await registers.run(async () => {
      await invoke('add_schedule', {
        input: { name, kind: 'server-command', enabled: false, serverIds: [server.id], script, cadence: { kind: 'weekly', weekday: 0, time: '04:00' } },
      });
      toast.push(`Schedule "${name}" added (disabled) — enable it in Scheduler.`, 'ok');
    });
  };

  const toggleRow = (id: string) =>
    setOpened((cur) => {
      const next = new Set(cur);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  return (
    <div className="patches">
      <div className="patches-head">
        <div>
          <h2 className="card-title">Patches</h2>
          <p className="card-sub">{status ? `last scanned ${localTime(status.scannedAt)}` : 'not scanned yet'}</p>
        </div>
        <div className="patches-actions">
          {isAdmin ? (
            <button
              type="button"
              className="btn btn-small"
              disabled={!script || registering}
              title={script ? 'Add a disabled weekly apply schedule (Sunday 04:00)' : 'No package manager detected yet — scan first'}
              onClick={() => void scheduleApply()}
            >
              {registering ? 'Registering…' : 'Schedule apply…'}
            </button>
          ) : null}
          <button type="button" className="btn btn-primary btn-small" disabled={scanning} onClick={() => void scanNow()}>
            {scanning ? 'Scanning…' : 'Scan now'}
          </button>
        </div>
      </div>

      <div className="patches-pills">
        <span className="pill mono">{pm ?? '—'}</span>
        {status?.rebootRequired ? <span className="pill am">reboot required</span> : null}
        {status && !status.error && n === 0 ? <span className="pill ok">up to date</span> : null}
        {n > 0 ? (
          <span className={`pill ${k > 0 ? 'bad' : 'am'}`}>
            ! {plural(n, 'update')} ({k} security)
          </span>
        ) : null}
      </div>

      {errorLine ? (
        <p className="patches-error" role="alert">
          Scan failed: {errorLine}
        </p>
      ) : !status ? (
        <p className="patches-hint">No scan yet — use Scan now, or set an auto-scan interval below.</p>
      ) : null}

      {n > 0 ? (
        <section className="patches-updates">
          <div className="patches-filter">
            <span>
              {shown.length} of {n} shown
            </span>
            <label>
              <input type="checkbox" checked={securityFilter} onChange={(e) => setSecurityFilter(e.target.checked)} /> Security only
            </label>
          </div>
          <Table
            rows={shown}
            rowKey={(u, i) => `${u.name}-${i}`}
            empty="No security updates."
            columns={[
              { head: 'Package', className: 'mono', cell: (u) => u.name },
              { head: 'Current', className: 'mono', cell: (u) => u.current },
              { head: 'Candidate', className: 'mono', cell: (u) => u.candidate },
              { head: 'Security', cell: (u) => (u.security ? <span className="pill bad">security</span> : '—') },
            ]}
          />
        </section>
      ) : null}

      {canApply ? (
        <div className="patches-apply">
          <label>
            <input type="checkbox" checked={dryRun} onChange={(e) => setDryRun(e.target.checked)} /> Dry run
          </label>
          <label className={securityAllowed ? undefined : 'muted'} title={securityAllowed ? undefined : `Security-only apply is not supported by ${pm}`}>
            <input type="checkbox" checked={securityOnly} disabled={!securityAllowed} onChange={(e) => setSecurityOnly(e.target.checked)} /> Security only
          </label>
          <button type="button" className="btn btn-small" disabled={applying || n === 0} title={n === 0 ? 'Nothing to apply' : undefined} onClick={() => void apply()}>
            {applying ? 'Applying…' : dryRun ? 'Apply (dry run)' : 'Apply'}
          </button>
        </div>
      ) : null}

      {last ? (
        <section className="patches-last">
          <div className="patches-last-head">
            <strong>{last.dryRun ? 'Dry-run output' : 'Apply output'}</strong>
            <span className={`pill ${last.ok ? 'ok' : 'bad'}`}>{last.ok ? 'ok' : 'failed'}</span>
            {last.exitCode !== undefined && last.exitCode !== null ? <span className="mono">exit {last.exitCode}</span> : null}
            <button type="button" className="btn btn-small" onClick={() => setLast(null)}>
              Hide
            </button>
          </div>
          <pre className="patches-output">{last.output}</pre>
        </section>
      ) : null}

      {isAdmin ? (
        // The hours are rounded and bounded when saved, so the browser's own checks of the number stay out.
        <form
          className="patches-auto"
          noValidate
          onSubmit={(e) => {
            e.preventDefault();
            void saveHours();
          }}
        >
          <label htmlFor={`auto-scan-${server.id}`}>Auto-scan every</label>
          <input id={`auto-scan-${server.id}`} type="number" min={0} placeholder="0" value={hours} onChange={(e) => setHours(e.target.value)} />
          <span>hours (0 or empty = off)</span>
          <button type="submit" className="btn btn-small" disabled={saving}>
            {saving ? 'Saving…' : 'Save'}
          </button>
        </form>
      ) : null}

      <section className="patches-history">
        <h3>Apply history</h3>
        {history === null ? (
          <p>Loading…</p>
        ) : history.length === 0 ? (
          <p>No applies yet for this server.</p>
        ) : (
          <Table
            rows={history}
            rowKey={(r) => r.id}
            rowProps={() => ({ className: 'patches-history-row' })}
            onActivate={(r) => toggleRow(r.id)}
            detail={(r) =>
              opened.has(r.id) ? (
                <tr>
                  <td colSpan={3}>
                    <pre className="patches-output">{r.output}</pre>
                  </td>
                </tr>
              ) : null
            }
            columns={[
              { head: 'Started', cell: (r) => <RowDisclosure open={opened.has(r.id)}>{localTime(r.startedAt)}</RowDisclosure> },
              { head: 'Status', cell: (r) => <span className={`pill ${r.ok ? 'ok' : 'bad'}`}>{r.ok ? 'ok' : 'failed'}</span> },
              {
                head: 'Mode',
                className: 'patches-modes',
                cell: (r) => (
                  <>
                    {r.dryRun ? <span className="pill">dry run</span> : null}
                    {r.securityOnly ? <span className="pill">security only</span> : null}
                    {!r.dryRun && !r.securityOnly ? <span className="pill">full</span> : null}
                    {r.exitCode !== undefined && r.exitCode !== null ? <span className="mono">exit {r.exitCode}</span> : null}
                  </>
                ),
              },
            ]}
          />
        )}
      </section>
    </div>
  );
}
