// The front of the credential vault: list, add, edit and delete records, and
// warn about those whose secret this installation cannot read.
import { useState, type FormEvent } from 'react';
import { useConfirm } from '../../components/Confirm';
import { Modal } from '../../components/Modal';
import { usePathPicker } from '../../components/PathPicker';
import { useToast } from '../../components/Toasts';
import { useAction } from '../../components/useAction';
import { SecretField } from '../../components/SecretField';
import { EmptyState, Field, Notice } from '../../components/ui';
import { TabPanel, WorkspaceTabs } from '../../components/WorkspaceTabs';
import { Table } from '../../components/Table';
import { useCoreQuery } from '../../lib/query';
import { invoke } from '../../lib/ipc';
import { asIds } from '../../lib/answers';
import { useListingReader } from '../../lib/listings';
import type { PageProps } from '../../shell/pageProps';
import { KnownHosts } from './KnownHosts';
import { EMPTY_FORM, KINDS, attentionBadge, formProblem, isPublicKeyPath, kindLabel, labelsFor, localDate, looksLikePrivateKey, type AuthForm, type Authentication } from './logic';
import './authentications.css';

const VAULT_CALLOUT =
  'Credentials entered here are stored encrypted in the vault and never shown again. Servers reference them for SSH / VNC / RDP access, and integrations (like Cloudflare) reference them for API calls — enter each secret once, reuse it everywhere.';

/** The records (the shared listing) and, beside them, the ids whose secret this installation cannot read. */
async function loadVault(read: ReturnType<typeof useListingReader>): Promise<{ records: Authentication[]; unreadable: string[] }> {
  const [list, ids] = await Promise.allSettled([read('list_auths'), invoke('unreadable_secrets')]);
  if (list.status === 'rejected') throw list.reason;
  // A failed check counts as nothing to warn about.
  return { records: list.value, unreadable: ids.status === 'fulfilled' ? asIds(ids.value) : [] };
}

