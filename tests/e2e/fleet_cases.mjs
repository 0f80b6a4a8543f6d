// The Servers page with a real fleet's size: 5,000 servers written into the
// store while the core is stopped (5,000 commands would be most of the case),
// all on a closed loopback port; the first ones polled over SSH, so polls run
// and fail at once.
// The page draws the servers in view, and still filters, switches layouts and
// reaches the last server. Conditions only: how fast is the browser bench's.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { core, signInAsAdmin } from './helpers.mjs';

export const FLEET = 5000;
const name = (i) => `fleet-${String(i).padStart(4, '0')}`;

/**
 * Fills the store with `count` servers cloned from the one the core stored
 * (so every field is as the core writes it); returns the store as it was
 * and how many servers it holds now.
 */
export function seedFleet(dataDir, templateId, count) {
  const file = join(dataDir, 'quorvel-store.json');
  const text = readFileSync(file, 'utf8');
  const store = JSON.parse(text);
  const template = store.servers.find((s) => s.id === templateId);
  assert.ok(template, 'the template server is not in the store');
  const prefix = /^[a-z]+[-_]/i.exec(template.id)?.[0] ?? '';
  const fleet = Array.from({ length: count }, (_, i) => ({
    ...structuredClone(template),
    id: `${prefix}${randomUUID()}`,
    name: name(i),
    host: '127.0.0.1',
    tags: [`rack-${i % 20}`],
    group: `group-${i % 5}`,
    metricSource: 'ssh-poll',
  }));
  store.servers = [...store.servers.filter((s) => s.id !== templateId), ...fleet];
  writeFileSync(file, JSON.stringify(store));
  return { before: text, total: store.servers.length };
}

const rendered = (page, selector) => page.locator(selector).count();

async function shoot(page, name) {
  const shots = process.env.MORVANE_E2E_SHOTS;
  if (shots) await page.screenshot({ path: join(shots, `fleet-${name}.png`) });
}

