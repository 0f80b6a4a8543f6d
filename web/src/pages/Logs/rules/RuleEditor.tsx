// The dialog that adds or edits one mail rule; the core's refusal stays in it.
import { useState, type FormEvent } from 'react';
import { Modal } from '../../../components/Modal';
import { Field, Notice } from '../../../components/ui';
import { errorText } from '../../../lib/errors';
import { invoke } from '../../../lib/ipc';
import type { MailRule } from '../../../generated/commands';
import { CATEGORIES, SEVERITIES, checkRule, toggle, type Severity } from '../logic';

export function RuleEditor({ rule, onClose, onSaved }: { rule: MailRule | null; onClose: () => void; onSaved: (message: string) => void }) {
  const [name, setName] = useState(rule?.name ?? '');
  const [categories, setCategories] = useState<string[]>(rule?.categories ?? []);
  const [minSeverity, setMinSeverity] = useState<Severity>(rule?.minSeverity ?? 'warn');
  const [recipients, setRecipients] = useState(rule?.recipients.join(', ') ?? '');
  const [throttle, setThrottle] = useState(String(rule?.throttleMin ?? 15));
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);

  const save = async (e: FormEvent) => {
    e.preventDefault();
    const checked = checkRule({ name, categories, minSeverity, recipients, throttle }, rule?.enabled ?? true);
    if ('error' in checked) {
      setError(checked.error);
      return;
    }
    setError(null);
    setSaving(true);
    try {
      if (rule) await invoke('update_mail_rule', { id: rule.id, patch: checked.record });
      else await invoke('add_mail_rule', { input: checked.record });
      onSaved(`${rule ? 'Updated' : 'Added'} "${checked.record.name}".`);
    } catch (err) {
      setError(errorText(err));
      setSaving(false);
    }
  };

  const ruleCategories = CATEGORIES.filter(([key]) => key !== 'mail');
  return (
    <Modal wide title={rule ? `Edit rule — ${rule.name}` : 'New alert rule'} onClose={() => !saving && onClose()}>
      <form className="form" onSubmit={save} noValidate>
        <Field label="Name" htmlFor="rule-name">
          <input id="rule-name" autoFocus placeholder="e.g. Critical alerts" value={name} onChange={(e) => setName(e.target.value)} />
        </Field>
        <div className="field">
          <span className="field-label">{`Categories (${categories.length === 0 ? 'all' : `${categories.length} selected`})`}</span>
          <div className="logs-cats" role="group" aria-label="Rule categories">
            {ruleCategories.map(([key, label]) => (
              <button key={key} type="button" className={`btn btn-small${categories.includes(key) ? ' btn-primary' : ''}`} aria-pressed={categories.includes(key)} onClick={() => setCategories((c) => toggle(c, key))}>
                {label}
              </button>
            ))}
          </div>
          <div className="field-hint">Mail events can’t trigger rules — a failing alert mail must never cause more alert mail.</div>
          <div className="field-hint">None selected = every category.</div>
        </div>
        <Field label="Minimum severity" htmlFor="rule-severity">
          <select id="rule-severity" value={minSeverity} onChange={(e) => setMinSeverity(e.target.value as Severity)}>
            {SEVERITIES.map((s) => (
              <option key={s} value={s}>
                {s}
              </option>
            ))}
          </select>
        </Field>
        <Field label="Recipients" htmlFor="rule-recipients" hint="Comma or space separated.">
          <textarea id="rule-recipients" rows={2} placeholder="ops@example.com, oncall@example.com" value={recipients} onChange={(e) => setRecipients(e.target.value)} />
        </Field>
        <Field label="Throttle (minutes)" htmlFor="rule-throttle" hint="Suppress repeat mail for this rule within the window.">
          <input id="rule-throttle" type="number" min={1} value={throttle} onChange={(e) => setThrottle(e.target.value)} />
        </Field>
        {error !== null ? <Notice tone="bad">{error}</Notice> : null}
        <div className="modal-foot">
          <button type="button" className="btn" disabled={saving} onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="btn btn-primary" disabled={saving}>
            {saving ? 'Saving…' : rule ? 'Save changes' : 'Add rule'}
          </button>
        </div>
      </form>
    </Modal>
  );
}
