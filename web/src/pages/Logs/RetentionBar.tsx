// Retention, export and purge of the event log, in one bar under the filters.
import { useEffect, useState, type FormEvent } from 'react';
import { Modal } from '../../components/Modal';
import { useToast } from '../../components/Toasts';
import { useAction } from '../../components/useAction';
import { Field } from '../../components/ui';
import { hasNativeDialogs, pickSavePath } from '../../lib/dialogs';
import { invoke } from '../../lib/ipc';
import { ADMINS_ONLY, refusal } from '../../lib/rights';
import { EXPORT_FORMATS, RETENTION_MESSAGE, buildFilter, exportName, parseRetention, plural, type ExportFormat, type FilterState } from './logic';

type PathAsk = { title: string; name: string; resolve: (path: string | null) => void };

export interface RetentionBarProps {
  isAdmin: boolean;
  filters: FilterState;
  /** The stored retention; null until the first page told it. */
  stored: number | null;
  onRetention: (months: number) => void;
  onPurged: () => void;
}

export function RetentionBar({ isAdmin, filters, stored, onRetention, onPurged }: RetentionBarProps) {
  const toast = useToast();
  const [field, setField] = useState(stored === null ? '' : String(stored));
  const savingRetention = useAction();
  const saving = savingRetention.busy;
  const exports = useAction<ExportFormat>();
  const exporting = exports.running;
  const [purgeOpen, setPurgeOpen] = useState(false);
  const purges = useAction();
  const purging = purges.busy;
  const { alive } = savingRetention;
  const [pathAsk, setPathAsk] = useState<PathAsk | null>(null);
  const retention = stored ?? 6;
  // What the signed-in user's rights refuse is shown with the reason, never offered.
  const saveRefused = refusal(isAdmin, 'set_log_retention');
  const exportRefused = refusal(isAdmin, 'export_log_events');
  const purgeRefused = refusal(isAdmin, 'purge_log_events');
  // Said once under the row too: a title shows only to a pointer that rests there.
  const refusedNames = ([[saveRefused, 'retention'], [exportRefused, 'export'], [purgeRefused, 'purge']] as const).filter(([why]) => why !== null).map(([, name]) => name);

  // The field shows the stored value once it is known.
  useEffect(() => {
    if (stored !== null) setField(String(stored));
  }, [stored]);

  const saveRetention = async () => {
    const months = parseRetention(field);
    if (months === null) {
      toast.push(RETENTION_MESSAGE, 'bad');
      return;
    }
    await savingRetention.run(async () => {
      await invoke('set_log_retention', { months });
      if (!alive()) return;
      onRetention(months);
      setField(String(months));
      toast.push(`Retention set to ${months} month${plural(months)}.`, 'ok');
    });
  };

  const askPath = (title: string, name: string, format: ExportFormat): Promise<string | null> => {
    if (hasNativeDialogs()) return pickSavePath(title, name, [{ name: format.toUpperCase(), extensions: [format] }]);
    return new Promise((resolve) => setPathAsk({ title, name, resolve }));
  };

  const runExport = (format: ExportFormat) =>
    exports.runFor(format, async () => {
      const path = await askPath('Export the event log', exportName(format, new Date()), format);
      if (path === null) return;
      const written = await invoke('export_log_events', { filter: buildFilter(filters, 0), format, path });
      toast.push(`Exported to ${written}`, 'ok');
    });

  const purge = () =>
    purges.run(async () => {
      const n = await invoke('purge_log_events');
      toast.push(`Purged ${n} file${plural(n)}.`, 'ok');
      if (!alive()) return;
      setPurgeOpen(false);
      onPurged();
    });

  return (
    <>
      <div className="logs-filter-row logs-retention">
        <label className="field">
          <span className="field-label">Retention (months)</span>
          <input type="number" min={1} max={24} value={field} disabled={saveRefused !== null} onChange={(e) => setField(e.target.value)} />
        </label>
        <button type="button" className="btn" disabled={saving || saveRefused !== null} title={saveRefused ?? undefined} onClick={saveRetention}>
          {saving ? 'Saving…' : 'Save'}
        </button>
      </div>
      <div className="logs-filter-row logs-exports">
        {EXPORT_FORMATS.map((format) => (
          <button key={format} type="button" className="btn" disabled={exporting !== null || exportRefused !== null} title={exportRefused ?? `Export everything matching the current filter as ${format.toUpperCase()}`} onClick={() => runExport(format)}>
            {exporting === format ? 'Exporting…' : `Export ${format.toUpperCase()}`}
          </button>
        ))}
        <button type="button" className="btn btn-danger" disabled={purgeRefused !== null} title={purgeRefused ?? undefined} onClick={() => setPurgeOpen(true)}>
          Purge old logs
        </button>
      </div>
      {refusedNames.length > 0 ? <div className="field-hint">{`${ADMINS_ONLY}: ${refusedNames.join(', ')}.`}</div> : null}

      {purgeOpen ? (
        <Modal
          title="Purge old logs"
          onClose={() => !purging && setPurgeOpen(false)}
          footer={
            <>
              <button type="button" className="btn" disabled={purging} onClick={() => setPurgeOpen(false)}>
                Cancel
              </button>
              <button type="button" className="btn btn-danger" disabled={purging} onClick={purge}>
                {purging ? 'Purging…' : 'Purge'}
              </button>
            </>
          }
        >
          <p>{`Delete log files older than the ${retention}-month retention window? This cannot be undone.`}</p>
        </Modal>
      ) : null}

      {pathAsk ? (
        <PathDialog
          ask={pathAsk}
          onDone={(path) => {
            pathAsk.resolve(path);
            setPathAsk(null);
          }}
        />
      ) : null}
    </>
  );
}

/** Outside the desktop window there is no native save dialog, so the path is typed. */
function PathDialog({ ask, onDone }: { ask: PathAsk; onDone: (path: string | null) => void }) {
  const [path, setPath] = useState(ask.name);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    onDone(path.trim() === '' ? null : path.trim());
  };
  return (
    <Modal title={ask.title} onClose={() => onDone(null)}>
      <form className="form" onSubmit={submit}>
        <Field label="Path" htmlFor="logs-export-path">
          <input id="logs-export-path" autoFocus value={path} onChange={(e) => setPath(e.target.value)} />
        </Field>
        <div className="modal-foot">
          <button type="button" className="btn" onClick={() => onDone(null)}>
            Cancel
          </button>
          <button type="submit" className="btn btn-primary">
            Export
          </button>
        </div>
      </form>
    </Modal>
  );
}
