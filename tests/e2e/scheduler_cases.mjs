// The Scheduler page against the real core and a real sshd: a schedule is
// added through the form, run now, and its run read back in the history.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { core, signInAsAdmin } from './helpers.mjs';
import { startSshPeer } from './sshd.mjs';

const SERVER = { name: 'sched-sshd', host: '127.0.0.1', tags: [], group: null, os: 'linux', source: 'manual', isSandbox: false, metricSource: 'none', pollIntervalSec: 15 };

export const schedulerCases = [
  {
    name: 'a schedule added on the Scheduler page runs now on a real sshd and shows its run',
    timeoutMs: 90_000,
    async run({ page, problems, server }) {
      const sshd = await startSshPeer();
      try {
        if (!(await signInAsAdmin(page, server))) throw new Error('the core cannot sign anybody in yet');
        const auth = await core(server, 'add_auth', { input: { name: 'sched sshd', kind: 'password', hint: sshd.user, secret: sshd.password } });
        assert.ok(auth.ok, JSON.stringify(auth.value));
        const added = await core(server, 'add_server', { input: { ...SERVER, access: [{ protocol: 'ssh', port: sshd.port, authId: auth.value.id }] } });
        assert.ok(added.ok, JSON.stringify(added.value));
        await page.setViewportSize({ width: 1320, height: 860 });
        await page.getByRole('complementary', { name: 'Main menu' }).getByRole('button', { name: /^Scheduler/ }).click();
        await page.getByRole('main').getByRole('heading', { name: 'Scheduler' }).waitFor();

        await page.getByRole('button', { name: 'New schedule' }).first().click();
        const form = page.getByRole('dialog', { name: 'New schedule' });
        await form.getByPlaceholder('e.g. Nightly log rotate').fill('e2e nightly');
        await form.getByLabel(/sched-sshd/).check();
        await form.getByRole('textbox', { name: 'Shell script' }).fill('echo mv-sched-$((6*7))');
        await form.getByRole('combobox', { name: 'Repeat' }).selectOption('interval');
        if (process.env.MORVANE_E2E_SHOTS) await page.screenshot({ path: join(process.env.MORVANE_E2E_SHOTS, 'scheduler-form.png') });
        await form.getByRole('button', { name: 'Add schedule' }).click();
        const row = page.getByRole('row', { name: /e2e nightly/ });
        await row.getByText('never ran').waitFor({ timeout: 10_000 });
        assert.match(await row.innerText(), /every 30 min/);

        await row.getByRole('button', { name: 'Run now' }).click();
        await page.locator('.toast', { hasText: 'e2e nightly: 1/1 servers succeeded' }).first().waitFor({ timeout: 30_000 });
        await row.locator('.pill', { hasText: /^ok$/ }).waitFor({ timeout: 10_000 });
        if (process.env.MORVANE_E2E_SHOTS) await page.screenshot({ path: join(process.env.MORVANE_E2E_SHOTS, 'scheduler.png') });

        await row.getByRole('button', { name: 'History' }).click();
        const history = page.getByRole('dialog', { name: 'Run history — e2e nightly' });
        await history.getByRole('cell', { name: '1/1 servers succeeded' }).click();
        await history.getByText('mv-sched-42').waitFor({ timeout: 10_000 });
        await history.getByRole('cell', { name: 'sched-sshd', exact: true }).waitFor();
        if (process.env.MORVANE_E2E_SHOTS) await page.screenshot({ path: join(process.env.MORVANE_E2E_SHOTS, 'scheduler-history.png') });
        await history.getByRole('button', { name: 'Close' }).first().click();

        const list = await core(server, 'list_schedules');
        for (const s of list.value) await core(server, 'remove_schedule', { id: s.id });
        await core(server, 'remove_server', { id: added.value.id });
        await core(server, 'remove_auth', { id: auth.value.id });
        assert.deepEqual(problems, []);
      } finally {
        sshd.stop();
      }
    },
  },
];
