// The fields with which a member joins a team host: a box for the four pasted
// invitation lines, the same four by hand, and the member's account there.
// Used by the Team login screen and by the Team page's join dialog.
import { pasteInto, type JoinValues } from '../lib/invitation';

export interface JoinFieldsProps {
  values: JoinValues;
  onChange: (next: JoinValues) => void;
  pasteLabel: string;
  pastePlaceholder: string;
  addressPlaceholder: string;
  /** Text between the paste box and the fields. */
  between?: string;
  disabled?: boolean;
}

export function JoinFields({ values, onChange, pasteLabel, pastePlaceholder, addressPlaceholder, between, disabled }: JoinFieldsProps) {
  const set = (key: keyof JoinValues, clean: (s: string) => string = (s) => s) => (e: { target: { value: string } }) => onChange({ ...values, [key]: clean(e.target.value) });
  return (
    <>
      <label className="field">
        <span className="field-label">{pasteLabel}</span>
        <textarea className="mono" rows={4} spellCheck={false} placeholder={pastePlaceholder} value={values.pasted} disabled={disabled} onChange={(e) => onChange(pasteInto(values, e.target.value))} />
      </label>
      {between ? <p className="small">{between}</p> : null}
      <label className="field">
        <span className="field-label">Address</span>
        <input autoCapitalize="none" spellCheck={false} placeholder={addressPlaceholder} value={values.address} disabled={disabled} onChange={set('address')} />
      </label>
      <label className="field">
        <span className="field-label">Port</span>
        <input inputMode="numeric" value={values.port} disabled={disabled} onChange={set('port', (s) => s.replace(/\D/g, ''))} />
      </label>
      <label className="field">
        <span className="field-label">Invite code</span>
        <input className="mono" autoCapitalize="characters" spellCheck={false} placeholder="ABCD-EFGH-JKMN" value={values.code} disabled={disabled} onChange={set('code', (s) => s.toUpperCase())} />
      </label>
      <label className="field">
        <span className="field-label">Certificate fingerprint</span>
        <input className="mono" autoCapitalize="none" spellCheck={false} value={values.fingerprint} disabled={disabled} onChange={set('fingerprint')} />
      </label>
      <label className="field">
        <span className="field-label">Username</span>
        <input autoCapitalize="none" autoComplete="username" value={values.username} disabled={disabled} onChange={set('username')} />
      </label>
      <label className="field">
        <span className="field-label">Password</span>
        <input type="password" autoComplete="current-password" value={values.password} disabled={disabled} onChange={set('password')} />
      </label>
    </>
  );
}
