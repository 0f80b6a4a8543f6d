// The Firewall tab: IP access rules of the account or of one domain.
import { useCallback, useEffect, useState } from 'react';
import { IconInfo } from '../../components/icons';
import { Modal } from '../../components/Modal';
import { useToast } from '../../components/Toasts';
import { useAction } from '../../components/useAction';
import { Card, EmptyState } from '../../components/ui';
import { Table } from '../../components/Table';
import { invoke } from '../../lib/ipc';
import { useCoreQuery } from '../../lib/query';
import type { CfAccessRule, CfZoneSummary } from '../../generated/commands';
import { dateFormat, ruleMode, ruleModes, s } from './logic';
import { Callout, DomainPicker, Pill, useZoneChoice } from './parts';

export function FirewallTab({ zones }: { zones: CfZoneSummary[] | null }) {
  const toast = useToast();
  const [scope, setScope] = useState<'account' | 'zone'>('account');
  const [zoneId, setZoneId] = useState('');
  const [mode, setMode] = useState('block');
  const [value, setValue] = useState('');
  const [notes, setNotes] = useState('');
  const adds = useAction();
  const adding = adds.busy;
  const [asking, setAsking] = useState(false);
  const [deleting, setDeleting] = useState<CfAccessRule | null>(null);
  const removals = useAction();
  const removing = removals.busy;
  const choose = useCallback((id: string) => setZoneId(id), []);
  useZoneChoice(scope === 'zone' ? zones : null, zoneId, choose);

  const listed = zones ?? [];
  const zone = listed.find((z) => z.id === zoneId);
  const hasTarget = scope === 'account' || (!!zoneId && listed.length > 0);
  const target = scope === 'account' ? 'the whole account' : zone?.name ?? 'this domain';
  const args = scope === 'zone' ? { zoneId } : {};

  // The rules of the chosen scope, read afresh whenever it changes.
  const listing = useCoreQuery(
    ['list_access_rules', scope, scope === 'zone' ? zoneId : ''],
    async () => {
      const r = await invoke('list_access_rules', scope === 'zone' ? { zoneId } : {});
      return Array.isArray(r) ? r : [];
    },
    { enabled: hasTarget, afresh: true },
  );
  const { data: rules, error, reload: reloadRules } = listing;
  useEffect(() => setDeleting(null), [scope, zoneId]);

  const add = async () => {
    setAsking(false);
    const v = value.trim();
    if (!v) return toast.push('Enter an IP, IP range, ASN or country code.', 'warn');
    await adds.run(async () => {
      const rule = await invoke('add_access_rule', { input: { mode, value: v, notes: notes.trim() }, ...args });
      toast.push(`${ruleMode(rule.mode).label} rule added for ${rule.value}.`, 'ok');
      setValue('');
      setNotes('');
      void reloadRules();
    });
  };

  const start = () => {
    if (!value.trim()) return toast.push('Enter an IP, IP range, ASN or country code.', 'warn');
    if (scope === 'account' || mode !== 'whitelist') setAsking(true);
    else void add();
  };

  const remove = (rule: CfAccessRule) =>
    removals.run(async () => {
      await invoke('remove_access_rule', { id: rule.id, ...args });
      toast.push(`Access rule for ${rule.value} deleted.`, 'ok');
      setDeleting(null);
      void reloadRules();
    });

  const m = ruleMode(mode);
  const n = listed.length;
  return (
    <div className="cf-tab">
      <div className="cf-row">
        <div className="cf-field">
          <span className="field-label">Scope</span>
          <div className="cf-seg" role="group" aria-label="Scope">
            <button type="button" className={`btn btn-small${scope === 'account' ? ' btn-primary' : ''}`} aria-pressed={scope === 'account'} onClick={() => setScope('account')}>
              Account
            </button>
            <button type="button" className={`btn btn-small${scope === 'zone' ? ' btn-primary' : ''}`} aria-pressed={scope === 'zone'} onClick={() => setScope('zone')}>
              This domain
            </button>
          </div>
        </div>
        {scope === 'zone' && listed.length > 0 ? <DomainPicker zones={listed} value={zoneId} onChange={setZoneId} /> : null}
      </div>
      <Callout tone="cy">
        <IconInfo /> {scope === 'account' ? 'Account rules apply to every domain in this Cloudflare account.' : `Domain rules apply to ${target} only, on top of the account rules.`}
      </Callout>
      <Card title="Add an access rule" subtitle="An IP (203.0.113.4), an IP range (/16 or /24), an ASN (AS13335) or a 2-letter country code.">
        {/* A form, so Enter in the value or the notes adds the rule as the button would. */}
        <form
          className="cf-row cf-form"
          onSubmit={(e) => {
            e.preventDefault();
            start();
          }}
        >
          <label className="cf-field">
            <span className="field-label">Action</span>
            <select aria-label="Action" value={mode} onChange={(e) => setMode(e.target.value)}>
              {ruleModes.map((r) => (
                <option key={r.key} value={r.key}>
                  {r.label}
                </option>
              ))}
            </select>
          </label>
          <label className="cf-field">
            <span className="field-label">Value</span>
            <input aria-label="Value" className="cf-mono" value={value} placeholder="203.0.113.4" onChange={(e) => setValue(e.target.value)} />
          </label>
          <label className="cf-field cf-grow">
            <span className="field-label">Notes</span>
            <input aria-label="Notes" value={notes} placeholder="Why this rule exists" onChange={(e) => setNotes(e.target.value)} />
          </label>
          <button type="submit" className="btn btn-primary" disabled={adding || !hasTarget}>
            {adding ? 'Adding…' : 'Add rule'}
          </button>
        </form>
      </Card>
      {!hasTarget ? null : error ? (
        <Callout tone="bad">{error}</Callout>
      ) : rules === null ? (
        <p className="cf-muted">Loading access rules…</p>
      ) : rules.length === 0 ? (
        <EmptyState title="No access rules" hint={`Nothing is blocked, challenged or allowed for ${target} yet.`} />
      ) : (
        <Table
          className="cf-table"
          rows={rules}
          rowKey={(r) => r.id}
          columns={[
            { head: 'Action', cell: (r) => <Pill tone={ruleMode(r.mode).tone}>{ruleMode(r.mode).label}</Pill> },
            { head: 'Target', className: 'cf-mono cf-muted', cell: (r) => r.target },
            { head: 'Value', className: 'cf-mono', cell: (r) => r.value },
            { head: 'Notes', cell: (r) => r.notes || '—' },
            { head: 'Added', cell: (r) => dateFormat(r.addedOn) },
            {
              label: 'Actions',
              cell: (r) => (
                <button type="button" className="btn btn-small btn-danger" aria-label={`Delete rule for ${r.value}`} onClick={() => setDeleting(r)}>
                  Delete
                </button>
              ),
            },
          ]}
        />
      )}
      {asking ? (
        <Modal
          title={`Add ${m.label} rule?`}
          onClose={() => setAsking(false)}
          footer={
            <>
              <button type="button" className="btn" onClick={() => setAsking(false)}>
                Cancel
              </button>
              <button type="button" className={`btn ${mode === 'whitelist' ? 'btn-primary' : 'btn-danger'}`} disabled={adding} onClick={() => void add()}>
                {adding ? 'Adding…' : 'Add rule'}
              </button>
            </>
          }
        >
          <Callout tone={mode === 'whitelist' ? 'cy' : 'bad'}>
            <b className="cf-mono">{value.trim()}</b> will be <b>{m.past}</b> on <b>{target}</b>
            {scope === 'account' ? ` — that is all ${n} domain${s(n)} in this Cloudflare account` : ''}.{mode === 'block' ? ' Real visitors matching it will get a 403.' : ''}
          </Callout>
          {notes.trim() ? <p className="cf-muted">Notes: {notes.trim()}</p> : null}
        </Modal>
      ) : null}
      {deleting ? (
        <Modal
          title="Delete access rule?"
          onClose={() => setDeleting(null)}
          footer={
            <>
              <button type="button" className="btn" onClick={() => setDeleting(null)}>
                Cancel
              </button>
              <button type="button" className="btn btn-danger" disabled={removing} onClick={() => void remove(deleting)}>
                {removing ? 'Deleting…' : 'Delete rule'}
              </button>
            </>
          }
        >
          <Callout tone="bad">
            This deletes the <b>{ruleMode(deleting.mode).label}</b> rule for <b className="cf-mono">{deleting.value}</b> ({deleting.target}) from <b>{target}</b>.
            {deleting.mode === 'block' ? ' Traffic from it will no longer be blocked.' : deleting.mode === 'whitelist' ? ' Traffic from it will be subject to the normal security checks again.' : ''}
          </Callout>
          {deleting.notes ? <p className="cf-muted">Notes: {deleting.notes}</p> : null}
        </Modal>
      ) : null}
    </div>
  );
}
