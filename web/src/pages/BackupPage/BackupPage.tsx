// Backup & Transfer: export an encrypted bundle, import one again, and keep
// bundles in Google Drive. Each section keeps its own state; the page stores
// nothing of its own.
import { useState } from 'react';
import { IconWarn } from '../../components/icons';
import { Modal } from '../../components/Modal';
import { usePathPicker } from '../../components/PathPicker';
import { useToast } from '../../components/Toasts';
import { Card, Field } from '../../components/ui';
import { TabPanel, WorkspaceTabs } from '../../components/WorkspaceTabs';
import { errorText } from '../../lib/errors';
import { useRequests } from '../../lib/requests';
import { invoke } from '../../lib/ipc';
import type { PageProps } from '../../shell/pageProps';
import {
  countPills,
  exportDisabled,
  exportOpts,
  exportSize,
  exportedText,
  importDisabled,
  importOpts,
  importedNotice,
  partiallyRestored,
  passwordHint,
  type BackupExportResult,
  type BackupImportResult,
  type BackupItemCounts,
  type BackupMode,
} from './logic';
import { DriveSection } from './DriveSection';
import './backup.css';

export default function BackupPage({ onSignedOut }: Partial<PageProps>) {
  const [tab, setTab] = useState('export');
  const [driveBadge, setDriveBadge] = useState('Checking…');
  return (
    <div className="page backup-page">
      <header className="page-head">
        <h1>Backup &amp; Transfer</h1>
        <p className="page-sub">One encrypted file carries everything — keep it locally, share the file directly, or save it in your own Drive.</p>
      </header>
      <WorkspaceTabs
        label="Backup and transfer"
        idPrefix="backup"
        active={tab}
        onChange={setTab}
        tabs={[
          { id: 'export', label: 'Back up', info: 'Export an encrypted bundle to your chosen local destination.' },
          { id: 'restore', label: 'Restore', info: "Restore replaces this installation's records. Review the bundle before confirming." },
          { id: 'drive', label: 'Google Drive', info: 'Encrypted backups use your own Google account.', badge: driveBadge },
        ]}
      />
      <div className="callout callout-bad backup-warning" role="note">
        <IconWarn />
        <div>
          <p>
            <strong>Backups contain every secret you have stored</strong> — SSH keys and passwords, integration credentials, account passwords and support tokens. They are encrypted, but treat the bundle (and the password or key file that opens it) exactly like the credentials themselves.
          </p>
          <p className="backup-warning-scope">
            Included: servers, authentications, integrations, users, schedules, organization, patch state, alert rules, every vault secret and the known-hosts pins. Not included: the local event-log files behind the Logs page.
          </p>
        </div>
      </div>
      {/* All panels stay mounted; only the active one shows. */}
      <TabPanel id="export" idPrefix="backup" active={tab === 'export'} label="Back up">
        <ExportSection />
      </TabPanel>
      <TabPanel id="restore" idPrefix="backup" active={tab === 'restore'} label="Restore">
        <RestoreSection onSignedOut={onSignedOut} />
      </TabPanel>
      <TabPanel id="drive" idPrefix="backup" active={tab === 'drive'} label="Google Drive">
        <DriveSection onBadge={setDriveBadge} />
      </TabPanel>
    </div>
  );
}

function ModeChoice({ id, value, onChange }: { id: string; value: BackupMode; onChange: (m: BackupMode) => void }) {
  return (
    <select id={id} value={value} onChange={(e) => onChange(e.target.value as BackupMode)}>
      <option value="password">Password</option>
      <option value="certificate">Certificate (key file)</option>
    </select>
  );
}

function CountPills({ items }: { items: BackupItemCounts }) {
  return (
    <>
      {countPills(items).map((text) => (
        <span key={text} className="pill">
          {text}
        </span>
      ))}
    </>
  );
}

