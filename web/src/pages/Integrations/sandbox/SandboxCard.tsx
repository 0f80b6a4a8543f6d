// The sandbox card: there is no local VM engine, so it explains what to do instead.
import { useToast } from '../../../components/Toasts';
import { IconWarning, IntegrationCard } from '../shared';

export function SandboxCard() {
  const toast = useToast();
  return (
    <IntegrationCard kind="sandbox" icon={<IconWarning />} text="Designate a throwaway machine as safe for experiments.">
      <button
        type="button"
        className="btn btn-small"
        onClick={() => toast.push('No local VM engine: add your own throwaway test machine (Windows or Linux) as a server and mark it sandbox — do this on the Servers page. Commands run there may leave it unstable.', 'warn')}
      >
        How it works
      </button>
    </IntegrationCard>
  );
}
