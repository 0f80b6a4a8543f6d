// A day at the keyboard: every step below is taken with keys only, against
// the real core and, where a shell is needed, the real test sshd. After each
// step the focus is on a control the user can see, never on the page's body.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { ADMIN, core, signInAsAdmin } from './helpers.mjs';
import { startSshPeer } from './sshd.mjs';

const shots = process.env.MORVANE_E2E_SHOTS;

/** What holds the focus: its tag, its name, and whether it is inside the open modal dialog (if any). */
async function focused(page) {
  return page.evaluate(() => {
    const a = document.activeElement;
    const dialogs = [...document.querySelectorAll('dialog[open]')];
    const top = dialogs[dialogs.length - 1] ?? null;
    return {
      body: a === null || a === document.body,
      tag: a?.tagName ?? '',
      name: a?.getAttribute('aria-label') || a?.textContent?.trim().slice(0, 60) || '',
      inDialog: top ? top.contains(a) : null,
      inTerminal: !!a?.closest('[data-testid="terminal"]'),
      visible: !!a && a.getClientRects().length > 0,
    };
  });
}

async function focusHeld(page, where) {
  const f = await focused(page);
  assert.ok(!f.body && f.visible, `${where}: the focus is on ${f.body ? 'the body' : `a hidden ${f.tag}`}`);
  return f;
}

/** The page's polite (or assertive) live region says this. */
async function heard(page, text, urgency = 'polite') {
  await page.locator(`[aria-live="${urgency}"]`, { hasText: text }).first().waitFor({ state: 'attached', timeout: 20_000 });
}

async function press(page, key, times = 1) {
  for (let i = 0; i < times; i++) await page.keyboard.press(key);
}

/** Tabs until the focus is on the control this names (at most `limit` presses). */
async function tabTo(page, name, limit = 60) {
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press('Tab');
    const f = await focused(page);
    assert.ok(!f.body, `Tab ${i + 1} on the way to ${name} left the focus on the body`);
    if (typeof name === 'string' ? f.name === name : name.test(f.name)) return;
  }
  throw new Error(`${limit} Tabs did not reach ${name}`);
}

/** The grid's focused row is its one Tab stop: Tab goes on past the grid, Shift+Tab comes back to that row. */
async function gridRowOnly(page, grid) {
  const row = await page.evaluate(() => document.activeElement?.getAttribute('data-grid-row'));
  assert.ok(row !== null && row !== undefined, 'a grid row holds the focus');
  await page.keyboard.press('Tab');
  assert.equal(await grid.evaluate((el) => el.contains(document.activeElement)), false, 'Tab leaves the grid from its row');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-grid-row')), row, 'Shift+Tab comes back to the row');
}

async function openPage(page, label) {
  await page.getByRole('complementary', { name: 'Main menu' }).getByRole('button', { name: new RegExp(`^${label}`) }).focus();
  await page.keyboard.press('Enter');
  await page.locator('.main-area h1', { hasText: label }).first().waitFor();
}

async function shoot(page, name) {
  if (shots) await page.screenshot({ path: join(shots, `keyboard-${name}.png`) });
}