function ExportSection() {
  const toast = useToast();
  const { alive } = useRequests();
  const [mode, setMode] = useState<BackupMode>('password');
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [label, setLabel] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<BackupExportResult | null>(null);

  const run = async () => {
    setBusy(true);
    setError(null);
    try {
      const r = await invoke('export_backup', { opts: exportOpts(mode, password, label) });
      if (!alive()) return;
      setResult(r);
      setPassword('');
      setConfirm('');
      toast.push(exportedText(r), 'ok');
    } catch (err) {
      const text = errorText(err);
      if (alive()) setError(text);
      toast.push(text, 'bad');
    } finally {
      if (alive()) setBusy(false);
    }
  };

  return (
    <>
      <Card title="Back up to a file" subtitle="Export everything into one encrypted .mvbundle you keep wherever you like.">
        <form
          className="form backup-form"
          onSubmit={(e) => {
            e.preventDefault();
            if (!exportDisabled(mode, password, confirm, busy)) void run();
          }}
        >
          <div className="backup-caption">Export</div>
          <Field label="Protection" htmlFor="backup-export-mode">
            <ModeChoice
              id="backup-export-mode"
              value={mode}
              onChange={(m) => {
                setMode(m);
                setError(null);
              }}
            />
          </Field>
          {mode === 'password' ? (
            <>
              <Field label="Password" htmlFor="backup-export-password">
                <input id="backup-export-password" type="password" autoComplete="new-password" placeholder="at least 8 characters" value={password} onChange={(e) => setPassword(e.target.value)} />
              </Field>
              <Field label="Confirm password" htmlFor="backup-export-confirm" hint={passwordHint(password, confirm)}>
                <input id="backup-export-confirm" type="password" autoComplete="new-password" placeholder="repeat the password" value={confirm} onChange={(e) => setConfirm(e.target.value)} />
              </Field>
            </>
          ) : (
            <div className="callout callout-cy">
              A fresh certificate is generated and <strong>two</strong> files are written: the bundle and a private-key file (<code>.mvkey.pem</code>). Keep the key file safe and separate — losing it makes the bundle permanently unrecoverable, and anyone holding it can open the bundle.
            </div>
          )}
          <Field label="Label (optional)" htmlFor="backup-export-label" hint="Added to the file name. The bundle lands in your Downloads folder, or in Morvane's data folder when there is none.">
            <input id="backup-export-label" placeholder="office-mac" value={label} onChange={(e) => setLabel(e.target.value)} />
          </Field>
          <div className="form-actions">
            <button type="submit" className="btn btn-primary" disabled={exportDisabled(mode, password, confirm, busy)}>
              {busy ? 'Encrypting…' : 'Export bundle'}
            </button>
          </div>
          {error !== null ? (
            <div className="callout callout-bad" role="alert">
              {error}
            </div>
          ) : null}
        </form>
      </Card>
      {result ? (
        <Card title="Last export">
          <div className="backup-pills">
            <span className="pill ok">
              <span className="pill-dot" />
              exported
            </span>
            <span className="pill">{result.mode}</span>
            <span className="pill">{exportSize(result.bytes)}</span>
          </div>
          <div className="backup-caption">Bundle</div>
          <code className="backup-path">{result.bundlePath}</code>
          {result.keyPath ? (
            <>
              <div className="backup-caption">Key file — keep this safe</div>
              <code className="backup-path">{result.keyPath}</code>
            </>
          ) : null}
          <div className="backup-pills">
            <CountPills items={result.items} />
          </div>
        </Card>
      ) : null}
    </>
  );
}

