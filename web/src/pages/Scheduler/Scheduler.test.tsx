// The Scheduler page's texts and form checks, and the page against a stand-in core.
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { ConfirmProvider } from '../../components/Confirm';
import { ToastProvider } from '../../components/Toasts';
import { resetTransportForTests, type Args } from '../../lib/ipc';
import type { Cadence, Schedule, ScheduleRun } from '../../generated/commands';
import { installFakeCore } from '../../test/fakeCore';
import { cadenceText, countdown, durationText, formInput, initialForm, targetsText, type FormState } from './logic';
import Scheduler from './Scheduler';

afterEach(() => {
  cleanup();
  resetTransportForTests();
});

const base: Schedule = {
  id: 'sch-1',
  name: 'Nightly',
  kind: 'server-command',
  enabled: true,
  serverIds: ['srv-1'],
  script: 'uptime',
  cadence: { kind: 'interval', everyMin: 15 },
  addedAt: '2026-03-02T10:00:00+00:00',
};

describe('texts', () => {
  const now = Date.parse('2026-03-02T10:00:00Z');
  const at = (s: number) => new Date(now + s * 1000).toISOString();
  it.each([
    [at(3725), 'in 1h 2m'],
    [at(59.9), 'in 59s'],
    [at(61), 'in 1m 1s'],
    [at(90000), 'in 1d 1h'],
    [at(-5), 'due now'],
  ])('countdown to %s is %s', (next, text) => {
    expect(countdown({ ...base, nextRunAt: next }, now)).toBe(text);
  });
  it('shows no countdown for a disabled schedule or one without a due time', () => {
    expect(countdown({ ...base, enabled: false, nextRunAt: at(60) }, now)).toBe('—');
    expect(countdown({ ...base }, now)).toBe('—');
  });
  it.each([
    [{ kind: 'interval', everyMin: 0 }, 'every 1 min'],
    [{ kind: 'interval' }, 'every 1 min'],
    [{ kind: 'daily' }, 'daily at 00:00'],
    [{ kind: 'weekly', time: '09:30', weekday: 1 }, 'weekly on Monday at 09:30'],
    [{ kind: 'weekly', time: '09:30' }, 'weekly on Sunday at 09:30'],
    [{ kind: 'once' }, 'once'],
  ])('cadence %o reads %s', (cadence, text) => {
    expect(cadenceText(cadence as Cadence)).toBe(text);
  });
  it('counts targets and durations', () => {
    expect(targetsText(base)).toBe('1 server');
    expect(targetsText({ ...base, kind: 'cloudflare', cfAction: { kind: 'ssl', mode: 'full', zoneIds: ['a', 'b'] } })).toBe('2 zones');
    expect(targetsText({ ...base, kind: 'cloudflare' })).toBe('0 zones');
    expect(durationText('2026-03-02T10:00:00Z', '2026-03-02T10:00:00.250Z')).toBe('250ms');
    expect(durationText('2026-03-02T10:00:00Z', '2026-03-02T10:00:02.25Z')).toBe('2.3s');
    expect(durationText('2026-03-02T10:00:02Z', '2026-03-02T10:00:00Z')).toBe('—');
  });
});

describe('form checks', () => {
  const now = Date.parse('2026-03-02T10:00:00Z');
  const form = (patch: Partial<FormState>): FormState => ({ ...initialForm(null), name: 'n', serverIds: ['s'], script: 'ls', ...patch });
  it.each([
    [{ name: '  ' }, 'Name is required.'],
    [{ serverIds: [] }, 'Pick at least one target server.'],
    [{ script: ' ' }, 'Script must not be empty.'],
    [{ kind: 'cloudflare' }, 'Pick at least one zone.'],
    [{ repeat: 'once', runAt: '' }, 'Pick a date and time for the one-off run.'],
    [{ repeat: 'once', runAt: 'tomorrow' }, 'Invalid date/time.'],
    [{ repeat: 'once', runAt: '2020-01-01T00:00' }, 'The one-off run time must be in the future.'],
    [{ repeat: 'interval', everyMin: '0' }, 'Interval must be at least 1 minute.'],
    [{ repeat: 'daily', time: '3:00' }, 'Pick a time (HH:MM).'],
  ])('%o is refused with %s', (patch, text) => {
    expect(formInput(form(patch as Partial<FormState>), true, now)).toBe(text);
  });
  it('sends the action only for Cloudflare schedules', () => {
    const server = formInput(form({ repeat: 'weekly', time: '09:30', weekday: '2' }), true, now);
    expect(server).toEqual({ name: 'n', kind: 'server-command', enabled: true, serverIds: ['s'], script: 'ls', cadence: { kind: 'weekly', time: '09:30', weekday: 2 } });
    const cf = formInput(form({ kind: 'cloudflare', zoneIds: ['z'], action: 'set-ssl', sslMode: 'strict' }), false, now);
    expect(cf).toMatchObject({ serverIds: [], script: '', enabled: false, cfAction: { kind: 'ssl', mode: 'strict', zoneIds: ['z'] } });
  });
});

