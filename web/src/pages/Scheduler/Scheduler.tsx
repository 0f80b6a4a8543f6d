// Where an administrator lists, creates, changes, runs and removes schedules
// and looks at their run history. Reloads whenever the core reports a run.
import { useCallback, useEffect, useState } from 'react';
import { activatable } from '../../components/activatable';
import { useConfirm } from '../../components/Confirm';
import { ContextMenu } from '../../components/ContextMenu';
import { useAction } from '../../components/useAction';
import { IconCaretDown, IconCaretRight, IconClose } from '../../components/icons';
import { Modal } from '../../components/Modal';
import { useToast } from '../../components/Toasts';
import { EmptyState, Notice, Switch } from '../../components/ui';
import { RowDisclosure } from '../../components/RowDisclosure';
import { Table } from '../../components/Table';
import { PickList, type PickItem, type PickListProps } from '../../components/PickList';
import { useServerList } from '../../lib/inventory';
import { useListing } from '../../lib/listings';
import { useCoreQuery } from '../../lib/query';
import { useRequests } from '../../lib/requests';
import { errorText } from '../../lib/errors';
import { invoke, listen } from '../../lib/ipc';
import type { Schedule, ScheduleRun } from '../../generated/commands';
import {
  actionText,
  cadenceText,
  CF_ACTIONS,
  countdown,
  durationText,
  formInput,
  initialForm,
  localDateTime,
  REPEATS,
  runStatus,
  SSL_MODES,
  STATUS_TONE,
  targetsText,
  WEEKDAYS,
  type FormState,
} from './logic';
import './scheduler.css';

function asArray<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

function StatusPill({ r }: { r: { ok: boolean; missed: boolean } }) {
  const s = runStatus(r);
  return <span className={`pill ${STATUS_TONE[s]}`}>{s}</span>;
}

