// Connecting the mail account that delivers alert mail and test mail.
import { useState } from 'react';
import { Field } from '../../../components/ui';
import { SecretField } from '../../../components/SecretField';
import { APP_PASSWORD_PAGE, GMAIL_HOST, KEYCHAIN_HINT, UNCHANGED_PASSWORD, mailConfig, mailFormFor, mailReady, type Integration, type MailForm } from '../logic';
import { DialogFrame, useConnect } from '../shared';

export function MailDialog({ record, onClose, onConnected }: { record: Integration | null; onClose: () => void; onConnected: (r: Integration) => void }) {
  const [form, setForm] = useState<MailForm>(() => mailFormFor(record));
  const { busy, error, connect } = useConnect('mail', onConnected);
  const set = (change: Partial<MailForm>) => setForm((f) => ({ ...f, ...change }));
  const reconfigure = record !== null;
  const gmail = form.mode === 'gmail';
  return (
    <DialogFrame
      title={reconfigure ? 'Reconfigure Mail (SMTP)' : 'Connect Mail (SMTP)'}
      primary={reconfigure ? 'Save changes' : 'Connect'}
      busy={busy}
      ready={mailReady(form, reconfigure)}
      error={error}
      onClose={onClose}
      onSubmit={() => void connect(mailConfig(form, reconfigure))}
    >
      <Field label="Mode" htmlFor="mail-mode">
        <select id="mail-mode" value={form.mode} onChange={(e) => set({ mode: e.target.value as MailForm['mode'] })}>
          <option value="gmail">Gmail (App Password)</option>
          <option value="smtp">Generic SMTP</option>
        </select>
      </Field>
      {gmail ? (
        <div className="notice">
          Uses <code className="mono">{GMAIL_HOST}:587</code> with STARTTLS. Requires 2-Step Verification + an App Password from <code className="mono">{APP_PASSWORD_PAGE}</code>.
        </div>
      ) : (
        <div className="grid3">
          <Field label="Host" htmlFor="mail-host">
            <input id="mail-host" value={form.host} placeholder="smtp.example.com" onChange={(e) => set({ host: e.target.value })} />
          </Field>
          <Field label="Port" htmlFor="mail-port">
            <input id="mail-port" value={form.port} placeholder="587" onChange={(e) => set({ port: e.target.value })} />
          </Field>
          <Field label="Security" htmlFor="mail-security">
            <select id="mail-security" value={form.security} onChange={(e) => set({ security: e.target.value as MailForm['security'] })}>
              <option value="starttls">STARTTLS</option>
              <option value="tls">TLS</option>
              <option value="none">None</option>
            </select>
          </Field>
        </div>
      )}
      <div className="grid2">
        <Field label={gmail ? 'Gmail address' : 'User'} htmlFor="mail-user">
          <input id="mail-user" value={form.user} placeholder={gmail ? 'you@gmail.com' : 'smtp username'} autoComplete="off" onChange={(e) => set({ user: e.target.value })} />
        </Field>
        <Field label={gmail ? 'App Password' : 'Password'} htmlFor="mail-password" hint={KEYCHAIN_HINT}>
          <SecretField id="mail-password" value={form.password} placeholder={reconfigure ? UNCHANGED_PASSWORD : gmail ? '16-character app password' : 'SMTP password'} onChange={(password) => set({ password })} />
        </Field>
      </div>
      <Field label="From address" htmlFor="mail-from">
        <input id="mail-from" value={form.from} placeholder="alerts@example.com" onChange={(e) => set({ from: e.target.value })} />
      </Field>
      <Field
        label="Default recipients"
        htmlFor="mail-to"
        hint={
          <>
            Comma-separated. Used by "Send test mail" and by rules with no recipients of their own.
          </>
        }
      >
        <input id="mail-to" value={form.to} placeholder="ops@example.com, oncall@example.com" onChange={(e) => set({ to: e.target.value })} />
      </Field>
    </DialogFrame>
  );
}