export const fleetCases = [
  {
    name: 'the Servers page at 5,000 servers draws what is on screen, filters, switches layouts and opens the last server',
    timeoutMs: 240_000,
    async run({ page, problems, server }) {
      if (!(await signInAsAdmin(page, server))) throw new Error('the core cannot sign anybody in yet');
      const added = await core(server, 'add_server', {
        input: { name: 'template', host: '127.0.0.1', tags: [], group: null, os: 'linux', source: 'manual', isSandbox: false, access: [{ protocol: 'ssh', port: 9, authId: null }], metricSource: 'ssh-poll', pollIntervalSec: 15 },
      });
      assert.ok(added.ok, JSON.stringify(added.value));
      await core(server, 'logout');
      await page.goto('about:blank');
      let seeded = null;
      try {
        await server.restart((dir) => {
          seeded = seedFleet(dir, added.value.id, FLEET);
        });
        if (!(await signInAsAdmin(page, server))) throw new Error('the core cannot sign the administrator in again');
        await page.getByRole('complementary', { name: 'Main menu' }).getByRole('button', { name: /^Servers/ }).click();
        const cards = page.getByRole('list', { name: 'Servers' });
        // Servers of the cases before this one come first.
        await page.getByText(`${seeded.total} saved servers`).waitFor({ timeout: 60_000 });
        await cards.getByRole('listitem').first().waitFor({ timeout: 60_000 });
        // Every server is counted for screen readers, few are drawn.
        assert.ok(Number(await cards.getByRole('listitem').first().getAttribute('aria-setsize')) >= FLEET, 'the list does not count the fleet');
        assert.ok((await rendered(page, '.server-card')) < 200, 'the cards are drawn for the whole fleet');
        await shoot(page, 'cards');

        // A filter narrows the set the list counts.
        const search = page.getByRole('searchbox', { name: 'Search servers' });
        await search.fill('fleet-49');
        await shoot(page, 'filtered');
        await cards.getByRole('article', { name: name(4900), exact: true }).waitFor();
        assert.equal(await cards.getByRole('listitem').first().getAttribute('aria-setsize'), '100');
        // The fleet alone from here on.
        await search.fill('fleet-');
        await page.waitForFunction((n) => document.querySelector('.server-card-list [role="listitem"]')?.getAttribute('aria-setsize') === String(n), FLEET);
        await cards.getByRole('article', { name: name(0), exact: true }).waitFor();

        // The list: one table that counts every row and draws the rows in view.
        const head = page.locator('.page-head').first();
        await head.getByRole('button', { name: 'List', exact: true }).click();
        const table = page.locator('table.server-table');
        await table.waitFor();
        assert.equal(await table.getAttribute('aria-rowcount'), String(FLEET + 1));
        assert.ok((await rendered(page, 'table.server-table tr[data-server-id]')) < 200, 'the list is drawn for the whole fleet');
        await shoot(page, 'list');

        // The grid's one Tab stop, then Down goes on row after row past the rows first drawn, each
        // focused row scrolled into view (within a few pixels: a row drawn again as its figures come
        // in may shift it by a fraction).
        await table.locator('tr[tabindex="0"]').focus();
        const focused = () =>
          page.evaluate(() => {
            const el = document.activeElement;
            const area = document.querySelector('.main-area').getBoundingClientRect();
            const box = el.getBoundingClientRect();
            return { row: Number(el.closest('tr')?.getAttribute('aria-rowindex')), inView: box.top >= area.top - 3 && box.bottom <= area.bottom + 3, what: `${el.tagName} ${el.textContent} ${box.top}-${box.bottom} in ${area.top}-${area.bottom}` };
          });
        let at = await focused();
        for (let presses = 0; at.row < 40 && presses < 400; presses++) {
          await page.keyboard.press('ArrowDown');
          at = await focused();
          assert.ok(at.inView, `the focused control of row ${at.row} is out of view: ${at.what}`);
        }
        assert.ok(at.row >= 40, `Down stopped at row ${at.row}`);
        await page.locator('.main-area').evaluate((el) => el.scrollTo(0, 0));

        // The last server, reached by scrolling to the end, is selected and opened.
        await head.getByRole('button', { name: 'Select', exact: true }).click();
        const last = table.locator('tr', { has: page.getByRole('button', { name: name(FLEET - 1), exact: true }) });
        while (!(await last.count())) await page.locator('.main-area').evaluate((el) => el.scrollTo(0, el.scrollHeight));
        assert.equal(await last.getAttribute('aria-rowindex'), String(FLEET + 1));
        await last.getByRole('checkbox', { name: `Select ${name(FLEET - 1)}` }).check();
        await page.getByRole('region', { name: 'Selection' }).getByText('1 selected').waitFor();
        await shoot(page, 'list-end');
        // Back to the cards and to the top: the selection stays with the server.
        await head.getByRole('button', { name: 'Cards', exact: true }).click();
        await page.locator('.main-area').evaluate((el) => el.scrollTo(0, 0));
        await cards.getByRole('article', { name: name(0), exact: true }).waitFor();
        await page.getByRole('region', { name: 'Selection' }).getByText('1 selected').waitFor();
        await head.getByRole('button', { name: 'List', exact: true }).click();
        while (!(await last.count())) await page.locator('.main-area').evaluate((el) => el.scrollTo(0, el.scrollHeight));
        assert.ok(await last.getByRole('checkbox').isChecked(), 'the selection was lost');
        await last.getByRole('button', { name: name(FLEET - 1), exact: true }).click();
        await page.locator('.server-view').getByText(name(FLEET - 1)).first().waitFor();
        assert.deepEqual(problems, []);
      } finally {
        await core(server, 'logout');
        await page.goto('about:blank');
        // The cases after this one see the installation as it was, without the template.
        await server.restart((dir) => {
          const store = JSON.parse(seeded?.before ?? readFileSync(join(dir, 'quorvel-store.json'), 'utf8'));
          store.servers = store.servers.filter((s) => s.id !== added.value.id);
          writeFileSync(join(dir, 'quorvel-store.json'), JSON.stringify(store, null, 2));
        });
      }
    },
  },
];
