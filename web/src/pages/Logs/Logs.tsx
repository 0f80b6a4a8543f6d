// The local event log (filters, paging, export, retention, purge) and the mail alert rules.
import { useCallback, useEffect, useRef, useState, type FormEvent } from 'react';
import { useAlive } from '../../lib/hooks';
import { useConfirm } from '../../components/Confirm';
import { Modal } from '../../components/Modal';
import { useToast } from '../../components/Toasts';
import { EmptyState, Field, Notice } from '../../components/ui';
import { TabPanel, WorkspaceTabs } from '../../components/WorkspaceTabs';
import { errorText } from '../../lib/errors';
import { invoke } from '../../lib/ipc';
import type { PageProps } from '../../shell/pageProps';
import {
  CATEGORIES,
  EXPORT_FORMATS,
  PAGE_SIZE,
  REFRESH_MS,
  RETENTION_MESSAGE,
  SEARCH_DELAY_MS,
  SEVERITIES,
  appendNew,
  buildFilter,
  categoryLabel,
  checkRule,
  ellipsize,
  exportName,
  metaText,
  parseRetention,
  plural,
  ruleCategoriesText,
  summaryText,
  toggle,
  type AppEvent,
  type ExportFormat,
  type FilterState,
  type LogPage,
  type MailRule,
} from './logic';

declare global {
  interface Window {
    __morvane_dialog?: (kind: 'save' | 'open', title: string, defaultName: string, filters?: unknown) => Promise<string | null> | string | null;
  }
}

export default function Logs({ navigate }: PageProps) {
  const [tab, setTab] = useState('events');
  const [total, setTotal] = useState<number | undefined>(undefined);
  const [ruleCount, setRuleCount] = useState<number | undefined>(undefined);
  return (
    <div className="page logs-page">
      <header className="page-head">
        <h1>Logs</h1>
        <p className="page-sub">Local activity log and email alert rules.</p>
      </header>
      <WorkspaceTabs
        label="Logs"
        idPrefix="logs"
        active={tab}
        onChange={setTab}
        tabs={[
          { id: 'events', label: 'Events', badge: total, info: 'Local activity updates automatically; filters apply to the event count.' },
          { id: 'rules', label: 'Alert rules', badge: ruleCount, info: 'Email rules and delivery settings; events remain local.' },
        ]}
      />
      <TabPanel id="events" idPrefix="logs" active={tab === 'events'} label="Events">
        <EventsTab onTotal={setTotal} />
      </TabPanel>
      <TabPanel id="rules" idPrefix="logs" active={tab === 'rules'} label="Alert rules">
        <RulesTab onCount={setRuleCount} toIntegrations={() => navigate('integrations')} />
      </TabPanel>
    </div>
  );
}


interface Person {
  id: string;
  label: string;
}

