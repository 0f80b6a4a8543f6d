import { useEffect, useRef, useState, type FormEvent } from 'react';
import { errorText } from '../../lib/errors';
import { invoke } from '../../lib/ipc';
import type { AuthState, User } from '../types';
import { Notice } from '../../components/ui';
import { AppleButton } from './AppleButton';
import { AccountFrame, ErrorBox, type ScreenNav } from './Frame';

export interface LoginProps {
  nav: ScreenNav;
  authState: AuthState | null;
  startupError: string | null;
  /** Why this window is back at the sign-in screen, when a page ended the session. */
  notice?: string | null;
  onSignedIn: (user: User, keep: boolean) => void;
}

export function Login({ nav, authState, startupError, notice, onSignedIn }: LoginProps) {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [keep, setKeep] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [startOver, setStartOver] = useState(false);
  const running = useRef(false);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (running.current) return;
    const name = username.trim();
    if (name === '' || password === '') {
      setError('Username and password are required.');
      return;
    }
    running.current = true;
    setBusy(true);
    setError(null);
    try {
      const user = await invoke('login', { username: name, password });
      onSignedIn(user, keep);
    } catch (err) {
      setError(errorText(err));
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  const orgName = authState?.orgName;
  return (
    <AccountFrame nav={nav} width={380} onBack={nav.firstLaunch ? () => nav.go('intro') : undefined}>
      <h2>Sign in</h2>
      <p className="card-line">Sign in to this machine with your local account.</p>
      {notice ? <Notice>{notice}</Notice> : null}
      <ErrorBox text={startupError} />
      <ErrorBox text={error} />
      <form className="form" onSubmit={submit}>
        <label className="field">
          <span className="field-label">Username</span>
          <input autoFocus autoComplete="username" autoCapitalize="none" placeholder="admin" value={username} onChange={(e) => setUsername(e.target.value)} />
        </label>
        <label className="field">
          <span className="field-label">Password</span>
          <input type="password" autoComplete="current-password" placeholder="••••••••" value={password} onChange={(e) => setPassword(e.target.value)} />
        </label>
        <label className="check">
          <input type="checkbox" checked={keep} onChange={(e) => setKeep(e.target.checked)} />
          <span>Keep me signed in</span>
        </label>
        <button type="submit" className="btn btn-primary btn-block" disabled={busy}>
          {busy ? 'Signing in…' : 'Sign in'}
        </button>
      </form>
      <AppleButton label="Sign in with Apple" onUser={(user) => onSignedIn(user, keep)} onError={setError} />
      <hr />
      <p className="small">
        {orgName ? (
          <>
            This installation is registered to <strong>{orgName}</strong>.
          </>
        ) : (
          'This installation has already been registered.'
        )}{' '}
        Sign-up happens once, on first launch. More accounts for this organization are added by an administrator under <strong>Team</strong>.
      </p>
      <p className="small">
        Joining a colleague’s team instead? Use <strong>Team login</strong> above. Registered on another device? Your account lives there, not in a cloud — share an encrypted backup file directly.
      </p>
      {startOver ? (
        <StartOverBox dataDir={authState?.dataDir ?? null} />
      ) : (
        <button type="button" className="link" onClick={() => setStartOver(true)}>
          Register a different organization?
        </button>
      )}
    </AccountFrame>
  );
}

function StartOverBox({ dataDir }: { dataDir: string | null }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(dataDir ?? '');
      setCopied(true);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), 1600);
    } catch {
      // the folder is on screen; a refused clipboard costs nothing
    }
  };

  return (
    <div className="warn-box" role="note">
      <strong className="warn-title">Starting over erases this installation</strong>
      <p>
        Registering again means giving the app a first launch again, and <strong>reinstalling it is not enough</strong> — the data below is kept separately from the app itself and survives being
        deleted. Quit Morvane, remove this folder, then open the app again:
      </p>
      {dataDir ? (
        <div className="path-row">
          <code>{dataDir}</code>
          <button type="button" className="btn btn-small" onClick={copy}>
            {copied ? 'Copied' : 'Copy'}
          </button>
        </div>
      ) : null}
      <p>
        This deletes every server, credential, schedule and log on this machine, for everyone. Saved passwords and keys stay in your OS keychain but become unreachable. There is no undo — copy the
        folder somewhere first if you might want it back.
      </p>
    </div>
  );
}
