// The Logs page and the bell against the real core, and a layout case that
// measures what a person sees at the window's size.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { core, signInAsAdmin } from './helpers.mjs';

async function openSection(page, label) {
  await page.getByRole('complementary', { name: 'Main menu' }).getByRole('button', { name: new RegExp(`^${label}`) }).click();
}

async function toastSaying(page, text) {
  await page.locator('.toast', { hasText: text }).first().waitFor({ timeout: 10_000 });
}

const two = (n) => String(n).padStart(2, '0');

/** 130 events of this month in the writer's own line format, so "Load more" has a second page. */
function seedEvents(dataDir) {
  const logs = join(dataDir, 'logs');
  mkdirSync(logs, { recursive: true });
  const now = new Date();
  const month = `${now.getUTCFullYear()}-${two(now.getUTCMonth() + 1)}`;
  const lines = [];
  for (let i = 0; i < 130; i++) {
    const category = i % 2 === 0 ? 'schedule' : 'server';
    const severity = i % 10 === 3 ? 'error' : i % 5 === 1 ? 'warn' : 'info';
    const title = i === 42 ? 'Certificate renewal needle-e2e' : `Seeded event ${i}`;
    const ts = new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), 1, 0, 0, i)).toISOString();
    lines.push(JSON.stringify({ id: `evt_seed${String(i).padStart(4, '0')}`, ts, category, severity, title, body: `body of ${i}` }));
  }
  writeFileSync(join(logs, `events-${month}.jsonl`), lines.join('\n') + '\n', { mode: 0o600 });
}

function writeOldMonth(dataDir) {
  const logs = join(dataDir, 'logs');
  const now = new Date();
  const old = new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth() - 30, 15));
  const oldName = `events-${old.getUTCFullYear()}-${two(old.getUTCMonth() + 1)}.jsonl`;
  writeFileSync(join(logs, oldName), JSON.stringify({ id: 'evt_old', ts: old.toISOString(), category: 'system', severity: 'info', title: 'Old', body: '' }) + '\n', { mode: 0o600 });
  return join(logs, oldName);
}

async function summary(page) {
  return page.locator('.logs-summary').innerText();
}

/**
 * Waits until the summary says "N of M events", M being `total` (and N `shown`,
 * when given: after "Load more" the first page's summary counts the same total),
 * and returns [N, M].
 */
async function shownOf(page, total, shown) {
  const re = total === undefined ? /^(\d+) of (\d+) events/ : new RegExp(`^(${shown ?? '\\d+'}) of ${total} events`);
  await page.locator('.logs-summary', { hasText: re }).waitFor({ timeout: 10_000 });
  const [, a, b] = /^(\d+) of (\d+) events/.exec(await summary(page));
  return [Number(a), Number(b)];
}

async function eventTitles(page) {
  return page.locator('.logs-table tbody tr.logs-row td:nth-child(5)').allInnerTexts();
}