function usePeople(): Person[] {
  const [people, setPeople] = useState<Person[]>([]);
  useEffect(() => {
    let live = true;
    Promise.all([invoke<{ devices?: { userId?: string }[] }>('quorvel_status'), invoke<{ id: string; displayName?: string; username?: string }[]>('list_users')])
      .then(([status, users]) => {
        if (!live) return;
        const ids = [...new Set((status?.devices ?? []).map((d) => d.userId).filter((id): id is string => typeof id === 'string' && id !== ''))];
        setPeople(
          ids.map((id) => {
            const user = (users ?? []).find((u) => u.id === id);
            return { id, label: user ? user.displayName || user.username || id : '(deleted user)' };
          }),
        );
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);
  return people;
}

type PathAsk = { title: string; name: string; resolve: (path: string | null) => void };

function EventsTab({ onTotal }: { onTotal: (n: number) => void }) {
  const toast = useToast();
  const alive = useAlive();
  const people = usePeople();
  const [categories, setCategories] = useState<string[]>([]);
  const [minSeverity, setMinSeverity] = useState('info');
  const [searchText, setSearchText] = useState('');
  const [search, setSearch] = useState('');
  const [user, setUser] = useState('');
  const [events, setEvents] = useState<AppEvent[]>([]);
  const [total, setTotal] = useState(0);
  const [loading, setLoading] = useState(true);
  const [loadingMore, setLoadingMore] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [retention, setRetention] = useState(6);
  const [retentionField, setRetentionField] = useState('6');
  const [savingRetention, setSavingRetention] = useState(false);
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(new Set());
  const [exporting, setExporting] = useState<ExportFormat | null>(null);
  const [purgeOpen, setPurgeOpen] = useState(false);
  const [purging, setPurging] = useState(false);
  const [pathAsk, setPathAsk] = useState<PathAsk | null>(null);

  const loaded = useRef(0);
  const busy = useRef(false);
  const seq = useRef(0);
  const seeded = useRef(false);
  const filterState: FilterState = { categories, minSeverity, search, user };
  const filterRef = useRef(filterState);
  filterRef.current = filterState;

  const takeTotal = useCallback(
    (n: number) => {
      setTotal(n);
      onTotal(n);
    },
    [onTotal],
  );

  const loadFirst = useCallback(async () => {
    const mine = ++seq.current;
    busy.current = true;
    setLoading(true);
    setError(null);
    try {
      const page = await invoke<LogPage>('list_log_events', { filter: buildFilter(filterRef.current, 0) });
      if (!alive.current || mine !== seq.current) return;
      setEvents(page.events);
      loaded.current = page.events.length;
      takeTotal(page.total);
      if (!seeded.current) {
        seeded.current = true;
        setRetention(page.retentionMonths);
        setRetentionField(String(page.retentionMonths));
      }
    } catch (err) {
      if (alive.current && mine === seq.current) setError(errorText(err));
    } finally {
      if (alive.current && mine === seq.current) {
        busy.current = false;
        setLoading(false);
      }
    }
  }, [alive, takeTotal]);

  // The search applies once typing pauses, so one request goes out per pause.
  useEffect(() => {
    const timer = setTimeout(() => setSearch(searchText.trim()), SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [searchText]);

  const categoriesKey = categories.join(',');
  useEffect(() => {
    void loadFirst();
  }, [categoriesKey, minSeverity, search, user, loadFirst]);

  useEffect(() => {
    const timer = setInterval(async () => {
      if (document.visibilityState !== 'visible' || busy.current) return;
      busy.current = true;
      const mine = seq.current;
      try {
        const page = await invoke<LogPage>('list_log_events', { filter: buildFilter(filterRef.current, 0) });
        if (!alive.current || mine !== seq.current) return;
        takeTotal(page.total);
        // A list extended by "Load more" is not cut back to one page.
        if (loaded.current <= PAGE_SIZE) {
          setEvents(page.events);
          loaded.current = page.events.length;
        }
      } catch {
        // background refreshes stay quiet; the next one tries again
      } finally {
        if (mine === seq.current) busy.current = false;
      }
    }, REFRESH_MS);
    return () => clearInterval(timer);
  }, [alive, takeTotal]);

  const loadMore = async () => {
    setLoadingMore(true);
    const mine = seq.current;
    try {
      const page = await invoke<LogPage>('list_log_events', { filter: buildFilter(filterRef.current, loaded.current) });
      if (!alive.current || mine !== seq.current) return;
      setEvents((shown) => appendNew(shown, page.events));
      takeTotal(page.total);
      loaded.current += page.events.length;
    } catch (err) {
      if (alive.current) setError(errorText(err));
    } finally {
      if (alive.current) setLoadingMore(false);
    }
  };

  const saveRetention = async () => {
    const months = parseRetention(retentionField);
    if (months === null) {
      toast.push(RETENTION_MESSAGE, 'bad');
      return;
    }
    setSavingRetention(true);
    try {
      await invoke('set_log_retention', { months });
      if (!alive.current) return;
      setRetention(months);
      setRetentionField(String(months));
      toast.push(`Retention set to ${months} month${plural(months)}.`, 'ok');
    } catch (err) {
      toast.push(errorText(err), 'bad');
    } finally {
      if (alive.current) setSavingRetention(false);
    }
  };

  const askPath = (title: string, name: string, format: ExportFormat): Promise<string | null> => {
    const native = window.__morvane_dialog;
    if (typeof native === 'function') {
      const upper = format.toUpperCase();
      return Promise.resolve(native('save', title, name, [{ name: upper, extensions: [format] }])).then((p) => (typeof p === 'string' && p !== '' ? p : null));
    }
    return new Promise((resolve) => setPathAsk({ title, name, resolve }));
  };

  const runExport = async (format: ExportFormat) => {
    setExporting(format);
    try {
      const path = await askPath('Export the event log', exportName(format, new Date()), format);
      if (path === null) return;
      const written = await invoke<string>('export_log_events', { filter: buildFilter(filterRef.current, 0), format, path });
      toast.push(`Exported to ${written}`, 'ok');
    } catch (err) {
      toast.push(errorText(err), 'bad');
    } finally {
      if (alive.current) setExporting(null);
    }
  };

  const purge = async () => {
    setPurging(true);
    try {
      const n = await invoke<number>('purge_log_events');
      toast.push(`Purged ${n} file${plural(n)}.`, 'ok');
      if (!alive.current) return;
      setPurgeOpen(false);
      void loadFirst();
    } catch (err) {
      toast.push(errorText(err), 'bad');
    } finally {
      if (alive.current) setPurging(false);
    }
  };

  const toggleRow = (id: string) =>
    setExpanded((set) => {
      const next = new Set(set);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  return (
    <div className="logs-events">
      <Notice>
        <div>Events are stored only on this machine.</div>
        <div className="small">Log backup to Google Drive — planned.</div>
      </Notice>

      <section className="card logs-filters" aria-label="Filters">
        <div className="card-body">
          <div className="logs-cats" role="group" aria-label="Categories">
            {CATEGORIES.map(([key, label]) => (
              <button key={key} type="button" className={`btn btn-small${categories.includes(key) ? ' btn-primary' : ''}`} aria-pressed={categories.includes(key)} onClick={() => setCategories((c) => toggle(c, key))}>
                {label}
              </button>
            ))}
          </div>
          <div className="logs-filter-row">
            <label className="field">
              <span className="field-label">Min severity</span>
              <select value={minSeverity} onChange={(e) => setMinSeverity(e.target.value)}>
                {SEVERITIES.map((s) => (
                  <option key={s} value={s}>
                    {s}
                  </option>
                ))}
              </select>
            </label>
            <label className="field">
              <span className="field-label">Search</span>
              <input type="search" placeholder="Search title & body…" value={searchText} onChange={(e) => setSearchText(e.target.value)} />
            </label>
            {people.length > 0 ? (
              <label className="field">
                <span className="field-label">Who</span>
                <select value={user} onChange={(e) => setUser(e.target.value)}>
                  <option value="">Everyone</option>
                  <option value="local">This machine</option>
                  {people.map((p) => (
                    <option key={p.id} value={p.id}>
                      {p.label}
                    </option>
                  ))}
                </select>
              </label>
            ) : null}
          </div>
          <div className="logs-filter-row">
            <label className="field">
              <span className="field-label">Retention (months)</span>
              <input type="number" min={1} max={24} value={retentionField} onChange={(e) => setRetentionField(e.target.value)} />
            </label>
            <button type="button" className="btn" disabled={savingRetention} onClick={saveRetention}>
              {savingRetention ? 'Saving…' : 'Save'}
            </button>
            <span className="logs-spacer" />
            {EXPORT_FORMATS.map((format) => (
              <button key={format} type="button" className="btn" disabled={exporting !== null} title={`Export everything matching the current filter as ${format.toUpperCase()}`} onClick={() => runExport(format)}>
                {exporting === format ? 'Exporting…' : `Export ${format.toUpperCase()}`}
              </button>
            ))}
            <button type="button" className="btn btn-danger" onClick={() => setPurgeOpen(true)}>
              Purge old logs
            </button>
          </div>
        </div>
      </section>

      {error !== null ? <Notice tone="bad">{error}</Notice> : null}
      <p className="logs-summary" role="status">
        {summaryText(loading, events.length, total, retention)}
      </p>

      {!loading && events.length === 0 ? (
        <EmptyState title="No events" hint="Nothing matches these filters yet." />
      ) : (
        <table className="table logs-table">
          <thead>
            <tr>
              <th aria-label="Expand" />
              <th>Time</th>
              <th>Category</th>
              <th>Severity</th>
              <th>Title</th>
            </tr>
          </thead>
          <tbody>
            {events.map((event) => (
              <EventRow key={event.id} event={event} open={expanded.has(event.id)} onToggle={() => toggleRow(event.id)} />
            ))}
          </tbody>
        </table>
      )}

      {events.length < total ? (
        <div className="logs-more">
          <button type="button" className="btn" disabled={loadingMore} onClick={loadMore}>
            {loadingMore ? 'Loading…' : 'Load more'}
          </button>
        </div>
      ) : null}

      {purgeOpen ? (
        <Modal
          title="Purge old logs"
          onClose={() => !purging && setPurgeOpen(false)}
          footer={
            <>
              <button type="button" className="btn" disabled={purging} onClick={() => setPurgeOpen(false)}>
                Cancel
              </button>
              <button type="button" className="btn btn-danger" disabled={purging} onClick={purge}>
                {purging ? 'Purging…' : 'Purge'}
              </button>
            </>
          }
        >
          <p>{`Delete log files older than the ${retention}-month retention window? This cannot be undone.`}</p>
        </Modal>
      ) : null}

      {pathAsk ? (
        <PathDialog
          ask={pathAsk}
          onDone={(path) => {
            pathAsk.resolve(path);
            setPathAsk(null);
          }}
        />
      ) : null}
    </div>
  );
}

function severityPill(severity: string) {
  const tone = severity === 'error' ? ' bad' : severity === 'warn' ? ' am' : '';
  return (
    <span className={`pill${tone}`}>
      <span className="pill-dot" aria-hidden="true" />
      {severity}
    </span>
  );
}

function EventRow({ event, open, onToggle }: { event: AppEvent; open: boolean; onToggle: () => void }) {
  const meta = open ? metaText(event.meta) : null;
  const time = new Date(event.ts);
  return (
    <>
      <tr className={`logs-row${open ? ' open' : ''}`} onClick={onToggle} aria-expanded={open}>
        <td className="logs-caret" aria-hidden="true">
          {open ? '▾' : '▸'}
        </td>
        <td className="mono small">{Number.isNaN(time.getTime()) ? event.ts : time.toLocaleString()}</td>
        <td>{categoryLabel(event.category)}</td>
        <td>{severityPill(event.severity)}</td>
        <td>{event.title}</td>
      </tr>
      {open ? (
        <tr className="logs-detail">
          <td />
          <td colSpan={4}>
            {event.body !== '' ? <div className="logs-body">{event.body}</div> : null}
            {meta !== null ? <pre className="mono logs-meta">{meta}</pre> : null}
          </td>
        </tr>
      ) : null}
    </>
  );
}

/** Outside the desktop window there is no native save dialog, so the path is typed. */
function PathDialog({ ask, onDone }: { ask: PathAsk; onDone: (path: string | null) => void }) {
  const [path, setPath] = useState(ask.name);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    onDone(path.trim() === '' ? null : path.trim());
  };
  return (
    <Modal title={ask.title} onClose={() => onDone(null)}>
      <form className="form" onSubmit={submit}>
        <Field label="Path" htmlFor="logs-export-path">
          <input id="logs-export-path" autoFocus value={path} onChange={(e) => setPath(e.target.value)} />
        </Field>
        <div className="modal-foot">
          <button type="button" className="btn" onClick={() => onDone(null)}>
            Cancel
          </button>
          <button type="submit" className="btn btn-primary">
            Export
          </button>
        </div>
      </form>
    </Modal>
  );
}

function RulesTab({ onCount, toIntegrations }: { onCount: (n: number) => void; toIntegrations: () => void }) {
  const toast = useToast();
  const confirm = useConfirm();
  const alive = useAlive();
  const [rules, setRules] = useState<MailRule[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [mailConnected, setMailConnected] = useState(false);
  const [editing, setEditing] = useState<{ rule: MailRule | null } | null>(null);
  const [testing, setTesting] = useState<string | null>(null);

  const loadRules = useCallback(async () => {
    try {
      const list = await invoke<MailRule[]>('list_mail_rules');
      if (!alive.current) return;
      setRules(list);
      setError(null);
      onCount(list.length);
    } catch (err) {
      if (alive.current) setError(errorText(err));
    }
  }, [alive, onCount]);

  useEffect(() => {
    void loadRules();
    invoke<{ kind?: string; status?: string }[]>('list_integrations')
      .then((list) => alive.current && setMailConnected((list ?? []).some((i) => i.kind === 'mail' && i.status === 'connected')))
      .catch(() => alive.current && setMailConnected(false));
  }, [alive, loadRules]);

  const act = async (work: () => Promise<string>) => {
    try {
      toast.push(await work(), 'ok');
    } catch (err) {
      toast.push(errorText(err), 'bad');
    }
  };

  const switchRule = (rule: MailRule) =>
    act(async () => {
      await invoke('update_mail_rule', { id: rule.id, patch: { enabled: !rule.enabled } });
      void loadRules();
      return `${rule.name} ${rule.enabled ? 'disabled' : 'enabled'}.`;
    });

  const testRule = async (rule: MailRule) => {
    setTesting(rule.id);
    await act(() => invoke<string>('test_mail_rule', { id: rule.id }));
    if (alive.current) setTesting(null);
  };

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
    <button type="button" className="btn btn-primary" onClick={() => setEditing({ rule: null })}>
      New rule
    </button>
  );

  return (
    <div className="logs-rules">
      {error !== null ? <Notice tone="bad">{error}</Notice> : null}
      {!mailConnected ? (
        <Notice tone="warn">
          <span>Connect the Mail integration to deliver alerts.</span>{' '}
          <button type="button" className="btn btn-small" onClick={toIntegrations}>
            Go to Integrations →
          </button>
        </Notice>
      ) : null}
      <div className="logs-rules-head">{newRule}</div>
      {rules.length === 0 ? (
        <EmptyState title="No alert rules yet" hint="Add one to email your team when matching events happen." action={newRule} />
      ) : (
        <table className="table logs-rules-table">
          <thead>
            <tr>
              <th>Name</th>
              <th>Categories</th>
              <th>Min severity</th>
              <th>Recipients</th>
              <th>Throttle</th>
              <th>Enabled</th>
              <th aria-label="Actions" />
            </tr>
          </thead>
          <tbody>
            {rules.map((rule) => {
              const recipients = rule.recipients.join(', ');
              return (
                <tr key={rule.id}>
                  <td>{rule.name}</td>
                  <td>{ruleCategoriesText(rule.categories)}</td>
                  <td>{rule.minSeverity}</td>
                  <td title={recipients}>{ellipsize(recipients, 48)}</td>
                  <td>{`${rule.throttleMin}m`}</td>
                  <td>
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
                  </td>
                  <td className="logs-actions">
                    <button type="button" className="btn btn-small" disabled={!mailConnected || testing === rule.id} title={mailConnected ? undefined : 'Connect the Mail integration first'} onClick={() => testRule(rule)}>
                      {testing === rule.id ? 'Sending…' : 'Send test'}
                    </button>
                    <button type="button" className="btn btn-small" onClick={() => setEditing({ rule })}>
                      Edit
                    </button>
                    <button type="button" className="btn btn-small btn-danger" aria-label={`Delete ${rule.name}`} title="Delete" onClick={() => removeRule(rule)}>
                      Delete
                    </button>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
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

function RuleEditor({ rule, onClose, onSaved }: { rule: MailRule | null; onClose: () => void; onSaved: (message: string) => void }) {
  const [name, setName] = useState(rule?.name ?? '');
  const [categories, setCategories] = useState<string[]>(rule?.categories ?? []);
  const [minSeverity, setMinSeverity] = useState(rule?.minSeverity ?? 'warn');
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
          <select id="rule-severity" value={minSeverity} onChange={(e) => setMinSeverity(e.target.value)}>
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
