import { useRef, useState, type FormEvent } from 'react';
import { JoinFields } from '../../components/JoinFields';
import { errorText } from '../../lib/errors';
import { EMPTY_JOIN, joinArgs, joinReady } from '../../lib/invitation';
import { invoke } from '../../lib/ipc';
import type { User } from '../types';
import { AccountFrame, ErrorBox, type ScreenNav } from './Frame';

const PLACEHOLDER = 'Address:     team.example.lan\nPort:        8443\nInvite code: ABCD-EFGH-JKMN\nFingerprint: 9f2c4e0b…b71a';

export function TeamLogin({ nav, onSignedIn }: { nav: ScreenNav; onSignedIn: (user: User) => void }) {
  const [values, setValues] = useState(EMPTY_JOIN);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);

  const ready = joinReady(values) && !busy;

  // Enter in any field joins, like the button.
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!ready || running.current) return;
    running.current = true;
    setBusy(true);
    setError(null);
    try {
      const user = await invoke('join_team', joinArgs(values));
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
        <JoinFields values={values} onChange={setValues} pasteLabel="Paste what they sent you" pastePlaceholder={PLACEHOLDER} addressPlaceholder="team.example.lan" />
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