export const logsCases = [
  {
    name: 'the Logs page filters, searches, pages, exports a CSV file, purges and sets retention against the core',
    timeoutMs: 120_000,
    async run({ page, problems, server }) {
      await page.goto('about:blank');
      await server.restart(seedEvents);
      assert.ok(await signInAsAdmin(page, server), 'the core cannot sign anybody in');
      // The month file older than any retention is written once the core runs:
      // the purge at start-up would otherwise take it before the page can.
      const oldFile = writeOldMonth(server.dataDir);
      await openSection(page, 'Logs');

      // Everything: a first page of 100 and "Load more" for the rest.
      const expected = (await core(server, 'list_log_events', { filter: { limit: 1 } })).value.total;
      assert.ok(expected >= 131, `seeded events are listed (${expected})`);
      assert.deepEqual(await shownOf(page, expected), [100, expected]);
      await page.getByRole('button', { name: 'Load more' }).click();
      assert.deepEqual(await shownOf(page, expected, expected), [expected, expected]);
      assert.equal(await page.getByRole('button', { name: 'Load more' }).count(), 0);

      // One category, then errors only: the page shows what the core counts.
      await page.getByRole('group', { name: 'Categories' }).getByRole('button', { name: 'Schedule' }).click();
      const schedule = (await core(server, 'list_log_events', { filter: { categories: ['schedule'], limit: 1 } })).value.total;
      assert.equal(schedule, 65);
      assert.deepEqual(await shownOf(page, schedule), [65, 65]);
      await page.getByLabel('Min severity').selectOption('error');
      const errors = (await core(server, 'list_log_events', { filter: { categories: ['schedule'], minSeverity: 'error', limit: 1 } })).value.total;
      assert.deepEqual(await shownOf(page, errors), [errors, errors]);
      for (const row of await page.locator('.logs-table tbody tr.logs-row td:nth-child(4)').allInnerTexts()) assert.equal(row.trim(), 'error');

      // Back to all, then a search over titles.
      await page.getByRole('group', { name: 'Categories' }).getByRole('button', { name: 'Schedule' }).click();
      await page.getByLabel('Min severity').selectOption('info');
      await page.getByLabel('Search').fill('NEEDLE-e2e');
      assert.deepEqual(await shownOf(page, 1), [1, 1]);
      assert.deepEqual(await eventTitles(page), ['Certificate renewal needle-e2e']);

      // Export what the filter matches as CSV; the browser shell asks for a path.
      const target = join(server.dataDir, '..', 'exports', 'found.csv');
      await page.getByRole('button', { name: 'Export CSV' }).click();
      const ask = page.getByRole('dialog', { name: 'Export the event log' });
      await ask.getByLabel('Path').fill(target);
      await ask.getByRole('button', { name: 'Export' }).click();
      await toastSaying(page, `Exported to ${target}`);
      const csv = readFileSync(target, 'utf8');
      assert.equal(csv.split('\r\n')[0], 'timestamp,category,severity,title,body');
      assert.ok(csv.includes('"Certificate renewal needle-e2e"'), csv);
      assert.equal(csv.trim().split('\r\n').length, 2, 'the header and the one matching event');

      // Retention: the page refuses what the core would, and saves a good value.
      const retention = page.getByLabel('Retention (months)');
      await retention.fill('30');
      await page.getByRole('button', { name: 'Save', exact: true }).click();
      await toastSaying(page, 'Retention must be between 1 and 24 months.');
      await retention.fill('12');
      await page.getByRole('button', { name: 'Save', exact: true }).click();
      await toastSaying(page, 'Retention set to 12 months.');
      assert.equal((await core(server, 'list_log_events', { filter: { limit: 1 } })).value.retentionMonths, 12);

      // Purge removes the file older than the window and keeps this month's.
      assert.ok(existsSync(oldFile));
      await page.getByRole('button', { name: 'Purge old logs' }).click();
      const purge = page.getByRole('dialog', { name: 'Purge old logs' });
      await purge.getByText('Delete log files older than the 12-month retention window? This cannot be undone.').waitFor();
      await purge.getByRole('button', { name: 'Purge', exact: true }).click();
      await toastSaying(page, 'Purged 1 file.');
      assert.equal(existsSync(oldFile), false, 'the old month file is gone');
      assert.ok((await core(server, 'list_log_events', { filter: { limit: 1 } })).value.total >= 130);
      assert.deepEqual(problems, []);
    },
  },
  {
    name: 'the bell shows a pushed notification with its badge, marks one read and then all',
    async run({ page, problems, server }) {
      assert.ok(await signInAsAdmin(page, server), 'the core cannot sign anybody in');
      const bell = page.getByRole('button', { name: 'Notifications' });
      await core(server, 'mark_all_notifications_read');
      await page.locator('.bell-badge').waitFor({ state: 'detached', timeout: 10_000 });
      const pushed = await core(server, 'push_notification', { input: { kind: 'test', title: 'Disk almost full e2e', body: 'web-01: / at 93 %', severity: 'warn' } });
      assert.equal(pushed.ok, true, JSON.stringify(pushed.value));
      // The bell polls; the badge appears without opening it.
      await page.locator('.bell-badge', { hasText: /^1$/ }).waitFor({ timeout: 15_000 });
      await bell.click();
      const panel = page.getByRole('dialog', { name: 'Notifications' });
      const item = panel.locator('.bell-item', { hasText: 'Disk almost full e2e' });
      assert.equal(await item.getAttribute('data-unread'), 'true');
      await item.click();
      await panel.locator('.bell-item[data-unread="true"]').first().waitFor({ state: 'detached', timeout: 10_000 });
      assert.equal(await page.locator('.bell-badge').count(), 0);
      const listed = await core(server, 'list_notifications');
      assert.ok(listed.value.find((n) => n.title === 'Disk almost full e2e')?.readAt, 'the core holds it as read');

      for (const title of ['Patch run failed e2e', 'Domain expires e2e'])
        await core(server, 'push_notification', { input: { kind: 'test', title, body: '', severity: 'error' } });
      await page.locator('.bell-badge', { hasText: /^2$/ }).waitFor({ timeout: 15_000 });
      await panel.getByRole('button', { name: 'Mark all read' }).click();
      await page.locator('.bell-badge').waitFor({ state: 'detached', timeout: 10_000 });
      assert.equal(await panel.getByRole('button', { name: 'Mark all read' }).isDisabled(), true);
      assert.equal((await core(server, 'list_notifications')).value.filter((n) => !n.readAt).length, 0);
      assert.deepEqual(problems, []);
    },
  },
  {
    name: 'at the window size the cards, the list, the mail dialog, secret fields and the top bar are laid out as a person expects',
    timeoutMs: 90_000,
    async run({ page, problems, server }) {
      assert.ok(await signInAsAdmin(page, server), 'the core cannot sign anybody in');
      const base = { group: 'prod', os: 'linux', source: 'manual', isSandbox: false, metricSource: 'none', pollIntervalSec: 15, access: [{ protocol: 'ssh', port: 22, authId: null }] };
      const servers = [
        { name: 'lay-web', host: '10.9.0.1', tags: ['web', 'prod'] },
        { name: 'lay-a-very-long-server-name-for-the-primary-database-in-eu-west', host: 'db-primary.eu-west.internal.example.com', tags: ['db'] },
        { name: 'lay-cache', host: '10.9.0.3', tags: ['cache'] },
        { name: 'lay-docker', host: '10.9.0.4', tags: ['docker'], access: [{ protocol: 'docker', port: 0, authId: null, container: 'web' }] },
      ];
      for (const s of servers) assert.ok((await core(server, 'add_server', { input: { ...base, ...s } })).ok);

      // The top bar: the account button, the bell, the theme switch, the account sections.
      const order = await page.locator('.top-actions > *').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label') ?? e.querySelector('[aria-label]')?.getAttribute('aria-label') ?? e.className));
      assert.match(order[0], /^Account \S+$/, order.join(' | '));
      assert.equal(order[1], 'Notifications', order.join(' | '));
      assert.equal(order.at(-1), 'Account sections');

      await openSection(page, 'Servers');
      const card = (name) => page.getByRole('article', { name, exact: true });
      // The page may have read the list between two of the additions above: wait for all four.
      for (const s of servers) await card(s.name).waitFor({ timeout: 20_000 });
      // The side menu counts the servers added in this window at once.
      const total = (await core(server, 'list_servers')).value.length;
      await page.locator('.menu-entry[data-key="servers"] .menu-value', { hasText: new RegExp(`^${total}$`) }).waitFor({ timeout: 5_000 });

      // Cards: one height for every tag and every button, whatever the row's tallest card.
      const tagHeights = await page.locator('.server-card .tag').evaluateAll((els) => els.map((e) => Math.round(e.getBoundingClientRect().height)));
      assert.ok(tagHeights.length >= 5);
      assert.equal(new Set(tagHeights).size, 1, `tag heights ${tagHeights}`);
      const buttonHeights = await page.locator('.server-card .server-card-actions .btn').evaluateAll((els) => els.map((e) => Math.round(e.getBoundingClientRect().height)));
      assert.equal(new Set(buttonHeights).size, 1, `button heights ${buttonHeights}`);
      assert.ok(buttonHeights[0] < 40, `buttons stay buttons (${buttonHeights[0]} px)`);
      // A docker method takes no credential; only the unbound SSH ones ask for one.
      assert.equal(await card('lay-docker').getByText('authentication required').count(), 0);
      assert.equal(await card('lay-web').getByText('authentication required').count(), 1);

      // The list: a table with headers whose columns start at one x in every row.
      await page.getByRole('button', { name: 'List', exact: true }).click();
      const table = page.locator('table.server-table');
      await table.waitFor();
      assert.deepEqual(await table.locator('thead th').allInnerTexts(), ['Name', 'Host', 'Status', 'Patches', 'Source', 'Group', 'Tags', 'Actions']);
      // The servers' rows: a long list has spacer rows too, standing for rows not drawn.
      const columns = await table.locator('tbody tr[data-server-id]').evaluateAll((rows) => rows.map((r) => [...r.children].map((td) => Math.round(td.getBoundingClientRect().left))));
      assert.ok(columns.length >= 4);
      for (const row of columns) assert.deepEqual(row, columns[0], `cell x positions ${JSON.stringify(columns)}`);
      const tagsX = await table.locator('tbody tr td:nth-child(6) .tags').evaluateAll((els) => els.map((e) => Math.round(e.getBoundingClientRect().left)));
      assert.ok(tagsX.every((x) => x === tagsX[0]) || tagsX.length === 0, `tags start at ${tagsX}`);
      const longName = table.getByRole('button', { name: servers[1].name });
      assert.equal(await longName.getAttribute('title'), servers[1].name, 'the full name on hover');
      const fits = await longName.evaluate((e) => e.getBoundingClientRect().right <= e.closest('td').getBoundingClientRect().right + 1);
      assert.ok(fits, 'a long name stays in its column');
      await page.getByRole('button', { name: 'Cards', exact: true }).click();

      // The mail dialog: the user and the password fields side by side, level and of one height.
      await openSection(page, 'Integrations');
      // An earlier case may have connected the mail account: then it is "Reconfigure".
      await page.getByRole('region', { name: 'Mail (SMTP)' }).getByRole('button', { name: /^(Connect|Reconfigure)$/ }).click();
      const mail = page.getByRole('dialog', { name: /^(Connect|Reconfigure) Mail \(SMTP\)$/ });
      const box = async (sel) => mail.locator(sel).evaluate((e) => { const r = e.getBoundingClientRect(); return { top: Math.round(r.top), height: Math.round(r.height) }; });
      const user = await box('#mail-user');
      const password = await box('#mail-password');
      assert.deepEqual(user, password, `user ${JSON.stringify(user)} password ${JSON.stringify(password)}`);
      assert.equal(await mail.locator('#mail-password').getAttribute('type'), 'password');
      await mail.getByRole('button', { name: 'Cancel' }).click();

      // Secrets are not readable from the screen until revealed.
      await openSection(page, 'Authentications');
      await page.getByRole('button', { name: 'Add authentication' }).first().click();
      const dialog = page.getByRole('dialog', { name: 'Add authentication' });
      const secret = dialog.locator('#auth-secret');
      assert.equal(await secret.evaluate((e) => e.tagName), 'TEXTAREA', 'a private key has lines');
      assert.equal(await secret.evaluate((e) => getComputedStyle(e).webkitTextSecurity), 'disc');
      for (const kind of await dialog.getByLabel('Kind').locator('option').evaluateAll((os) => os.map((o) => o.value).filter((v) => v !== 'ssh-key'))) {
        await dialog.getByLabel('Kind').selectOption(kind);
        assert.equal(await secret.getAttribute('type'), 'password', `the ${kind} secret is masked`);
      }
      await secret.fill('hunter2-e2e');
      await dialog.getByRole('button', { name: 'Show the secret' }).click();
      assert.equal(await secret.getAttribute('type'), 'text');
      assert.deepEqual(problems, []);
    },
  },
];
