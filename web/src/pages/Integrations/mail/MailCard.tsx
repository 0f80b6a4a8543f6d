// The mail card: the connected account with "Send test mail" and "Reconfigure", or "Connect".
import { useState } from 'react';
import { useToast } from '../../../components/Toasts';
import { useRequests } from '../../../lib/requests';
import { invoke } from '../../../lib/ipc';
import { isConnected, type Integration } from '../logic';
import { IconEnvelope, IntegrationCard } from '../shared';

export function MailCard({ mail, onConnect }: { mail: Integration | undefined; onConnect: (r: Integration | null) => void }) {
  const toast = useToast();
  const sending = useRequests();
  const [busy, setBusy] = useState(false);
  const sendTestMail = async () => {
    setBusy(true);
    const outcome = await sending.run(() => invoke('send_test_mail', {}));
    if (!outcome) return;
    setBusy(false);
    if (outcome.ok) toast.push(String(outcome.value), 'ok');
    else toast.push(outcome.error, 'bad');
  };
  return (
    <IntegrationCard kind="mail" icon={<IconEnvelope />} text="Deliver alert-rule emails and test mail, via Gmail or generic SMTP.">
      {mail && isConnected(mail) ? (
        <div className="mail-block">
          <span className="mono">{mail.detail}</span>
          <div className="mail-actions">
            <button type="button" className="btn btn-small" disabled={busy} onClick={() => void sendTestMail()}>
              {busy ? 'Sending…' : 'Send test mail'}
            </button>
            <button type="button" className="btn btn-small" onClick={() => onConnect(mail)}>
              Reconfigure
            </button>
          </div>
        </div>
      ) : (
        <button type="button" className="btn btn-small" onClick={() => onConnect(null)}>
          Connect
        </button>
      )}
    </IntegrationCard>
  );
}
