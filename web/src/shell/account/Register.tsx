import { useRef, useState, type FormEvent } from 'react';
import { errorText } from '../../lib/errors';
import { invoke } from '../../lib/ipc';
import type { User } from '../types';
import { AppleButton } from './AppleButton';
import { AccountFrame, ErrorBox, type ScreenNav } from './Frame';

export interface RegisterForm {
  username: string;
  displayName: string;
  email: string;
  password: string;
  confirm: string;
  orgName: string;
  contactEmail: string;
  phone: string;
  website: string;
  address: string;
}

/** The first rule the form breaks, in the order the user reads them, or null. */
export function registrationProblem(f: RegisterForm): string | null {
  if (f.username.trim() === '') return 'Username is required.';
  if (f.password.length < 8) return 'Password must be at least 8 characters.';
  if (f.password !== f.confirm) return 'Passwords do not match.';
  if (f.orgName.trim() === '') return 'Organization name is required.';
  return null;
}

export function registrationInput(f: RegisterForm) {
  return {
    username: f.username.trim(),
    password: f.password,
    displayName: f.displayName.trim(),
    email: f.email.trim(),
    org: { name: f.orgName.trim(), contactEmail: f.contactEmail.trim(), website: f.website.trim(), phone: f.phone.trim(), address: f.address.trim() },
  };
}

const EMPTY: RegisterForm = { username: '', displayName: '', email: '', password: '', confirm: '', orgName: '', contactEmail: '', phone: '', website: '', address: '' };

export function Register({ nav, onSignedIn }: { nav: ScreenNav; onSignedIn: (user: User, keep: boolean) => void }) {
  const [form, setForm] = useState(EMPTY);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);
  const set = (key: keyof RegisterForm) => (e: { target: { value: string } }) => setForm((f) => ({ ...f, [key]: e.target.value }));

  // The browser checks the two e-mail fields before this runs: an invalid address never gets here.
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (running.current) return;
    const problem = registrationProblem(form);
    if (problem) {
      setError(problem);
      return;
    }
    running.current = true;
    setBusy(true);
    setError(null);
    try {
      const user = await invoke('register', { input: registrationInput(form) });
      onSignedIn(user, false);
    } catch (err) {
      setError(errorText(err));
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  return (
    <AccountFrame nav={nav} width={620} onBack={() => nav.go('intro')}>
      <h2>Set up the administrator account</h2>
      <p className="card-line">
        This account becomes the first local administrator. Its password stays on this machine; the organization details below are synchronised with the maker’s web service.
      </p>
      <ErrorBox text={error} />
      <form className="form" onSubmit={submit}>
        <fieldset className="field-group">
          <legend>Account</legend>
          <div className="grid2">
            <label className="field">
              <span className="field-label">Username</span>
              <input autoFocus autoCapitalize="none" autoComplete="username" placeholder="admin" value={form.username} onChange={set('username')} />
            </label>
            <label className="field">
              <span className="field-label">Display name</span>
              <input autoComplete="name" placeholder="Jordan Avery" value={form.displayName} onChange={set('displayName')} />
            </label>
            <label className="field">
              <span className="field-label">Email</span>
              <input type="email" autoComplete="email" value={form.email} onChange={set('email')} />
            </label>
            <span />
            <label className="field">
              <span className="field-label">Password</span>
              <input type="password" autoComplete="new-password" placeholder="8+ characters" value={form.password} onChange={set('password')} />
            </label>
            <label className="field">
              <span className="field-label">Confirm password</span>
              <input type="password" autoComplete="new-password" placeholder="repeat password" value={form.confirm} onChange={set('confirm')} />
            </label>
          </div>
        </fieldset>
        <fieldset className="field-group">
          <legend>Organization</legend>
          <div className="grid2">
            <label className="field">
              <span className="field-label">Organization name</span>
              <input autoComplete="organization" placeholder="Acme Ops" value={form.orgName} onChange={set('orgName')} />
            </label>
            <label className="field">
              <span className="field-label">Contact email (optional)</span>
              <input type="email" value={form.contactEmail} onChange={set('contactEmail')} />
            </label>
            <label className="field">
              <span className="field-label">Phone (optional)</span>
              <input type="tel" placeholder="+1 555 0134" value={form.phone} onChange={set('phone')} />
            </label>
            <label className="field">
              <span className="field-label">Website (optional)</span>
              <input value={form.website} onChange={set('website')} />
            </label>
          </div>
          <label className="field">
            <span className="field-label">Address (optional)</span>
            <textarea rows={2} placeholder="Street, city, country" value={form.address} onChange={set('address')} />
          </label>
        </fieldset>
        <button type="submit" className="btn btn-primary btn-block" disabled={busy}>
          {busy ? 'Registering…' : 'Register'}
        </button>
      </form>
      <AppleButton label="Register with Apple" onUser={(user) => onSignedIn(user, false)} onError={setError} />
      <hr />
      <p className="small">
        Has a colleague already set this up for your team? Do not register here — they set up your account on their machine. Use <strong>Team login</strong> above instead.
      </p>
    </AccountFrame>
  );
}