export default function Scheduler() {
  const toast = useToast();
  const confirm = useConfirm();
  const schedules = useListing('list_schedules');
  const reload = schedules.reload;
  const list = schedules.data;
  const [editing, setEditing] = useState<Schedule | null>(null);
  const [creating, setCreating] = useState(false);
  const [history, setHistory] = useState<Schedule | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number; schedule: Schedule } | null>(null);
  const runs = useAction<string>();
  const running = runs.running;
  const changes = useAction();
  const [nowMs, setNowMs] = useState(() => Date.now());

  useEffect(() => {
    const t = window.setInterval(() => setNowMs(Date.now()), 1000);
    return () => window.clearInterval(t);
  }, []);
  useEffect(() => listen('schedule://run', () => void reload()), [reload]);

  const toggle = (s: Schedule) =>
    changes.run(async () => {
      await invoke('update_schedule', { id: s.id, patch: { enabled: !s.enabled } });
      toast.push(`${s.name} ${s.enabled ? 'disabled.' : 'enabled.'}`, 'ok');
      void reload();
    });

  const runNow = (s: Schedule) =>
    runs.runFor(s.id, async () => {
      const run = await invoke('run_schedule_now', { id: s.id });
      toast.push(`${s.name}: ${run.message}`, run.ok ? 'ok' : 'bad');
      void reload();
    });

  const remove = async (s: Schedule) => {
    const yes = await confirm({ message: `Delete schedule "${s.name}"? Its run history is removed too.`, danger: true, confirmLabel: 'Delete' });
    if (!yes) return;
    await changes.run(async () => {
      await invoke('remove_schedule', { id: s.id });
      toast.push(`Deleted ${s.name}.`, 'info');
      void reload();
    });
  };

  const count = list?.length ?? 0;
  const formOpen = creating || editing !== null;

  return (
    <div className="page scheduler-page">
      <header className="page-head scheduler-head">
        <div>
          <h1>Scheduler</h1>
          <p className="page-sub">
            {list === null && schedules.error === null
              ? 'Loading…'
              : `${count} schedule${count === 1 ? '' : 's'} · Schedules run only while the app is open.`}
          </p>
        </div>
        <button type="button" className="btn btn-primary" onClick={() => setCreating(true)}>
          New schedule
        </button>
      </header>
      <Notice>
        <strong>Schedules run only while the app is open.</strong> A run that comes due while the app is closed is recorded as <em>missed</em> (never executed late
        beyond a 5-minute grace).
      </Notice>
      {schedules.error !== null ? <Notice tone="bad">{schedules.error}</Notice> : null}
      {list !== null && list.length === 0 ? (
        <EmptyState
          title="No schedules yet"
          hint="Add one to run a server script or a Cloudflare action on a cadence."
          action={
            <button type="button" className="btn btn-primary" onClick={() => setCreating(true)}>
              New schedule
            </button>
          }
        />
      ) : list !== null ? (
        <section className="card">
          <Table
            className="schedule-table"
            virtual={64}
            rows={list}
            rowKey={(s) => s.id}
            label="Schedules"
            rowProps={(s) => ({ 'data-schedule-id': s.id })}
            // One Tab stop for the list: Enter edits a schedule, the menu key offers the row's actions.
            grid={{
              onEnter: (s) => setEditing(s),
              onMenu: (s, el) => {
                const box = el.getBoundingClientRect();
                setMenu({ x: box.left + 24, y: box.bottom, schedule: s });
              },
            }}
            columns={[
              {
                head: 'Name',
                cell: (s) => (
                  <>
                    <strong>{s.name}</strong> <span className="pill">{s.kind === 'cloudflare' ? 'Cloudflare' : 'Server command'}</span>
                    {s.kind === 'cloudflare' ? <div className="schedule-action">{actionText(s)}</div> : null}
                  </>
                ),
              },
              { head: 'Targets', cell: (s) => targetsText(s) },
              { head: 'Cadence', cell: (s) => cadenceText(s.cadence) },
              { head: 'Next run', className: 'mono', cell: (s) => countdown(s, nowMs) },
              {
                head: 'Last run',
                cell: (s) =>
                  s.lastRun ? (
                    <>
                      <StatusPill r={s.lastRun} /> <span className="schedule-when">{localDateTime(s.lastRun.at)}</span>
                    </>
                  ) : (
                    <span className="pill">never ran</span>
                  ),
              },
              {
                head: 'Enabled',
                cell: (s) => (
                  <span title={s.enabled ? 'Disable' : 'Enable'}>
                    <Switch checked={s.enabled} onChange={() => void toggle(s)} label={s.enabled ? 'Disable schedule' : 'Enable schedule'} />
                  </span>
                ),
              },
              {
                label: 'Actions',
                cell: (s) => (
                  <div className="schedule-buttons">
                    <button type="button" className="btn btn-small" disabled={running === s.id} onClick={() => void runNow(s)}>
                      {running === s.id ? 'Running…' : 'Run now'}
                    </button>
                    <button type="button" className="btn btn-small" onClick={() => setHistory(s)}>
                      History
                    </button>
                    <button type="button" className="btn btn-small" onClick={() => setEditing(s)}>
                      Edit
                    </button>
                    <button type="button" className="btn btn-small btn-danger" aria-label={`Delete ${s.name}`} onClick={() => void remove(s)}>
                      <IconClose />
                    </button>
                  </div>
                ),
              },
            ]}
          />
        </section>
      ) : null}

      {menu ? (
        <ContextMenu
          x={menu.x}
          y={menu.y}
          onClose={() => setMenu(null)}
          items={[
            { label: 'Run now', run: () => void runNow(menu.schedule) },
            { label: 'History', run: () => setHistory(menu.schedule) },
            { label: 'Edit', run: () => setEditing(menu.schedule) },
            { label: menu.schedule.enabled ? 'Disable schedule' : 'Enable schedule', run: () => void toggle(menu.schedule) },
            { label: 'Delete', danger: true, run: () => void remove(menu.schedule) },
          ]}
        />
      ) : null}
      {formOpen ? (
        <ScheduleForm
          schedule={editing}
          onClose={() => {
            setCreating(false);
            setEditing(null);
          }}
          onSaved={() => {
            setCreating(false);
            setEditing(null);
            void reload();
          }}
        />
      ) : null}
      {history ? <HistoryDialog schedule={history} onClose={() => setHistory(null)} /> : null}
    </div>
  );
}

