import { useState } from 'react';
import { errorText } from '../../lib/errors';
import { invoke } from '../../lib/ipc';
import { useCoreQuery } from '../../lib/query';
import type { User } from '../types';

/** Shown only when the core says Apple sign-in can be offered. */
export function AppleButton({ label, onUser, onError }: { label: string; onUser: (user: User) => void; onError: (text: string) => void }) {
  const offered = useCoreQuery(['apple_sign_in_available'], () => invoke('apple_sign_in_available'));
  const available = offered.data === true;
  const [busy, setBusy] = useState(false);

  if (!available) return null;

  const click = async () => {
    setBusy(true);
    try {
      const user = await invoke('apple_sign_in');
      if (user) onUser(user);
    } catch (err) {
      onError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <button type="button" className="btn btn-apple" disabled={busy} onClick={click}>
      <svg width="14" height="16" viewBox="0 0 14 17" aria-hidden="true" focusable="false">
        <path fill="currentColor" d="M7 4.5c-1.2-1-3.8-1.2-5 .8-1.4 2.3-.6 6.4 1.2 8.6.8 1 1.6 1.4 2.4 1.2.6-.1 1-.4 1.4-.4s.8.3 1.4.4c.8.2 1.6-.2 2.4-1.2 1.8-2.2 2.6-6.3 1.2-8.6-1.2-2-3.8-1.8-5-.8zM7.2 3.6c0-1.4.9-2.6 2.3-3 .1 1.5-.9 2.7-2.3 3z" />
      </svg>
      <span>{busy ? 'Waiting for Apple…' : label}</span>
    </button>
  );
}
