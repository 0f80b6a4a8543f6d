// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPreview, type Preview } from '.';

let preview: Preview;
const events: [string, unknown][] = [];

/** Every preview answer waits a little first; fake time lets the tests skip the wait. */
async function call(cmd: string, args: Record<string, unknown> = {}) {
  const answer = preview.invoke(cmd, args).then(
    (value) => ({ ok: true as const, value }),
    (error) => ({ ok: false as const, error }),
  );
  await vi.advanceTimersByTimeAsync(200);
  return answer;
}

async function signIn() {
  expect((await call('login', { username: 'admin', password: 'admin' })).ok).toBe(true);
}

beforeEach(() => {
  vi.useFakeTimers();
  events.length = 0;
  preview = createPreview({ fresh: false, emit: (name, payload) => events.push([name, payload]) });
});

afterEach(() => {
  preview.stop();
  vi.useRealTimers();
});

describe('preview facade', () => {
  it('lets only the sign-in commands through before anybody is signed in', async () => {
    expect(await call('list_servers')).toEqual({ ok: false, error: 'sign in to continue' });
    expect(await call('ft_supported')).toEqual({ ok: true, value: false });
    const state = await call('auth_state');
    expect(state.ok && state.value).toMatchObject({ hasUsers: true, currentUser: null });
    await signIn();
    const servers = await call('list_servers');
    expect(servers.ok && Array.isArray(servers.value) && servers.value.length).toBeGreaterThan(0);
  });

  it('starts empty with "fresh", so the first-run screens show', async () => {
    preview.stop();
    preview = createPreview({ fresh: true, emit: () => {} });
    const state = await call('auth_state');
    expect(state.ok && state.value).toMatchObject({ hasUsers: false, currentUser: null });
    const user = await call('register', { input: { username: 'root', password: 'longenough', displayName: '', email: ' A@B.example ', org: { name: 'Org' } } });
    expect(user.ok && user.value).toMatchObject({ username: 'root', role: 'admin', email: 'a@b.example' });
    expect(await call('list_servers')).toEqual({ ok: true, value: [] });
    expect(await call('register', { input: { username: 'again', org: { name: 'Org' } } })).toEqual({ ok: false, error: 'This installation has already been registered.' });
  });

  it('refuses a wrong password and forgets the session at sign-out', async () => {
    expect(await call('login', { username: 'admin', password: 'nope' })).toEqual({ ok: false, error: 'invalid username or password' });
    await signIn();
    await call('remember_session');
    await call('logout');
    expect(await call('resume_session')).toEqual({ ok: true, value: null });
    expect(await call('get_current_user')).toEqual({ ok: false, error: 'sign in to continue' });
  });

  it.each([
    { months: 0, ok: false },
    { months: 1, ok: true },
    { months: 24, ok: true },
    { months: 25, ok: false },
    { months: 2.5, ok: false },
  ])('log retention of $months months', async ({ months, ok }) => {
    await signIn();
    const answer = await call('set_log_retention', { months });
    expect(answer).toEqual(ok ? { ok: true, value: null } : { ok: false, error: 'retention must be between 1 and 24 months' });
  });

  it('refuses a mail rule without recipients', async () => {
    await signIn();
    expect(await call('add_mail_rule', { input: { name: 'x', recipients: [] } })).toEqual({ ok: false, error: 'at least one recipient is required' });
    const added = await call('add_mail_rule', { input: { name: 'x', recipients: ['ops@example.com'] } });
    expect(added.ok && (added.value as { id: string }).id).toMatch(/^mr_[0-9a-z]{7}$/);
  });

  it('keeps notifications newest first and at most 200', async () => {
    await signIn();
    for (let i = 0; i < 205; i++) preview.invoke('push_notification', { input: { title: `n${i}` } });
    await vi.advanceTimersByTimeAsync(200);
    const list = await call('list_notifications');
    const titles = (list.ok ? (list.value as { title: string; id: string }[]) : []).map((n) => n.title);
    expect(titles).toHaveLength(200);
    expect(titles[0]).toBe('n204');
    expect(await call('unread_count')).toEqual({ ok: true, value: 200 });
  });

  it('answers with copies, so a page cannot edit the demo data by accident', async () => {
    await signIn();
    const first = await call('list_servers');
    (first.ok ? (first.value as { name: string }[]) : [])[0].name = 'changed';
    const again = await call('list_servers');
    expect((again.ok ? (again.value as { name: string }[]) : [])[0].name).not.toBe('changed');
  });

  it('says the native file views only run in the app', async () => {
    await signIn();
    expect(await call('sftp_open', { serverId: 's_1' })).toEqual({ ok: false, error: 'The file browser only runs in the Morvane app.' });
  });

  it('keeps running schedules while open and announces each run', async () => {
    await signIn();
    await vi.advanceTimersByTimeAsync(46_000);
    expect(events.map(([name]) => name)).toEqual(['schedule://run']);
  });
});
