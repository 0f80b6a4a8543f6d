// Runs over several servers: a script on the selection, the batch dialog
// with its dry run, and the table of results.
import { useState } from 'react';
import { Modal } from '../../components/Modal';
import { useToast } from '../../components/Toasts';
import { useAction } from '../../components/useAction';
import { Field } from '../../components/ui';
import { Table } from '../../components/Table';
import { VirtualList } from '../../components/VirtualList';
import { invoke } from '../../lib/ipc';
import { dryRunCommand, hasBoundSsh, type BulkRunResult, type Server } from './model';

export interface Results {
  title: string;
  results: BulkRunResult[];
}

function okCount(results: readonly BulkRunResult[]): number {
  return results.filter((r) => r.ok).length;
}

export function RunScriptDialog({ targets, onClose, onResults }: { targets: readonly Server[]; onClose: () => void; onResults: (r: BulkRunResult[]) => void }) {
  const toast = useToast();
  const [script, setScript] = useState('');
  const runs = useAction();
  const busy = runs.busy;
  const title = `Run script on ${targets.length} server(s)`;
  const run = () =>
    runs.run(
      async () => {
        const r = await invoke('bulk_run', { serverIds: targets.map((s) => s.id), script });
        const list = Array.isArray(r) ? r : [];
        const ok = okCount(list);
        toast.push(`Bulk run complete: ${ok}/${list.length} ok.`, ok === list.length ? 'ok' : 'warn');
        onResults(list);
      },
      // The core's own sentence says why; the fixed text alone would hide it.
      (text) => `Bulk run failed. ${text}`,
    );
  return (
    <Modal
      title={title}
      onClose={() => !busy && onClose()}
      footer={
        <>
          <button type="button" className="btn" disabled={busy} onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="btn btn-primary" disabled={busy || script.trim() === ''} onClick={() => void run()}>
            {busy ? 'Running…' : 'Run'}
          </button>
        </>
      }
    >
      <Field label="Shell script" htmlFor="run-script">
        <textarea id="run-script" className="mono" rows={6} value={script} onChange={(e) => setScript(e.target.value)} />
      </Field>
      <p className="note">Targets: {targets.map((s) => s.name).join(', ')}</p>
    </Modal>
  );
}

export function BatchDialog({ servers, initial, onClose, onResults }: { servers: readonly Server[]; initial: readonly string[]; onClose: () => void; onResults: (title: string, r: BulkRunResult[]) => void }) {
  const toast = useToast();
  const [script, setScript] = useState('');
  const [targets, setTargets] = useState<string[]>(() => servers.filter((s) => initial.includes(s.id)).map((s) => s.id));
  const runs = useAction();
  const busy = runs.busy;
  const n = targets.length;
  const blocked = busy || script.trim() === '' || n === 0;

  const run = async (dry: boolean) => {
    const word = dry ? 'Dry run' : 'Batch run';
    await runs.run(
      async () => {
        const r = await invoke('bulk_run', { serverIds: targets, script: dry ? dryRunCommand(script) : script });
        const list = Array.isArray(r) ? r : [];
        const ok = okCount(list);
        toast.push(`${word} complete: ${ok}/${list.length} ok.`, ok === list.length ? 'ok' : 'warn');
        onResults(dry ? 'Dry run results (nothing executed)' : 'Batch run results', list);
      },
      (text) => `${word} failed. ${text}`,
    );
  };

  const toggle = (id: string) => setTargets((t) => (t.includes(id) ? t.filter((x) => x !== id) : [...t, id]));
  return (
    <Modal
      title="Batch operations"
      wide
      onClose={() => !busy && onClose()}
      footer={
        <>
          <button type="button" className="btn" disabled={busy} onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="btn" disabled={blocked} title="Syntax-check the script on each target without running anything" onClick={() => void run(true)}>
            Dry run
          </button>
          <button type="button" className="btn btn-primary" disabled={blocked} onClick={() => void run(false)}>
            Run on {n} server(s)
          </button>
        </>
      }
    >
      <Field label="Command / shell script" htmlFor="batch-script">
        <textarea id="batch-script" className="mono" rows={6} value={script} onChange={(e) => setScript(e.target.value)} />
      </Field>
      <div className="batch-targets-head">
        <span>Target servers — {n} selected</span>
        <button type="button" className="btn btn-small" onClick={() => setTargets(servers.map((s) => s.id))}>
          All
        </button>
        <button type="button" className="btn btn-small" onClick={() => setTargets([])}>
          None
        </button>
      </div>
      <VirtualList
        as="ul"
        className="batch-targets"
        count={servers.length}
        itemKey={(i) => servers[i].id}
        estimate={24}
        gap={4}
        item={(i) => {
          const s = servers[i];
          return (
            <label className="check">
              <input type="checkbox" checked={targets.includes(s.id)} onChange={() => toggle(s.id)} />
              <span>{s.name}</span> <span className="mono note">{s.host}</span>
              {!hasBoundSsh(s) ? <span className="pill am"> no SSH credential</span> : null}
            </label>
          );
        }}
      />
      <p className="note">Dry run checks the script's syntax with sh -n on each target and runs nothing; Run executes the script over SSH.</p>
    </Modal>
  );
}

export function ResultsDialog({ results, onClose }: { results: Results; onClose: () => void }) {
  return (
    <Modal
      title={results.title}
      wide
      onClose={onClose}
      footer={
        <button type="button" className="btn" onClick={onClose}>
          Close
        </button>
      }
    >
      <Table
        virtual={44}
        rows={results.results}
        rowKey={(r, i) => `${r.serverId}-${i}`}
        columns={[
          { head: 'Server', cell: (r) => r.serverName },
          { head: 'Status', cell: (r) => (r.ok ? 'ok' : 'failed') },
          { head: 'Exit', cell: (r) => r.exitCode ?? '—' },
          { head: 'ms', cell: (r) => r.ms },
          { head: 'Output', cell: (r) => <pre className="batch-output">{r.output}</pre> },
        ]}
      />
    </Modal>
  );
}