describe('page', () => {
  function core() {
    const db: { schedules: Schedule[]; runs: ScheduleRun[] } = { schedules: [], runs: [] };
    const fake = installFakeCore({
      list_schedules: () => structuredClone(db.schedules),
      list_servers: () => [{ id: 'srv-1', name: 'web-1', host: '10.0.0.1' }],
      add_schedule: ({ input }: Args) => {
        const s = { ...(input as Schedule), id: 'sch-1', addedAt: '', nextRunAt: new Date(Date.now() + 3600_000).toISOString() };
        db.schedules.push(s);
        return s;
      },
      run_schedule_now: ({ id }: Args) => {
        const run: ScheduleRun = {
          id: 'run-1',
          scheduleId: String(id),
          startedAt: '2026-03-02T10:00:00Z',
          finishedAt: '2026-03-02T10:00:01Z',
          ok: true,
          missed: false,
          message: '1/1 servers succeeded',
          results: [{ target: 'web-1', ok: true, detail: 'up 3 days' }],
        };
        db.runs.unshift(run);
        db.schedules[0].lastRun = { at: run.finishedAt, ok: true, missed: false, message: run.message };
        return run;
      },
      list_schedule_runs: () => structuredClone(db.runs),
      update_schedule: () => {
        throw 'a one-time schedule needs a run time in the future';
      },
    });
    return { fake, db };
  }

  it('adds a schedule, runs it and shows the run in its history', async () => {
    const { fake } = core();
    render(
      <ToastProvider>
        <ConfirmProvider>
          <Scheduler />
        </ConfirmProvider>
      </ToastProvider>,
    );
    await screen.findByText('No schedules yet');
    fireEvent.click(screen.getAllByText('New schedule')[0]);
    fireEvent.click(screen.getByText('Add schedule'));
    expect(await screen.findByText('Name is required.')).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText('e.g. Nightly log rotate'), { target: { value: ' Nightly ' } });
    fireEvent.click(await screen.findByLabelText(/web-1/));
    fireEvent.change(screen.getByRole('textbox', { name: 'Shell script' }), { target: { value: 'uptime' } });
    fireEvent.click(screen.getByText('Add schedule'));
    const row = await screen.findByText('Nightly');
    const added = fake.calls.find((c) => c.cmd === 'add_schedule')!.args.input as Record<string, unknown>;
    expect(added).toEqual({ name: 'Nightly', kind: 'server-command', enabled: true, serverIds: ['srv-1'], script: 'uptime', cadence: { kind: 'daily', time: '03:00' } });
    const tr = row.closest('tr')!;
    expect(within(tr).getByText('never ran')).toBeTruthy();

    fireEvent.click(within(tr).getByText('Run now'));
    expect(await screen.findByText('Nightly: 1/1 servers succeeded')).toBeTruthy();
    await waitFor(() => expect(within(screen.getByText('Nightly').closest('tr')!).getByText('ok')).toBeTruthy());

    fireEvent.click(within(screen.getByText('Nightly').closest('tr')!).getByText('History'));
    const message = await screen.findByText('1/1 servers succeeded', { selector: 'td' });
    fireEvent.click(message.closest('tr')!);
    expect(await screen.findByText('up 3 days')).toBeTruthy();

    // A refusal shows the core's sentence.
    fireEvent.click(screen.getByText('Close'));
    fireEvent.click(screen.getByRole('switch'));
    expect(await screen.findByText('a one-time schedule needs a run time in the future')).toBeTruthy();
  });
});
