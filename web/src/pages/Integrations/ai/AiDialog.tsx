// Connecting an AI provider's key (a Labs integration).
import { useState } from 'react';
import { Field } from '../../../components/ui';
import { SecretField } from '../../../components/SecretField';
import { AI_PROVIDERS, aiConfig, type Integration } from '../logic';
import { DialogFrame, useConnect } from '../shared';

export function AiDialog({ onClose, onConnected }: { onClose: () => void; onConnected: (r: Integration) => void }) {
  const [provider, setProvider] = useState('claude');
  const [apiKey, setApiKey] = useState('');
  const { busy, error, connect } = useConnect('ai', onConnected);
  const placeholder = AI_PROVIDERS.find(([p]) => p === provider)?.[2] ?? '';
  return (
    <DialogFrame title="Connect AI" primary="Connect" busy={busy} ready={apiKey.trim() !== ''} error={error} onClose={onClose} onSubmit={() => void connect(aiConfig(provider, apiKey))}>
      <div className="notice">
        This Labs integration only verifies your API key by requesting the provider's model list. No server files, logs, server credentials, or commands are sent. Diagnostics and scripting are not available yet. The key is stored in the local OS keychain and is sent only to your selected provider when you test it.
      </div>
      <Field label="Provider" htmlFor="ai-provider">
        <select id="ai-provider" value={provider} onChange={(e) => setProvider(e.target.value)}>
          {AI_PROVIDERS.map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
      </Field>
      <Field label="API key" htmlFor="ai-key">
        <SecretField id="ai-key" autoFocus value={apiKey} placeholder={placeholder} onChange={setApiKey} />
      </Field>
    </DialogFrame>
  );
}
