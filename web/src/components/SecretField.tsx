// A secret typed on a screen that may be shared: masked until the person
// asks to see it. Passwords, tokens and API keys are one-line password inputs;
// a private key is a multi-line monospace field, masked the same way.
import { useState, type ChangeEvent } from 'react';

export interface SecretFieldProps {
  id: string;
  value: string;
  onChange: (value: string) => void;
  placeholder?: string;
  /** A private key: several lines, monospace. */
  multiline?: boolean;
  autoFocus?: boolean;
  disabled?: boolean;
}

export function SecretField({ id, value, onChange, placeholder, multiline = false, autoFocus, disabled }: SecretFieldProps) {
  const [shown, setShown] = useState(false);
  const change = (e: ChangeEvent<HTMLInputElement | HTMLTextAreaElement>) => onChange(e.target.value);
  const common = { id, value, placeholder, autoFocus, disabled, onChange: change, spellCheck: false, autoComplete: 'off' } as const;
  return (
    <div className={`secret-field${multiline ? ' multiline' : ''}`}>
      {multiline ? (
        <textarea {...common} rows={4} className={`mono${shown ? '' : ' secret-masked'}`} data-masked={shown ? undefined : 'true'} />
      ) : (
        <input {...common} type={shown ? 'text' : 'password'} autoComplete="new-password" />
      )}
      <button type="button" className="btn btn-small secret-reveal" aria-pressed={shown} aria-controls={id} aria-label={shown ? 'Hide the secret' : 'Show the secret'} title={shown ? 'Hide' : 'Show'} disabled={disabled} onClick={() => setShown(!shown)}>
        {shown ? 'Hide' : 'Show'}
      </button>
    </div>
  );
}