function RestoreSection({ onSignedOut }: { onSignedOut?: (notice: string) => void }) {
  const toast = useToast();
  const { alive } = useRequests();
  const picker = usePathPicker();
  const [path, setPath] = useState('');
  const [mode, setMode] = useState<BackupMode>('password');
  const [password, setPassword] = useState('');
  const [keyPath, setKeyPath] = useState('');
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<BackupImportResult | null>(null);

  const browse = async (title: string, filters: { name: string; extensions: string[] }[], set: (p: string) => void) => {
    try {
      const chosen = await picker.pick(title, filters);
      if (chosen === null || !alive()) return;
      set(chosen);
      setError(null);
    } catch (err) {
      if (alive()) setError(errorText(err));
    }
  };

  const run = async () => {
    setConfirming(false);
    setBusy(true);
    setError(null);
    try {
      const r = await invoke('import_backup', { opts: importOpts(mode, path, password, keyPath) });
      if (!alive()) return;
      setResult(r);
      setPassword('');
      // The core has signed everybody out: the window goes back to the sign-in
      // screen at once, as a restart would, instead of failing every read.
      if (onSignedOut) onSignedOut(importedNotice(r));
      else toast.push('Bundle imported — restart Morvane.', 'ok');
    } catch (err) {
      const text = errorText(err);
      if (alive()) setError(text);
      toast.push(text, 'bad');
    } finally {
      if (alive()) setBusy(false);
    }
  };

  return (
    <>
      <Card title="Restore from a file" subtitle="Import a bundle — this replaces everything currently in this installation.">
        <form
          className="form backup-form"
          onSubmit={(e) => {
            e.preventDefault();
            if (!importDisabled(mode, path, password, keyPath, busy)) setConfirming(true);
          }}
        >
          <div className="backup-caption">Import</div>
          <p className="backup-line">
            Importing <strong>replaces everything</strong> currently in this installation with the bundle's contents. A copy of the current store is kept next to it first.
          </p>
          <Field
            label="Bundle file"
            htmlFor="backup-import-path"
            hint={
              <>
                Pick the <code>.mvbundle</code> file, or type its path.
              </>
            }
          >
            <div className="backup-path-row">
              <input id="backup-import-path" className="mono" placeholder="~/Downloads/morvane-20260729-101500.mvbundle" value={path} onChange={(e) => setPath(e.target.value)} />
              <button type="button" className="btn" onClick={() => browse('Choose a backup bundle', [{ name: 'Morvane bundle', extensions: ['mvbundle'] }], setPath)}>
                Browse…
              </button>
            </div>
          </Field>
          <Field label="Protected with" htmlFor="backup-import-mode">
            <ModeChoice
              id="backup-import-mode"
              value={mode}
              onChange={(m) => {
                setMode(m);
                setError(null);
              }}
            />
          </Field>
          {mode === 'password' ? (
            <Field label="Password" htmlFor="backup-import-password">
              <input id="backup-import-password" type="password" autoComplete="off" placeholder="the password used at export" value={password} onChange={(e) => setPassword(e.target.value)} />
            </Field>
          ) : (
            <Field label="Key file" htmlFor="backup-import-key" hint="The private-key PEM written next to the bundle at export.">
              <div className="backup-path-row">
                <input id="backup-import-key" className="mono" placeholder="~/Downloads/morvane-20260729-101500.mvkey.pem" value={keyPath} onChange={(e) => setKeyPath(e.target.value)} />
                <button type="button" className="btn" onClick={() => browse('Choose the key file', [{ name: 'PEM key', extensions: ['pem', 'key'] }], setKeyPath)}>
                  Browse…
                </button>
              </div>
            </Field>
          )}
          <div className="form-actions">
            <button type="submit" className="btn btn-danger" disabled={importDisabled(mode, path, password, keyPath, busy)}>
              {busy ? 'Importing…' : 'Import bundle…'}
            </button>
          </div>
          {error !== null ? (
            <div className="callout callout-bad" role="alert">
              {error}
            </div>
          ) : null}
        </form>
      </Card>
      {result ? <ImportResultCard result={result} /> : null}
      {confirming ? (
        <Modal
          title="Replace all data?"
          onClose={() => setConfirming(false)}
          footer={
            <>
              <button type="button" className="btn" onClick={() => setConfirming(false)}>
                Cancel
              </button>
              <button type="button" className="btn btn-danger" onClick={() => void run()}>
                Replace all data
              </button>
            </>
          }
        >
          <div className="callout callout-bad">
            Importing <strong>replaces every server, authentication, integration, user, schedule and stored secret</strong> on this installation with the contents of the bundle. This cannot be undone from inside the app.
          </div>
          <p>
            Before anything is overwritten, the current store is copied to <code>quorvel-store.json.pre-import.bak</code> next to it, so the previous state can be recovered by hand.
          </p>
          <p>
            Bundle: <code className="backup-path">{path.trim()}</code>
          </p>
        </Modal>
      ) : null}
      {picker.element}
    </>
  );
}

function ImportResultCard({ result }: { result: BackupImportResult }) {
  const partial = partiallyRestored(result);
  return (
    <Card title="Last import">
      <div className="backup-pills">
        <span className={`pill ${partial ? 'am' : 'ok'}`}>
          <span className="pill-dot" />
          {partial ? 'partially restored' : 'restored'}
        </span>
        <span className="pill">{result.mode}</span>
        <CountPills items={result.items} />
      </div>
      {result.secretsFailed > 0 ? (
        <div className="callout callout-bad">
          <strong>
            {result.secretsFailed} of {result.secretsExpected} credentials could not be written to the OS keychain.
          </strong>{' '}
          Re-run the import, or re-enter those credentials under Authentications and Integrations — anything still missing a secret cannot connect.
        </div>
      ) : null}
      {result.fileTirrelRestoreFailed ? (
        <div className="callout callout-bad" role="alert">
          File Tirrel settings could not be fully restored. The previous native records were preserved; check the recovery copy before trying again.
        </div>
      ) : (result.fileTirrelSecretsFailed ?? 0) > 0 ? (
        <div className="callout callout-bad" role="alert">
          {result.fileTirrelSecretsFailed} of {result.fileTirrelSecretsExpected} File Tirrel credentials could not be written to Keychain. Reauthorize those cloud accounts.
        </div>
      ) : null}
      {result.warning ? <div className="callout callout-bad">{result.warning}</div> : null}
      <div className="backup-caption">Previous store kept at</div>
      <code className="backup-path">{result.backupPath}</code>
      {result.secretsRollbackPath ? (
        <>
          <div className="backup-caption">Previous credentials kept (encrypted, same password/key) at</div>
          <code className="backup-path">{result.secretsRollbackPath}</code>
        </>
      ) : null}
      <div className="callout">Restart Morvane now so every page reloads from the restored data.</div>
    </Card>
  );
}
