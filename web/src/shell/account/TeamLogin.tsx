import { useRef, useState, type FormEvent } from 'react';
import { errorText } from '../../lib/errors';
import { invoke } from '../../lib/ipc';
import type { User } from '../types';
import { AccountFrame, ErrorBox, type ScreenNav } from './Frame';
import { parseInvitation, teamPort } from './invitation';

const PLACEHOLDER = 'Address: 192.168.1.20\nPort: 8443\nInvite code: ABCD-EFGH-JKMN\nFingerprint: 9f2c4e…b71a';

export function TeamLogin({ nav, onSignedIn }: { nav: ScreenNav; onSignedIn: (user: User) => void }) {
  const [pasted, setPasted] = useState('');
  const [address, setAddress] = useState('');
  const [port, setPort] = useState('8443');
  const [code, setCode] = useState('');
  const [fingerprint, setFingerprint] = useState('');
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);

  const onPaste = (text: string) => {
    setPasted(text);
    const found = parseInvitation(text);
    if (found.address !== undefined) setAddress(found.address);
    if (found.port !== undefined) setPort(found.port);
    if (found.code !== undefined) setCode(found.code);
    if (found.fingerprint !== undefined) setFingerprint(found.fingerprint);
  };

  const ready = address.trim() !== '' && fingerprint.trim() !== '' && code.trim() !== '' && username.trim() !== '' && password !== '' && !busy;

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!ready || running.current) return;
    running.current = true;
    setBusy(true);
    setError(null);
    try {
      const user = await invoke<User>('join_team', {
        host: address.trim(),
        port: teamPort(port),
        fingerprint: fingerprint.trim(),
        code: code.trim(),
        username: username.trim(),
        password,
      });
      onSignedIn(user);
    } catch (err) {
      setError(errorText(err));
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  return (
    <AccountFrame nav={nav} width={440} onBack={nav.firstLaunch ? () => nav.go('intro') : undefined}>
      <h2>Connect to a team server</h2>
      <p className="card-line">Your administrator sent you four lines and an account. Paste them here and the servers you are allowed to reach appear — nothing to import.</p>
      <ErrorBox text={error} />
      <form className="form" onSubmit={submit}>
        <label className="field">
          <span className="field-label">Paste what they sent you</span>
          <textarea className="mono" rows={4} placeholder={PLACEHOLDER} value={pasted} onChange={(e) => onPaste(e.target.value)} />
        </label>
        <label className="field">
          <span className="field-label">Address</span>
          <input autoCapitalize="none" value={address} onChange={(e) => setAddress(e.target.value)} />
        </label>
        <label className="field">
          <span className="field-label">Port</span>
          <input inputMode="numeric" value={port} onChange={(e) => setPort(e.target.value.replace(/\D/g, ''))} />
        </label>
        <label className="field">
          <span className="field-label">Invite code</span>
          <input className="mono" autoCapitalize="characters" placeholder="ABCD-EFGH-JKMN" value={code} onChange={(e) => setCode(e.target.value.toUpperCase())} />
        </label>
        <label className="field">
          <span className="field-label">Certificate fingerprint</span>
          <input className="mono" autoCapitalize="none" value={fingerprint} onChange={(e) => setFingerprint(e.target.value)} />
        </label>
        <label className="field">
          <span className="field-label">Username</span>
          <input autoCapitalize="none" autoComplete="username" value={username} onChange={(e) => setUsername(e.target.value)} />
        </label>
        <label className="field">
          <span className="field-label">Password</span>
          <input type="password" autoComplete="current-password" value={password} onChange={(e) => setPassword(e.target.value)} />
        </label>
        <button type="submit" className="btn btn-primary btn-block" disabled={!ready}>
          {busy ? 'Connecting…' : 'Connect'}
        </button>
      </form>
      <hr />
      <p className="small">
        The connection goes straight to your colleague’s machine, pinned to its certificate. Nothing about your team passes through our servers, and the fleet you receive is encrypted the whole way.
      </p>
      <button type="button" className="btn" onClick={() => nav.go(nav.firstLaunch ? 'intro' : 'login')}>
        Back
      </button>
    </AccountFrame>
  );
}
