// The alert rules tab: the mail rules, switched, tested, edited and removed.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useConfirm } from '../../../components/Confirm';
import { useToast } from '../../../components/Toasts';
import { EmptyState, Notice } from '../../../components/ui';
import { useAction } from '../../../components/useAction';
import { Table } from '../../../components/Table';
import { invoke } from '../../../lib/ipc';
import { useListing } from '../../../lib/listings';
import { useCoreQuery } from '../../../lib/query';
import { refusal } from '../../../lib/rights';
import type { MailRule } from '../../../generated/commands';
import { asList } from '../../../lib/answers';
import { ellipsize, ruleCategoriesText } from '../logic';
import { RuleEditor } from './RuleEditor';

/** Whether mail is connected; unknown until the listing answers, and where it cannot be read. */
type MailState = 'connected' | 'missing' | 'unknown';

const NO_RULES: MailRule[] = [];

export function RulesTab({ onCount, isAdmin, toIntegrations }: { onCount: (n: number) => void; isAdmin: boolean; toIntegrations: () => void }) {
  const toast = useToast();
  const confirm = useConfirm();
  // A member may read none of this: the rules, the integrations and every change are the administrators'.
  const listRefused = refusal(isAdmin, 'list_mail_rules');
  const mailRefused = refusal(isAdmin, 'list_integrations');
  const addRefused = refusal(isAdmin, 'add_mail_rule');
  const [editing, setEditing] = useState<{ rule: MailRule | null } | null>(null);
  const acts = useAction();
  const tests = useAction<string>();
  const testing = tests.running;

  const listing = useCoreQuery(['list_mail_rules'], async () => asList<MailRule>(await invoke('list_mail_rules')), { enabled: listRefused === null });
  const rules = listing.data ?? NO_RULES;
  const { error, reload: reloadRules } = listing;
  const loadRules = useCallback(() => reloadRules(), [reloadRules]);
  const counted = listing.data?.length;
  const countRef = useRef(onCount);
  countRef.current = onCount;
  useEffect(() => {
    if (counted !== undefined) countRef.current(counted);
  }, [counted]);

  // Mail counts as connected when the shared listing says so; unknown until it answers or where it cannot be read.
  const integrations = useListing('list_integrations', { enabled: mailRefused === null });
  const mail: MailState = integrations.error !== null || !integrations.data ? 'unknown' : integrations.data.some((i) => i.kind === 'mail' && i.status === 'connected') ? 'connected' : 'missing';
  const mailConnected = mail === 'connected';

  const act = (work: () => Promise<string>) => acts.run(async () => toast.push(await work(), 'ok'));

  const switchRule = (rule: MailRule) =>
    act(async () => {
      await invoke('update_mail_rule', { id: rule.id, patch: { enabled: !rule.enabled } });
      void loadRules();
      return `${rule.name} ${rule.enabled ? 'disabled' : 'enabled'}.`;
    });

  const testRule = (rule: MailRule) => tests.runFor(rule.id, async () => toast.push(await invoke('test_mail_rule', { id: rule.id }), 'ok'));

  const removeRule = async (rule: MailRule) => {
    const yes = await confirm({ title: 'Delete alert rule', message: `Delete alert rule "${rule.name}"?`, confirmLabel: 'Delete', danger: true });
    if (!yes) return;
    await act(async () => {
      await invoke('remove_mail_rule', { id: rule.id });
      void loadRules();
      return `Deleted ${rule.name}.`;
    });
  };

  const newRule = (
    <button type="button" className="btn btn-primary" disabled={addRefused !== null} title={addRefused ?? undefined} onClick={() => setEditing({ rule: null })}>
      New rule
    </button>
  );

  return (
    <div className="logs-rules">
      {error !== null ? <Notice tone="bad">{error}</Notice> : null}
      {mail === 'missing' ? (
        <Notice tone="warn">
          <span>Connect the Mail integration to deliver alerts.</span>{' '}
          <button type="button" className="btn btn-small" onClick={toIntegrations}>
            Go to Integrations →
          </button>
        </Notice>
      ) : null}
      <div className="logs-rules-head">{newRule}</div>
      {listRefused !== null ? (
        <EmptyState title={listRefused} hint="Alert rules are set up by an administrator of this installation." />
      ) : rules.length === 0 ? (
        <EmptyState title="No alert rules yet" hint="Add one to email your team when matching events happen." action={newRule} />
      ) : (
        <Table
          className="logs-rules-table"
          rows={rules}
          rowKey={(rule) => rule.id}
          columns={[
            { head: 'Name', cell: (rule) => rule.name },
            { head: 'Categories', cell: (rule) => ruleCategoriesText(rule.categories) },
            { head: 'Min severity', cell: (rule) => rule.minSeverity },
            { head: 'Recipients', cellProps: (rule) => ({ title: rule.recipients.join(', ') }), cell: (rule) => ellipsize(rule.recipients.join(', '), 48) },
            { head: 'Throttle', cell: (rule) => `${rule.throttleMin}m` },
            {
              head: 'Enabled',
              cell: (rule) => (
                <button
                  type="button"
                  role="switch"
                  aria-checked={rule.enabled}
                  aria-label={rule.enabled ? 'Disable' : 'Enable'}
                  title={rule.enabled ? 'Disable' : 'Enable'}
                  className={`switch${rule.enabled ? ' on' : ''}`}
                  onClick={() => switchRule(rule)}
                >
                  <span className="switch-knob" />
                </button>
              ),
            },
            {
              label: 'Actions',
              className: 'logs-actions',
              cell: (rule) => (
                <>
                  <button type="button" className="btn btn-small" disabled={!mailConnected || testing === rule.id} title={mail === 'missing' ? 'Connect the Mail integration first' : undefined} onClick={() => testRule(rule)}>
                    {testing === rule.id ? 'Sending…' : 'Send test'}
                  </button>
                  <button type="button" className="btn btn-small" onClick={() => setEditing({ rule })}>
                    Edit
                  </button>
                  <button type="button" className="btn btn-small btn-danger" aria-label={`Delete ${rule.name}`} title="Delete" onClick={() => removeRule(rule)}>
                    Delete
                  </button>
                </>
              ),
            },
          ]}
        />
      )}
      {editing ? (
        <RuleEditor
          rule={editing.rule}
          onClose={() => setEditing(null)}
          onSaved={(message) => {
            toast.push(message, 'ok');
            setEditing(null);
            void loadRules();
          }}
        />
      ) : null}
    </div>
  );
}