function ScheduleForm({ schedule, onClose, onSaved }: { schedule: Schedule | null; onClose: () => void; onSaved: () => void }) {
  const toast = useToast();
  const { alive } = useRequests();
  const [form, setForm] = useState<FormState>(() => initialForm(schedule));
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // A failed read offers no servers to pick.
  const servers = useServerList();
  const zones = useListing('list_zones', { enabled: form.kind === 'cloudflare' });
  const set = <K extends keyof FormState>(key: K, value: FormState[K]) => setForm((f) => ({ ...f, [key]: value }));

  const save = async () => {
    const input = formInput(form, schedule ? schedule.enabled : true, Date.now());
    if (typeof input === 'string') {
      setError(input);
      return;
    }
    setError(null);
    setSaving(true);
    try {
      if (schedule) {
        await invoke('update_schedule', { id: schedule.id, patch: input });
        toast.push(`Updated "${input.name}".`, 'ok');
      } else {
        await invoke('add_schedule', { input });
        toast.push(`Added "${input.name}".`, 'ok');
      }
      onSaved();
    } catch (err) {
      if (alive()) setError(errorText(err));
    } finally {
      if (alive()) setSaving(false);
    }
  };

  const serverList = servers.data ?? [];
  const zoneList = zones.data ?? [];
  return (
    <Modal
      wide
      title={schedule ? `Edit schedule — ${schedule.name}` : 'New schedule'}
      onClose={() => {
        if (!saving) onClose();
      }}
      footer={
        <>
          <button type="button" className="btn" disabled={saving} onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="btn btn-primary" disabled={saving} onClick={() => void save()}>
            {saving ? 'Saving…' : schedule ? 'Save changes' : 'Add schedule'}
          </button>
        </>
      }
    >
      <div className="schedule-form">
        {error !== null ? <Notice tone="bad">{error}</Notice> : null}
        <label className="field">
          <span className="field-label">Name</span>
          <input autoFocus value={form.name} placeholder="e.g. Nightly log rotate" onChange={(e) => set('name', e.target.value)} />
        </label>
        <div className="field">
          <span className="field-label">What runs</span>
          <div className="schedule-kinds">
            <button type="button" className={`btn${form.kind === 'server-command' ? ' btn-primary' : ''}`} aria-pressed={form.kind === 'server-command'} onClick={() => set('kind', 'server-command')}>
              Server command
            </button>
            <button type="button" className={`btn${form.kind === 'cloudflare' ? ' btn-primary' : ''}`} aria-pressed={form.kind === 'cloudflare'} onClick={() => set('kind', 'cloudflare')}>
              Cloudflare action
            </button>
          </div>
        </div>
        {form.kind === 'server-command' ? (
          <>
            <div className="field">
              <span className="field-label">Target servers ({form.serverIds.length} selected)</span>
              {(servers.data !== null || servers.error !== null) && serverList.length === 0 ? (
                <p className="field-hint">No servers yet — add one on the Servers page first.</p>
              ) : (
                <CheckList
                  items={serverList.map((x) => ({ ...x, text: `${x.name} ${x.host}` }))}
                  noun="servers"
                  selected={form.serverIds}
                  onChange={(ids) => set('serverIds', ids)}
                  render={(x) => (
                    <>
                      {x.name} <small className="schedule-host">{x.host}</small>
                    </>
                  )}
                />
              )}
            </div>
            <label className="field">
              <span className="field-label">Shell script</span>
              <textarea className="mono" rows={7} value={form.script} placeholder={'#!/bin/sh\napt-get update && apt-get -y upgrade'} onChange={(e) => set('script', e.target.value)} />
            </label>
          </>
        ) : (
          <>
            <label className="field">
              <span className="field-label">Action</span>
              <select value={form.action} onChange={(e) => set('action', e.target.value)}>
                {CF_ACTIONS.map(([v, l]) => (
                  <option key={v} value={v}>
                    {l}
                  </option>
                ))}
              </select>
            </label>
            {form.action === 'set-ssl' ? (
              <label className="field">
                <span className="field-label">SSL mode</span>
                <select value={form.sslMode} onChange={(e) => set('sslMode', e.target.value)}>
                  {SSL_MODES.map(([v, l]) => (
                    <option key={v} value={v}>
                      {l}
                    </option>
                  ))}
                </select>
              </label>
            ) : null}
            <div className="field">
              <span className="field-label">Target zones ({form.zoneIds.length} selected)</span>
              {zones.error !== null ? (
                <Notice tone="bad">{zones.error}</Notice>
              ) : zones.data === null ? (
                <p className="field-hint">Loading zones…</p>
              ) : zones.data.length === 0 ? (
                <p className="field-hint">No zones — connect a Cloudflare account with a token first.</p>
              ) : (
                <CheckList items={zoneList.map((x) => ({ ...x, text: x.name }))} noun="zones" selected={form.zoneIds} onChange={(ids) => set('zoneIds', ids)} render={(x) => x.name} />
              )}
            </div>
          </>
        )}
        <fieldset className="field-group">
          <legend>Cadence</legend>
          <label className="field">
            <span className="field-label">Repeat</span>
            <select value={form.repeat} onChange={(e) => set('repeat', e.target.value)}>
              {REPEATS.map(([v, l]) => (
                <option key={v} value={v}>
                  {l}
                </option>
              ))}
            </select>
          </label>
          {form.repeat === 'once' ? (
            <label className="field">
              <span className="field-label">Run at</span>
              <input type="datetime-local" value={form.runAt} onChange={(e) => set('runAt', e.target.value)} />
            </label>
          ) : null}
          {form.repeat === 'interval' ? (
            <label className="field">
              <span className="field-label">Every N minutes</span>
              <input type="number" min={1} value={form.everyMin} onChange={(e) => set('everyMin', e.target.value)} />
            </label>
          ) : null}
          {form.repeat === 'weekly' ? (
            <label className="field">
              <span className="field-label">Weekday</span>
              <select value={form.weekday} onChange={(e) => set('weekday', e.target.value)}>
                {WEEKDAYS.map((d, i) => (
                  <option key={d} value={String(i)}>
                    {d}
                  </option>
                ))}
              </select>
            </label>
          ) : null}
          {form.repeat === 'daily' || form.repeat === 'weekly' ? (
            <label className="field">
              <span className="field-label">Time (24h)</span>
              <input type="time" value={form.time} onChange={(e) => set('time', e.target.value)} />
            </label>
          ) : null}
          <p className="field-hint">Daily/weekly times are local. Schedules run only while the app is open — a run missed by more than 5 minutes is skipped and recorded as missed.</p>
        </fieldset>
      </div>
    </Modal>
  );
}