export const keyboardCases = [
  {
    name: 'a dialog takes the focus, keeps Tab inside, submits on Enter and gives the focus back on Escape',
    timeoutMs: 90_000,
    async run({ page, problems, server }) {
      if (!(await signInAsAdmin(page, server))) throw new Error('the core cannot sign anybody in yet');
      await page.setViewportSize({ width: 1320, height: 860 });
      await openPage(page, 'Authentications');
      const opener = page.getByRole('button', { name: 'Add authentication' }).first();
      await opener.focus();
      await page.keyboard.press('Enter');
      const dialog = page.getByRole('dialog', { name: 'Add authentication' });
      await dialog.waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'auth-name');
      await shoot(page, 'dialog-open');
      if (shots) {
        for (const [width, height] of [[1024, 700], [1920, 1080]]) {
          await page.setViewportSize({ width, height });
          await shoot(page, `dialog-open-${width}x${height}`);
        }
        await page.setViewportSize({ width: 1320, height: 860 });
      }
      // Twenty Tabs and Shift+Tabs never reach the page behind.
      for (const key of ['Tab', 'Shift+Tab']) {
        for (let i = 0; i < 20; i++) {
          await page.keyboard.press(key);
          const f = await focused(page);
          assert.ok(f.inDialog || f.tag === 'DIALOG', `${key} ${i + 1} left the dialog for ${f.tag} "${f.name}"`);
        }
      }
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      assert.equal(await opener.evaluate((el) => el === document.activeElement), true, 'Escape gives the focus back to "Add authentication"');

      await page.keyboard.press('Enter');
      await dialog.waitFor();
      await page.keyboard.type('kbd vault key');
      // Kind: a letter picks Password in the closed list.
      await page.keyboard.press('Tab');
      await page.keyboard.type('p');
      assert.equal(await page.locator('#auth-kind').inputValue(), 'password');
      await page.keyboard.press('Tab');
      await page.keyboard.type('kbd-user');
      await page.keyboard.press('Tab');
      await page.keyboard.type('kbd-secret-1');
      await page.keyboard.press('Enter');
      await heard(page, 'Authentication "kbd vault key" saved to vault.');
      await dialog.waitFor({ state: 'detached' });
      await focusHeld(page, 'after Save to vault');
      const auths = await core(server, 'list_auths');
      const mine = (auths.value ?? []).find((a) => a.name === 'kbd vault key');
      assert.ok(mine, 'the credential was saved');
      await core(server, 'remove_auth', { id: mine.id });
      assert.deepEqual(problems, []);
    },
  },
  {
    name: 'the terminal, the file panes and Ping work from the keyboard on a real sshd',
    timeoutMs: 120_000,
    async run({ page, problems, server }) {
      const sshd = await startSshPeer();
      let auth = null;
      let added = null;
      try {
        if (!(await signInAsAdmin(page, server))) throw new Error('the core cannot sign anybody in yet');
        auth = await core(server, 'add_auth', { input: { name: 'kbd sshd', kind: 'password', hint: sshd.user, secret: sshd.password } });
        assert.ok(auth.ok, JSON.stringify(auth.value));
        added = await core(server, 'add_server', {
          input: { name: 'kbd-target', host: '127.0.0.1', tags: [], group: null, os: 'linux', source: 'manual', isSandbox: false, access: [{ protocol: 'ssh', port: sshd.port, authId: auth.value.id }], metricSource: 'none', pollIntervalSec: 15 },
        });
        assert.ok(added.ok, JSON.stringify(added.value));
        // The local pane opens at the core's home, which the runner names but does not make.
        const home = await core(server, 'local_home');
        assert.ok(home.ok, JSON.stringify(home.value));
        mkdirSync(home.value, { recursive: true });
        await page.setViewportSize({ width: 1320, height: 860 });
        await page.reload();
        await page.getByRole('complementary', { name: 'Main menu' }).waitFor({ timeout: 15_000 });

        // The fleet may be long (earlier cases' servers): the search finds the card, as a person would.
        const search = async () => {
          const box = page.getByPlaceholder('Search servers, hosts, tags…');
          await box.focus();
          await page.keyboard.press('Control+A');
          await page.keyboard.type('kbd-target');
        };
        await search();
        // The card's one open control, named with the server and its state.
        const open = page.getByRole('button', { name: /^kbd-target(, |$)/ });
        await open.focus();
        await page.keyboard.press('Enter');
        const terminal = page.getByTestId('terminal');
        await terminal.locator('.xterm-rows', { hasText: '$' }).waitFor({ timeout: 30_000 });
        await focusHeld(page, 'after opening the server');
        await terminal.locator('textarea').focus();
        await page.keyboard.type('echo kbd-$((6*7)) > kbd-file.txt; cat kbd-file.txt');
        await page.keyboard.press('Enter');
        await terminal.locator('.xterm-rows', { hasText: 'kbd-42' }).waitFor({ timeout: 15_000 });
        // Tab is the shell's; F6 and Escape-then-Tab hand the focus back to the page.
        await page.keyboard.press('Tab');
        assert.ok((await focused(page)).inTerminal, 'Tab stays in the terminal');
        await page.keyboard.press('F6');
        let f = await focusHeld(page, 'after F6');
        assert.ok(!f.inTerminal, `F6 left the focus in the terminal`);
        await terminal.locator('textarea').focus();
        await page.keyboard.press('Escape');
        await page.keyboard.press('Shift+Tab');
        f = await focusHeld(page, 'after Escape, Shift+Tab');
        assert.ok(!f.inTerminal, 'Escape then Shift+Tab left the focus in the terminal');
        await shoot(page, 'terminal-left');

        // The keys are listed where the shortcuts are.
        await page.getByRole('button', { name: 'Keyboard shortcuts' }).focus();
        await page.keyboard.press('Enter');
        const keys = page.getByRole('dialog', { name: 'Keyboard shortcuts' });
        await keys.getByRole('row', { name: /Leave the terminal F6 \/ Esc then Tab/ }).waitFor();
        await keys.getByRole('row', { name: /Tab moves focus/ }).waitFor();
        await shoot(page, 'shortcuts');
        await page.keyboard.press('Escape');
        await keys.waitFor({ state: 'detached' });
        await focusHeld(page, 'after the shortcuts dialog');

        // Screen-reader mode from the keyboard: xterm's readable buffer, remembered.
        await terminal.locator('textarea').focus();
        await page.keyboard.press('Control+Shift+S');
        await terminal.locator('.xterm-accessibility').waitFor({ state: 'attached', timeout: 10_000 });
        await heard(page, 'Terminal screen-reader mode: on');
        assert.equal(await page.evaluate(() => localStorage.getItem('mv.terminal.screenReader')), '1');
        await page.keyboard.press('Control+Shift+S');
        await terminal.locator('.xterm-accessibility').waitFor({ state: 'detached', timeout: 10_000 });

        // Ping: the button keeps the focus while it runs, and the result is heard.
        const testsTab = page.getByRole('tab', { name: /^Tests/ });
        await testsTab.focus();
        await page.keyboard.press('Enter');
        const run = page.locator('tr[data-test-row="ping"]').getByRole('button');
        await run.focus();
        await page.keyboard.press('Enter');
        await heard(page, /^Ping: /);
        assert.equal(await run.evaluate((el) => el === document.activeElement), true, 'the Run button kept the focus');
        await shoot(page, 'ping');

        // Files: the first field-less dialog focus is its heading; the list is one Tab stop.
        await page.getByRole('button', { name: 'Servers', exact: true }).first().focus();
        await page.keyboard.press('Enter');
        await focusHeld(page, 'back on the list');
        await search();
        const files = page.locator('.server-card', { has: page.getByRole('button', { name: /^kbd-target/ }) }).getByRole('button', { name: 'File Tirrel' });
        await files.focus();
        await page.keyboard.press('Enter');
        const win = page.getByRole('dialog', { name: 'File Tirrel — kbd-target' });
        await win.waitFor();
        const grid = win.getByRole('grid', { name: 'Server files' });
        await grid.getByRole('row', { name: /kbd-file\.txt/ }).waitFor({ timeout: 20_000 });
        // Into the grid: its one stop, then the arrows to the file.
        await grid.locator('tr[tabindex="0"]').focus();
        await page.keyboard.press('Home');
        for (let i = 0; i < 200; i++) {
          if (await grid.getByRole('row', { name: /kbd-file\.txt/ }).evaluate((el) => el === document.activeElement)) break;
          await page.keyboard.press('ArrowDown');
        }
        assert.equal(await grid.getByRole('row', { name: /kbd-file\.txt/ }).evaluate((el) => el === document.activeElement), true, 'the arrows reach the file');
        await page.keyboard.press('Space');
        assert.equal(await grid.getByRole('row', { name: /kbd-file\.txt/ }).getAttribute('aria-selected'), 'true');
        await shoot(page, 'files-picked');
        await page.keyboard.press('Enter');
        await heard(page, 'Downloaded 1 file.');
        await win.getByRole('grid', { name: 'Local files' }).getByRole('row', { name: /kbd-file\.txt/ }).waitFor({ timeout: 15_000 });
        await page.keyboard.press('Escape');
        await win.waitFor({ state: 'detached' });
        assert.equal(await files.evaluate((el) => el === document.activeElement), true, 'Escape gives the focus back to "File Tirrel"');
        assert.deepEqual(problems, []);
      } finally {
        if (added?.ok) await core(server, 'remove_server', { id: added.value.id });
        if (auth?.ok) await core(server, 'remove_auth', { id: auth.value.id });
        sshd.stop();
      }
    },
  },
  {
    name: 'the skip link leads to the content, and the closed side menu holds no Tab stop at 200 % zoom',
    async run({ page, problems, server }) {
      if (!(await signInAsAdmin(page, server))) throw new Error('the core cannot sign anybody in yet');
      // 1320 × 860 at 200 %: the page is laid out 660 px wide.
      await page.setViewportSize({ width: 660, height: 430 });
      await page.reload();
      await page.getByRole('complementary', { name: 'Main menu', includeHidden: true }).waitFor({ state: 'attached', timeout: 15_000 });
      const viewport = await page.evaluate(() => document.querySelector('meta[name="viewport"]')?.getAttribute('content') ?? '');
      assert.doesNotMatch(viewport, /user-scalable=no|maximum-scale=1/);
      await page.keyboard.press('Tab');
      assert.equal((await focused(page)).name, 'Skip to content');
      await shoot(page, 'skip-link');
      await page.keyboard.press('Enter');
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'main-content');
      // Ten Tabs from the top of the page stay out of the closed menu.
      await page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());
      for (let i = 0; i < 10; i++) {
        await page.keyboard.press('Tab');
        assert.equal(await page.evaluate(() => !!document.activeElement?.closest('.side-menu')), false, `Tab ${i + 1} went into the closed menu`);
      }
      await page.getByRole('button', { name: 'Menu' }).focus();
      await page.keyboard.press('Enter');
      await page.getByRole('complementary', { name: 'Main menu' }).getByRole('button', { name: /^Servers/ }).focus();
      assert.equal(await page.evaluate(() => !!document.activeElement?.closest('.side-menu')), true, 'the opened menu is reachable');
      await page.setViewportSize({ width: 1320, height: 860 });
      assert.deepEqual(problems, []);
    },
  },
  {
    name: 'a schedule gets two targets found through the picker\'s filter, the Logs are filtered and the user signs out and in, from the keyboard',
    timeoutMs: 90_000,
    async run({ page, problems, server }) {
      if (!(await signInAsAdmin(page, server))) throw new Error('the core cannot sign anybody in yet');
      const ids = [];
      try {
        for (const name of ['kbd-alpha', 'kbd-beta', 'other-1', 'other-2']) {
          const r = await core(server, 'add_server', {
            input: { name, host: '203.0.113.9', tags: [], group: null, os: 'linux', source: 'manual', isSandbox: false, access: [{ protocol: 'ssh', port: 22, authId: null }], metricSource: 'none', pollIntervalSec: 15 },
          });
          assert.ok(r.ok, JSON.stringify(r.value));
          ids.push(r.value.id);
        }
        await page.setViewportSize({ width: 1320, height: 860 });
        await page.reload();
        await page.getByRole('complementary', { name: 'Main menu' }).waitFor({ timeout: 15_000 });
        await openPage(page, 'Scheduler');
        await page.getByRole('button', { name: 'New schedule' }).first().focus();
        await page.keyboard.press('Enter');
        const dialog = page.getByRole('dialog', { name: 'New schedule' });
        await dialog.waitFor();
        await page.keyboard.type('kbd nightly');
        await tabTo(page, 'Filter servers');
        await page.keyboard.type('kbd');
        await dialog.getByRole('checkbox').nth(1).waitFor();
        assert.equal(await dialog.getByRole('group', { name: 'Servers' }).getByRole('checkbox').count(), 2);
        await tabTo(page, 'Select all');
        await page.keyboard.press('Space');
        await dialog.getByText('Target servers (2 selected)').waitFor();
        await shoot(page, 'schedule-targets');
        await dialog.locator('textarea').focus();
        await page.keyboard.type('echo kbd');
        // Enter in a one-line field saves, as a form's would.
        await dialog.getByPlaceholder('e.g. Nightly log rotate').focus();
        await page.keyboard.press('Enter');
        await heard(page, 'Added "kbd nightly".');
        await dialog.waitFor({ state: 'detached' });
        await focusHeld(page, 'after the schedule dialog');
        const list = await core(server, 'list_schedules');
        const saved = (list.value ?? []).find((x) => x.name === 'kbd nightly');
        assert.ok(saved, 'the schedule was saved');
        assert.deepEqual([...saved.serverIds].sort(), ids.slice(0, 2).sort());
        // The schedules are one Tab stop: the row, its buttons reached by Right, Enter edits it.
        const schedules = page.getByRole('grid', { name: 'Schedules' });
        await schedules.locator('tr[tabindex="0"]').focus();
        await press(page, 'Home');
        await gridRowOnly(page, schedules);
        await page.keyboard.press('ArrowRight');
        assert.match((await focused(page)).name, /^(Disable|Enable) schedule$/, 'Right reaches the row\'s switch');
        await page.keyboard.press('ArrowLeft');
        await page.keyboard.press('Enter');
        await page.getByRole('dialog', { name: /^Edit schedule/ }).waitFor();
        await page.keyboard.press('Escape');
        assert.equal(await schedules.locator('tr[tabindex="0"]').evaluate((el) => el === document.activeElement), true, 'Escape gives the focus back to the row');
        await core(server, 'remove_schedule', { id: saved.id });

        // The Logs, filtered by a search typed into its field: the summary (a status) says what the core counts.
        const newest = await core(server, 'list_log_events', { filter: { limit: 1 } });
        assert.ok(newest.ok && newest.value.events.length === 1, JSON.stringify(newest.value));
        const title = newest.value.events[0].title;
        const matching = (await core(server, 'list_log_events', { filter: { search: title, limit: 1 } })).value.total;
        await openPage(page, 'Logs');
        await page.getByLabel('Search', { exact: true }).focus();
        await page.keyboard.type(title);
        await page.getByRole('status').filter({ hasText: `${Math.min(matching, 100)} of ${matching} events` }).waitFor({ timeout: 15_000 });
        await page.locator('.logs-table tbody tr.logs-row', { hasText: title }).first().waitFor();
        await focusHeld(page, 'after filtering the Logs');
        // The events are one Tab stop past the filters; Enter opens the event where the arrows are.
        await page.getByLabel('Search', { exact: true }).focus();
        await page.keyboard.press('Control+A');
        await page.keyboard.press('Backspace');
        const events = page.getByRole('grid', { name: 'Events' });
        await events.locator('tr[data-grid-row="1"]').waitFor();
        await events.locator('tr[tabindex="0"]').focus();
        await press(page, 'Home');
        await page.keyboard.press('ArrowDown');
        await gridRowOnly(page, events);
        await page.keyboard.press('Enter');
        await events.getByRole('button', { name: 'Details', expanded: true }).first().waitFor();
        await shoot(page, 'logs-filtered');

        // Sign out through the account menu, which takes the focus; the sign-in screen's first field has it next.
        const account = page.getByRole('button', { name: /^Account / });
        await account.focus();
        await page.keyboard.press('Enter');
        assert.equal((await focused(page)).name, 'Profile', 'the opened menu holds the focus');
        await page.keyboard.press('Escape');
        assert.equal(await account.evaluate((el) => el === document.activeElement), true, 'Escape gives the focus back to the account button');
        await page.keyboard.press('Enter');
        await page.keyboard.press('ArrowDown');
        assert.equal((await focused(page)).name, 'Sign out');
        await page.keyboard.press('Enter');
        const username = page.getByLabel('Username', { exact: true });
        await username.waitFor({ timeout: 15_000 });
        assert.equal(await username.evaluate((el) => el === document.activeElement), true, 'the sign-in screen focuses its first field');
        await shoot(page, 'signed-out');
        // And in again, typed: Enter in the password field signs in.
        await page.keyboard.type(ADMIN.username);
        await page.keyboard.press('Tab');
        await page.keyboard.type(ADMIN.password);
        await page.keyboard.press('Enter');
        await page.getByRole('complementary', { name: 'Main menu' }).waitFor({ timeout: 15_000 });
        await focusHeld(page, 'after signing in');
        assert.deepEqual(problems, []);
      } finally {
        for (const id of ids) await core(server, 'remove_server', { id });
      }
    },
  },
];