export default function Authentications(_props: PageProps) {
  const toast = useToast();
  const confirm = useConfirm();
  const [tab, setTab] = useState('credentials');
  const read = useListingReader();
  const vault = useCoreQuery(['vault'], () => loadVault(read), { reads: ['list_auths'] });
  const records = vault.data?.records ?? null;
  const unreadable = vault.data?.unreadable ?? [];
  const loadError = vault.error;
  const [form, setForm] = useState<{ editing: Authentication | null } | null>(null);
  const deletes = useAction<string>();
  const deleting = deletes.running;
  const [pinCount, setPinCount] = useState<number | null>(null);

  const remove = async (record: Authentication) => {
    const ok = await confirm({ title: 'Delete authentication', message: `Delete authentication "${record.name}"? Anything still referencing it will lose access.`, confirmLabel: 'Delete', danger: true });
    if (!ok) return;
    await deletes.runFor(
      record.id,
      async () => {
        await invoke('remove_auth', { id: record.id });
        toast.push(`Authentication "${record.name}" deleted.`, 'ok');
        void vault.reload();
      },
      () => 'Failed to delete authentication.',
    );
  };

  // Only the vault's own ids count here: a connected integration that never had a
  // secret (docker, a mail account without login) is also named, and would leave a
  // warning that no row explains and no edit could clear.
  const attention = unreadable.filter((id) => (records ?? []).some((r) => r.id === id));
  const badge = attentionBadge(attention.length, records?.length ?? 0);

  return (
    <div className="page auth-page">
      <header className="page-head auth-head">
        <div>
          <h1>Authentications</h1>
          <p className="page-sub">The credential vault — reused across servers and integrations.</p>
        </div>
        <button type="button" className="btn btn-primary" onClick={() => setForm({ editing: null })}>
          Add authentication
        </button>
      </header>
      <WorkspaceTabs
        label="Authentications"
        idPrefix="auth"
        active={tab}
        onChange={setTab}
        tabs={[
          { id: 'credentials', label: 'Credentials', badge: records === null ? undefined : badge.badge, tone: badge.warn ? 'warn' : undefined, info: 'Credentials are stored in the local vault; servers reference them.' },
          { id: 'known-hosts', label: 'Known hosts', badge: pinCount ?? undefined, info: 'Pinned SSH identities. Unpin only after verifying a legitimate host key change.' },
        ]}
      />
      <TabPanel id="credentials" idPrefix="auth" active={tab === 'credentials'} label="Credentials">
        <Notice>{VAULT_CALLOUT}</Notice>
        {attention.length > 0 ? (
          <Notice tone="warn">
            <strong>
              {attention.length} {attention.length === 1 ? 'entry needs' : 'entries need'} its secret re-entered.
            </strong>{' '}
            This copy of Morvane cannot read what a previous install stored — its secrets are kept in the keyring of this user, and a keyring left on another account or another machine does not come along. Nothing else was lost: your servers, tags and schedules are intact. Use <strong>Edit</strong> on each entry marked below and paste the secret again.
          </Notice>
        ) : null}
        {records === null ? (
          loadError !== null ? (
            <Notice tone="bad">Failed to load authentications: {loadError}</Notice>
          ) : (
            <p className="loading">Loading authentications…</p>
          )
        ) : records.length === 0 ? (
          <EmptyState
            title="No authentications yet"
            hint="Add an SSH key, password, or API token to start connecting servers and integrations."
            action={
              <button type="button" className="btn btn-primary" onClick={() => setForm({ editing: null })}>
                Add authentication
              </button>
            }
          />
        ) : (
          <Table
            className="auth-table"
            virtual={45}
            rows={records}
            rowKey={(r) => r.id}
            rowProps={(r) => ({ className: unreadable.includes(r.id) ? 'needs-secret' : undefined, 'data-auth-id': r.id })}
            columns={[
              {
                head: 'Name',
                cell: (r) => (
                  <>
                    {r.name}
                    {unreadable.includes(r.id) ? <span className="pill am needs-secret-pill">secret unreadable</span> : null}
                  </>
                ),
              },
              { head: 'Kind', cell: (r) => <span className={`pill kind-pill kind-${r.kind.replace(/[^a-z0-9-]/gi, '')}`}>{kindLabel(r.kind)}</span> },
              { head: 'Hint', cell: (r) => (r.hint ? r.hint : '—') },
              { head: 'Added', cell: (r) => localDate(r.addedAt) },
              {
                label: 'Actions',
                cell: (r) => (
                  <div className="auth-actions">
                    <button type="button" className="btn btn-small" title="Edit authentication" onClick={() => setForm({ editing: r })}>
                      Edit
                    </button>
                    <button type="button" className="btn btn-small" title="Delete authentication" disabled={deleting === r.id} onClick={() => void remove(r)}>
                      {deleting === r.id ? 'Deleting…' : 'Delete'}
                    </button>
                  </div>
                ),
              },
            ]}
          />
        )}
      </TabPanel>
      <TabPanel id="known-hosts" idPrefix="auth" active={tab === 'known-hosts'} label="Known hosts">
        <KnownHosts onCount={setPinCount} />
      </TabPanel>
      {form ? (
        <AuthDialog
          editing={form.editing}
          onClose={() => setForm(null)}
          onSaved={() => {
            setForm(null);
            void vault.reload();
          }}
        />
      ) : null}
    </div>
  );
}

