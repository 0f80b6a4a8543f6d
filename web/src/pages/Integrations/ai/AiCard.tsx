// The AI providers card (Labs).
import { IconPuzzle, IntegrationCard } from '../shared';

export function AiCard({ onConnect }: { onConnect: () => void }) {
  return (
    <IntegrationCard kind="ai" icon={<IconPuzzle />} text="Verify your provider API key. AI diagnostics and scripting are not available yet.">
      <button type="button" className="btn btn-small" onClick={onConnect}>
        Connect
      </button>
    </IntegrationCard>
  );
}