function HistoryDialog({ schedule, onClose }: { schedule: Schedule; onClose: () => void }) {
  const runs = useCoreQuery(['list_schedule_runs', schedule.id], async () => asArray<ScheduleRun>(await invoke('list_schedule_runs', { scheduleId: schedule.id })));
  const reload = runs.reload;
  const [open, setOpen] = useState<string | null>(null);
  const onRun = useCallback((run: ScheduleRun) => {
    if (run?.scheduleId === schedule.id) void reload();
  }, [schedule.id, reload]);
  useEffect(() => listen<ScheduleRun>('schedule://run', onRun), [onRun]);
  const list = runs.data;
  return (
    <Modal
      wide
      title={`Run history — ${schedule.name}`}
      onClose={onClose}
      footer={
        <button type="button" className="btn" onClick={onClose}>
          Close
        </button>
      }
    >
      {runs.error !== null ? <Notice tone="bad">{runs.error}</Notice> : null}
      {list === null ? (
        runs.error === null ? <p className="loading">Loading…</p> : null
      ) : list.length === 0 ? (
        <EmptyState title="No runs yet" hint="Use Run now, or wait for the next scheduled run (the app must stay open)." />
      ) : (
        <Table
          className="run-table"
          virtual={40}
          rows={list}
          rowKey={(r) => r.id}
          rowProps={(r) => {
            const foldable = r.results.length > 0;
            const unfolded = open === r.id;
            return { className: foldable ? 'run-row foldable' : 'run-row', ...(foldable ? activatable(() => setOpen(unfolded ? null : r.id)) : {}) };
          }}
          columns={[
            {
              label: 'Targets',
              cell: (r) => (r.results.length > 0 ? <RowDisclosure open={open === r.id} label="Targets">{open === r.id ? <IconCaretDown /> : <IconCaretRight />}</RowDisclosure> : null),
            },
            { head: 'Started', cell: (r) => localDateTime(r.startedAt) },
            { head: 'Duration', cell: (r) => durationText(r.startedAt, r.finishedAt) },
            { head: 'Status', cell: (r) => <StatusPill r={r} /> },
            { head: 'Message', cell: (r) => r.message },
          ]}
          detail={(r) =>
            r.results.length > 0 && open === r.id ? (
              <tr className="run-targets">
                <td colSpan={5}>
                  <Table
                    rows={r.results}
                    rowKey={(_, i) => String(i)}
                    columns={[
                      { head: 'Target', className: 'mono', cell: (t) => t.target },
                      { head: 'Status', cell: (t) => <span className={`pill ${t.ok ? 'ok' : 'bad'}`}>{t.ok ? 'ok' : 'failed'}</span> },
                      { head: 'Detail', cell: (t) => <pre className="mono run-detail">{t.detail}</pre> },
                    ]}
                  />
                </td>
              </tr>
            ) : null
          }
        />
      )}
    </Modal>
  );
}

// The target boxes' lines: as many checkboxes as fit at this width (scheduler.css lays them out the same).
const CHECK_LANES = { min: 220, gap: 12 };

/** A box of checkboxes, several a line, drawing the ones in view, with a filter over it: a fleet's servers, an account's zones. */
function CheckList<T extends PickItem>(props: Pick<PickListProps<T>, 'items' | 'selected' | 'onChange' | 'noun' | 'render'>) {
  return <PickList {...props} lanes={CHECK_LANES} className="schedule-checks" lineClassName="schedule-check-line" />;
}