function AuthDialog({ editing, onClose, onSaved }: { editing: Authentication | null; onClose: () => void; onSaved: () => void }) {
  const toast = useToast();
  const picker = usePathPicker();
  const [form, setForm] = useState<AuthForm>(() => (editing ? { name: editing.name, kind: editing.kind, hint: editing.hint, secret: '' } : EMPTY_FORM));
  const saves = useAction();
  const saving = saves.busy;
  const reads = useAction();
  const reading = reads.busy;
  const set = (change: Partial<AuthForm>) => setForm((f) => ({ ...f, ...change }));
  const labels = labelsFor(form.kind, !!editing);
  const isKey = form.kind === 'ssh-key';

  const browse = () =>
    reads.run(async () => {
      const path = await picker.pick('Choose a private key');
      if (path === null) return;
      if (isPublicKeyPath(path)) {
        toast.push('That is the public half. Pick the file without .pub — the private key.', 'bad');
        return;
      }
      const text = await invoke('read_picked_text_file', { path });
      if (typeof text !== 'string' || !looksLikePrivateKey(text)) {
        toast.push('That file does not look like a private key.', 'bad');
        return;
      }
      set({ secret: text });
      toast.push('Key loaded — save it to the vault.', 'ok');
    });

  const save = async (e: FormEvent) => {
    e.preventDefault();
    if (saving) return;
    const problem = formProblem(form, !!editing);
    if (problem) {
      toast.push(problem, 'warn');
      return;
    }
    // Sent exactly as typed: a key or password may carry meaningful blanks.
    const record = { name: form.name, kind: form.kind, hint: form.hint, secret: form.secret };
    await saves.run(async () => {
      if (editing) {
        await invoke('update_auth', { id: editing.id, patch: record });
        toast.push(`Authentication "${form.name}" updated.`, 'ok');
      } else {
        await invoke('add_auth', { input: record });
        toast.push(`Authentication "${form.name}" saved to vault.`, 'ok');
      }
      setForm(EMPTY_FORM);
      onSaved();
    });
  };

  const kindKnown = KINDS.some(([k]) => k === form.kind);
  return (
    <Modal title={editing ? 'Edit authentication' : 'Add authentication'} onClose={() => !saving && onClose()}>
      <form className="form" onSubmit={save}>
        <Field label="Name" htmlFor="auth-name">
          <input id="auth-name" autoFocus value={form.name} placeholder="e.g. prod-fleet SSH key" onChange={(e) => set({ name: e.target.value })} />
        </Field>
        <Field
          label="Kind"
          htmlFor="auth-kind"
          hint={
            form.kind === 'ssh-key' || form.kind === 'password' ? (
              <>
                Choose <strong>Password</strong> to log in with a username + password, or <strong>SSH key</strong> to paste a private key.
              </>
            ) : undefined
          }
        >
          <select id="auth-kind" value={form.kind} onChange={(e) => set({ kind: e.target.value as AuthForm['kind'] })}>
            {KINDS.map(([k, label]) => (
              <option key={k} value={k}>
                {label}
              </option>
            ))}
            {!kindKnown ? <option value={form.kind}>{form.kind}</option> : null}
          </select>
        </Field>
        <Field label={labels.hintLabel} htmlFor="auth-hint">
          <input id="auth-hint" value={form.hint} placeholder={labels.hintPlaceholder} onChange={(e) => set({ hint: e.target.value })} />
        </Field>
        <Field
          label={labels.secretLabel}
          htmlFor="auth-secret"
          hint={
            <>
              Stored encrypted in the vault; never shown again.
              {isKey ? ' The file is read once, here — the app does not keep a path to it.' : ''}
            </>
          }
        >
          <SecretField id="auth-secret" multiline={isKey} value={form.secret} placeholder={labels.secretPlaceholder} onChange={(secret) => set({ secret })} />
        </Field>
        {isKey ? (
          <div className="auth-browse">
            <button type="button" className="btn btn-small" disabled={reading} onClick={() => void browse()}>
              {reading ? 'Reading…' : 'Browse…'}
            </button>
            <span className="note">
              Pick the key file — usually <code className="mono">~/.ssh/id_ed25519</code>, the one<em> without</em> <code className="mono">.pub</code>.
            </span>
          </div>
        ) : null}
        <div className="modal-foot">
          <button type="button" className="btn" disabled={saving} onClick={onClose}>
            Cancel
          </button>
          {/* Not disabled while saving: the focus stays on it (save ignores a second press). */}
          <button type="submit" className="btn btn-primary" aria-disabled={saving ? true : undefined}>
            {saving ? 'Saving…' : editing ? 'Save changes' : 'Save to vault'}
          </button>
        </div>
      </form>
      {picker.element}
    </Modal>
  );
}
