// The signed-in person's own account: name and e-mail, and the password.
import { useState, type FormEvent } from 'react';
import { initials, localDate, roleLabel } from '../../components/format';
import { useToast } from '../../components/Toasts';
import { useAction } from '../../components/useAction';
import { Card, EmptyState, Field, Notice } from '../../components/ui';
import { useCoreQuery } from '../../lib/query';
import { errorText } from '../../lib/errors';
import { invoke } from '../../lib/ipc';
import type { User } from '../../generated/commands';
import { asRecord } from '../../lib/answers';

/** The first failing check of the password card, or null when the call may go. */
export function checkPasswordChange(current: string, next: string, confirm: string): string | null {
  if (current === '' || next === '') return 'Current and new password are required.';
  if (next !== confirm) return 'New passwords do not match.';
  return null;
}

type Loaded = { state: 'loading' } | { state: 'failed'; error: string } | { state: 'done'; user: User | null };

export default function Profile() {
  // Wrapped, so that "nobody signed in" is an answer of its own and not "not read yet".
  const account = useCoreQuery(['get_current_user', 'wrapped'], async () => ({ user: asRecord<User>(await invoke('get_current_user')) }));
  // A failed read, even a re-read after saving, shows only its sentence.
  const loaded: Loaded = account.error !== null ? { state: 'failed', error: account.error } : account.data === null ? { state: 'loading' } : { state: 'done', user: account.data.user };

  return (
    <div className="page">
      <header className="page-head">
        <h1>Profile</h1>
        <p className="page-sub">Your account details and password — stored on this machine only.</p>
      </header>
      {loaded.state === 'loading' ? <div className="loading">Loading…</div> : null}
      {loaded.state === 'failed' ? <Notice tone="bad">{loaded.error}</Notice> : null}
      {loaded.state === 'done' && loaded.user === null ? (
        <EmptyState title="No user yet" hint="Add the first user on the Team page — they become admin automatically and show up here." />
      ) : null}
      {loaded.state === 'done' && loaded.user ? (
        <div className="narrow-cards">
          <AccountCard user={loaded.user} onSaved={() => void account.reload()} />
          <PasswordCard userId={loaded.user.id} />
        </div>
      ) : null}
    </div>
  );
}

function AccountCard({ user, onSaved }: { user: User; onSaved: () => void }) {
  const toast = useToast();
  // Filled once, when the card is built: a re-read after saving keeps what was typed.
  const [displayName, setDisplayName] = useState(user.displayName ?? '');
  const [email, setEmail] = useState(user.email ?? '');
  const saves = useAction();
  const saving = saves.busy;
  const changed = displayName !== (user.displayName ?? '') || email !== (user.email ?? '');

  const save = async (e: FormEvent) => {
    e.preventDefault();
    if (saving || !changed) return;
    await saves.run(async () => {
      await invoke('update_user_profile', { id: user.id, patch: { displayName: displayName.trim(), email: email.trim() } });
      toast.push('Profile updated.', 'ok');
      onSaved();
    });
  };

  return (
    <Card title="Account">
      <div className="account-id">
        <div className="account-badge" aria-hidden="true">
          {initials(user.displayName, user.username)}
        </div>
        <div>
          <div className="account-id-name">
            <strong>{user.username}</strong>
            <span className={`pill${user.role === 'admin' ? ' hi' : ''}`}>{roleLabel(user.role)}</span>
          </div>
          <div className="account-id-since">Member since {localDate(user.addedAt)}</div>
        </div>
      </div>
      <form className="form" onSubmit={save} noValidate>
        <Field label="Display name" htmlFor="profile-display-name">
          <input id="profile-display-name" placeholder="Alex Morgan" value={displayName} onChange={(e) => setDisplayName(e.target.value)} />
        </Field>
        <Field label="Email" htmlFor="profile-email">
          <input id="profile-email" type="email" autoComplete="email" value={email} onChange={(e) => setEmail(e.target.value)} />
        </Field>
        <div className="form-actions">
          <button type="submit" className="btn btn-primary" disabled={!changed || saving}>
            {saving ? 'Saving…' : 'Save changes'}
          </button>
        </div>
      </form>
    </Card>
  );
}

function PasswordCard({ userId }: { userId: string }) {
  const toast = useToast();
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [confirm, setConfirm] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const change = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    const refused = checkPasswordChange(current, next, confirm);
    if (refused) {
      setError(refused);
      return;
    }
    setError(null);
    setBusy(true);
    try {
      // The core judges the new password's length; its sentence is shown as it comes.
      await invoke('change_user_password', { id: userId, oldPassword: current, newPassword: next });
      toast.push('Password changed.', 'ok');
      setCurrent('');
      setNext('');
      setConfirm('');
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Card title="Change password" subtitle="The new password replaces the one in the OS keychain vault.">
      {error !== null ? <Notice tone="bad">{error}</Notice> : null}
      <form className="form" onSubmit={change} noValidate>
        <Field label="Current password" htmlFor="profile-current-password">
          <input id="profile-current-password" type="password" autoComplete="current-password" value={current} onChange={(e) => setCurrent(e.target.value)} />
        </Field>
        <Field label="New password" htmlFor="profile-new-password">
          <input id="profile-new-password" type="password" autoComplete="new-password" value={next} onChange={(e) => setNext(e.target.value)} />
        </Field>
        <Field label="Confirm new password" htmlFor="profile-confirm-password">
          <input id="profile-confirm-password" type="password" autoComplete="new-password" value={confirm} onChange={(e) => setConfirm(e.target.value)} />
        </Field>
        <div className="form-actions">
          <button type="submit" className="btn btn-primary" disabled={busy}>
            {busy ? 'Changing…' : 'Change password'}
          </button>
        </div>
      </form>
    </Card>
  );
}
