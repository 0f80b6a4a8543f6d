// What every integration kind's card and dialog stand on: the card frame,
// the status pill, the connect call and the dialog frame, and the cards' icons.
import { useState, type FormEvent, type ReactNode } from 'react';
import { Modal } from '../../components/Modal';
import { useToast } from '../../components/Toasts';
import { Notice } from '../../components/ui';
import { errorText } from '../../lib/errors';
import { invoke } from '../../lib/ipc';
import { CARD_TITLES, type Integration } from './logic';

export function StatusPill({ status }: { status: string }) {
  return (
    <span className={`pill ${status === 'connected' ? 'ok' : 'am'}`}>
      <span className="pill-dot" />
      {status}
    </span>
  );
}

export function IntegrationCard({ kind, icon, text, children }: { kind: string; icon: ReactNode; text: string; children: ReactNode }) {
  return (
    <section className={`card integration-card integration-${kind}`} aria-label={CARD_TITLES[kind]}>
      <header className="integration-card-head">
        <span className="integration-icon">{icon}</span>
        <div>
          <h2 className="card-title">{CARD_TITLES[kind]}</h2>
          <p className="card-sub">{text}</p>
        </div>
      </header>
      <div className="integration-card-body">{children}</div>
    </section>
  );
}

export function useConnect(kind: string, onConnected: (r: Integration) => void) {
  const toast = useToast();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const connect = async (config: Record<string, string>) => {
    setBusy(true);
    setError(null);
    try {
      const record = await invoke('connect_integration', { kind, config });
      onConnected(record);
    } catch (err) {
      const text = errorText(err);
      setError(text);
      toast.push(`Connect failed: ${text}`, 'bad');
      setBusy(false);
    }
  };
  return { busy, error, setError, connect };
}

export function DialogFrame({ title, primary, busy, ready, error, onClose, onSubmit, children }: { title: string; primary: string; busy: boolean; ready: boolean; error: string | null; onClose: () => void; onSubmit: () => void; children: ReactNode }) {
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (ready && !busy) onSubmit();
  };
  return (
    <Modal title={title} onClose={() => !busy && onClose()}>
      <form className="form" onSubmit={submit}>
        {error !== null ? <Notice tone="bad">{error}</Notice> : null}
        {children}
        <div className="modal-foot">
          <button type="button" className="btn" disabled={busy} onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="btn btn-primary" disabled={busy || !ready}>
            {busy ? 'Connecting…' : primary}
          </button>
        </div>
      </form>
    </Modal>
  );
}

export function Svg({ children }: { children: ReactNode }) {
  return (
    <svg width={22} height={22} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" focusable="false">
      {children}
    </svg>
  );
}

export const IconRack = () => (
  <Svg>
    <rect x="3" y="3" width="18" height="6" rx="1.5" />
    <rect x="3" y="15" width="18" height="6" rx="1.5" />
    <path d="M7 6h.01M7 18h.01M12 9v6" />
  </Svg>
);
export const IconPuzzle = () => (
  <Svg>
    <path d="M10 3h4v3a2 2 0 1 0 4 0V3h3v7h-3a2 2 0 1 0 0 4h3v7h-7v-3a2 2 0 1 0-4 0v3H3v-7h3a2 2 0 1 0 0-4H3V3z" />
  </Svg>
);
export const IconWarning = () => (
  <Svg>
    <path d="M12 3l10 18H2zM12 10v5M12 18h.01" />
  </Svg>
);
export const IconEnvelope = () => (
  <Svg>
    <rect x="3" y="5" width="18" height="14" rx="2" />
    <path d="M3 7l9 6 9-6" />
  </Svg>
);
