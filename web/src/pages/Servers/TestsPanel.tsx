// The Tests tab: ping, the three load tests and the database test of one
// server, each row with its last result or error, and the engine mark.
import { useState } from 'react';
import { announce } from '../../components/announce';
import { useConfirm } from '../../components/Confirm';
import { useToast } from '../../components/Toasts';
import { useAction } from '../../components/useAction';
import { Card, Field, Notice } from '../../components/ui';
import { Table } from '../../components/Table';
import { errorText } from '../../lib/errors';
import { invoke } from '../../lib/ipc';
import { dbText, loadText, pingText, runDbTest, runLoadTest, runPingTest } from './metrics';
import { DB_ENGINES, type Server } from './model';

export interface TestsPanelProps {
  server: Server;
  pingAllowed: boolean;
  loadAllowed: boolean;
  engineEditAllowed: boolean;
}

type RowKey = 'ping' | 'cpu' | 'ram' | 'disk' | 'db';
interface RowState {
  busy: boolean;
  result?: string;
  at?: number;
  error?: string;
}

export function engineLabel(key: string): string {
  return DB_ENGINES.find((e) => e.key === key)?.label ?? key;
}

export function TestsPanel({ server, pingAllowed, loadAllowed, engineEditAllowed }: TestsPanelProps) {
  const toast = useToast();
  const confirm = useConfirm();
  const [rows, setRows] = useState<Partial<Record<RowKey, RowState>>>({});
  const [engine, setEngine] = useState(server.dbEngine ?? '');
  const engineSaves = useAction();
  const savingEngine = engineSaves.busy;

  const list: { key: RowKey; label: string; run: () => Promise<string> }[] = [];
  if (pingAllowed) list.push({ key: 'ping', label: 'Ping', run: async () => pingText(await runPingTest(server.id)) });
  if (loadAllowed) {
    list.push({ key: 'cpu', label: 'CPU load', run: async () => loadText(await runLoadTest(server.id, 'cpu')) });
    list.push({ key: 'ram', label: 'RAM load', run: async () => loadText(await runLoadTest(server.id, 'ram')) });
    list.push({ key: 'disk', label: 'Disk write', run: async () => loadText(await runLoadTest(server.id, 'disk')) });
    if (engine) list.push({ key: 'db', label: engineLabel(engine), run: async () => dbText(await runDbTest(server.id)) });
  }

  const patch = (key: RowKey, next: Partial<RowState>) => setRows((r) => ({ ...r, [key]: { ...(r[key] ?? { busy: false }), ...next } }));

  const start = async (row: (typeof list)[number]) => {
    if (row.key !== 'ping') {
      const ok = await confirm({
        title: 'Run test',
        message: (
          <>
            This generates real load on <b>{server.name}</b>. Run on production servers deliberately.
          </>
        ),
        confirmLabel: `Run ${row.label}`,
        cancelLabel: 'Cancel',
      });
      if (!ok) return;
    }
    patch(row.key, { busy: true, error: undefined });
    try {
      const text = await row.run();
      patch(row.key, { busy: false, result: text, at: Date.now() });
      toast.push(`${row.label} complete — ${server.name}.`, 'ok');
      // The result itself is heard too, not only that it came.
      announce(`${row.label}: ${text}`);
    } catch (err) {
      const text = errorText(err);
      patch(row.key, { busy: false, error: text });
      toast.push(`${row.label} failed: ${text}`, 'bad');
    }
  };

  const changeEngine = async (next: string) => {
    const before = engine;
    setEngine(next);
    const saved = await engineSaves.run(async () => {
      await invoke('update_server', { id: server.id, patch: { dbEngine: next === '' ? null : next } });
      toast.push(next === '' ? 'Database mark cleared.' : `Marked as ${engineLabel(next)}.`, 'ok');
      return true;
    });
    if (!saved) setEngine(before);
  };

  const managed = DB_ENGINES.find((e) => e.key === engine)?.managed ?? false;

  return (
    <Card title="Tests" subtitle="Diagnostics — Ping runs locally; the rest generate real load over SSH.">
      {engineEditAllowed ? (
        <Field label="Database engine" htmlFor="tests-db-engine">
          <select id="tests-db-engine" value={engine} disabled={savingEngine} onChange={(e) => void changeEngine(e.target.value)}>
            <option value="">Not a database server</option>
            {DB_ENGINES.map((e) => (
              <option key={e.key} value={e.key}>
                {e.managed ? `${e.label} — managed/cloud` : e.label}
              </option>
            ))}
          </select>
        </Field>
      ) : null}
      {managed ? <Notice tone="info">Managed/cloud DBs need an endpoint + credentials — the live test for these is coming in a later release.</Notice> : null}
      <Table
        className="tests-table"
        rows={list}
        rowKey={(row) => row.key}
        rowProps={(row) => ({ 'data-test-row': row.key })}
        columns={[
          { head: 'Test', className: 'tests-label', cell: (row) => row.label },
          {
            head: 'Last result',
            className: 'tests-outcome',
            cell: (row) => {
              const st = rows[row.key] ?? { busy: false };
              return st.error ? (
                <Notice tone="bad">{st.error}</Notice>
              ) : st.result ? (
                <span>
                  {st.result} · {new Date(st.at ?? Date.now()).toLocaleTimeString()}
                </span>
              ) : null;
            },
          },
          {
            label: 'Action',
            className: 'tests-action',
            // One button that keeps the focus while its test runs (a disabled one would drop it).
            cell: (row) => {
              const busy = rows[row.key]?.busy ?? false;
              return (
                <>
                  {busy ? <span className="spinner" aria-hidden="true" /> : null}
                  <button type="button" className="btn btn-small" aria-disabled={busy ? true : undefined} onClick={() => busy || void start(row)}>
                    {busy ? 'Running…' : 'Run'}
                  </button>
                </>
              );
            },
          },
        ]}
      />
    </Card>
  );
}
