// What axe-core can see of every page and form dialog, and what forced colours
// leave of focus and states. Serious and critical findings fail the case; the
// colour rule runs again in the Light and Contrast themes.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { core, signInAsAdmin } from './helpers.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const { AxeBuilder } = createRequire(join(repo, 'web/package.json'))('@axe-core/playwright');

const SIZES = [
  { width: 1320, height: 860 },
  { width: 1024, height: 700 },
  { width: 1920, height: 1080 },
];

async function shoot(page, name) {
  const shots = process.env.MORVANE_E2E_SHOTS;
  if (shots) await page.screenshot({ path: join(shots, `a11y-${name}.png`) });
}

/** The serious and critical findings on the screen as it stands, one line each. */
async function findings(page, where, rules) {
  let builder = new AxeBuilder({ page });
  if (rules) builder = builder.withRules(rules);
  const { violations } = await builder.analyze();
  return violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .flatMap((v) => v.nodes.slice(0, 3).map((n) => `${where}: ${v.id} (${v.impact}) at ${n.target.join(' ')}: ${n.failureSummary?.split('\n')[1]?.trim() ?? v.help}`));
}

async function theme(page, label) {
  await page.getByRole('group', { name: 'Theme' }).getByRole('button', { name: label }).click();
  await page.waitForFunction((id) => document.documentElement.dataset.theme === id, label.toLowerCase());
}

/** The theme's colours under an open dialog too, whose backdrop keeps the switch from a click. */
async function themeColours(page, id) {
  await page.evaluate((id) => (document.documentElement.dataset.theme = id), id);
}

async function settled(page) {
  await page
    .waitForFunction(() => !/Loading…/.test(document.querySelector('.main-area')?.innerText ?? '') && !/Loading…/.test(document.querySelector('[role="dialog"]')?.textContent ?? ''), null, { timeout: 10_000 })
    .catch(() => {});
}

const menu = (page) => page.getByRole('complementary', { name: 'Main menu' });

async function openMenu(page, label) {
  await menu(page).getByRole('button', { name: new RegExp(`^${label.replace(/[&]/g, '\\$&')}`) }).click();
  await page.locator('.main-area h1', { hasText: label }).first().waitFor();
}

async function openSection(page, label) {
  await page.getByRole('group', { name: 'Account sections' }).getByRole('button', { name: label }).click();
  await page.locator('.main-area h1', { hasText: label }).first().waitFor();
}

const head = (page) => page.locator('.page-head').first();

/**
 * Every page (each tab of it) and form dialog: how to reach it from the page
 * before, and for a dialog its name. A dialog closes again before the next row.
 */
const SCREENS = [
  { name: 'servers', themes: true, open: (page) => openMenu(page, 'Servers') },
  { name: 'servers-list', open: (page) => head(page).getByRole('button', { name: 'List', exact: true }).click() },
  { name: 'add-server', themes: true, dialog: 'Add server', open: (page) => head(page).getByRole('button', { name: 'Add server' }).click() },
  { name: 'batch-operations', dialog: 'Batch operations', open: (page) => head(page).getByRole('button', { name: 'Batch operations' }).click() },
  {
    name: 'server-view', themes: true,
    open: async (page) => {
      await head(page).getByRole('button', { name: 'Cards', exact: true }).click();
      // The cards draw what is in view: among a fleet left by earlier cases, the search brings it there.
      await page.getByPlaceholder('Search servers, hosts, tags…').fill('a11y-web');
      await page.getByRole('button', { name: /^a11y-web\b/ }).first().click();
      await page.locator('.server-view').waitFor();
    },
  },
  { name: 'keyboard-shortcuts', dialog: 'Keyboard shortcuts', open: (page) => page.getByRole('button', { name: 'Keyboard shortcuts' }).click() },
  { name: 'authentications', open: (page) => openMenu(page, 'Authentications') },
  { name: 'add-authentication', dialog: 'Add authentication', open: (page) => head(page).getByRole('button', { name: 'Add authentication' }).click() },
  // No Cloudflare token here: the page as a new installation shows it.
  { name: 'cloudflare', open: (page) => openMenu(page, 'Cloudflare') },
  { name: 'integrations', open: (page) => openMenu(page, 'Integrations') },
  {
    name: 'connect-mail',
    dialog: /Mail \(SMTP\)/,
    open: (page) => page.getByRole('region', { name: 'Mail (SMTP)' }).getByRole('button', { name: /^(Connect|Reconfigure)$/ }).first().click(),
  },
  { name: 'scheduler', themes: true, open: (page) => openMenu(page, 'Scheduler') },
  { name: 'new-schedule', dialog: 'New schedule', open: (page) => head(page).getByRole('button', { name: 'New schedule' }).click() },
  { name: 'logs', themes: true, tabs: true, open: (page) => openMenu(page, 'Logs') },
  { name: 'team', tabs: true, open: (page) => openMenu(page, 'SSH Server & Teams') },
  { name: 'backup', tabs: true, open: (page) => openMenu(page, 'Backup & Transfer') },
  { name: 'support', tabs: true, open: (page) => openSection(page, 'Support') },
  { name: 'organization', tabs: true, open: (page) => openSection(page, 'Organization') },
  { name: 'settings', themes: true, tabs: true, open: (page) => openSection(page, 'Settings') },
  {
    name: 'profile',
    open: async (page) => {
      await page.getByRole('button', { name: /^Account / }).click();
      await page.getByRole('menuitem', { name: 'Profile' }).click();
      await page.locator('.main-area h1', { hasText: 'Profile' }).first().waitFor();
    },
  },
  { name: 'about', dialog: 'About', open: (page) => page.getByRole('button', { name: 'About Morvane' }).click() },
];

const began = Date.now();

/**
 * Each check of one screen: every rule in the Dark theme; the colour rule
 * again in the Light and Contrast themes on the screens marked `themes`, which
 * between them show every tone (the colour rule is the slow one).
 */
async function checkScreen(page, where, themes) {
  await settled(page);
  await shoot(page, `screen-${where.replace(/[^a-z0-9]+/gi, '-').toLowerCase()}`);
  const found = await findings(page, where);
  for (const id of themes ? ['light', 'contrast'] : []) {
    await themeColours(page, id);
    found.push(...(await findings(page, `${where} (${id})`, ['color-contrast'])));
  }
  if (themes) await themeColours(page, 'dark');
  if (process.env.MORVANE_E2E_TRACE) console.log(`    axe ${((Date.now() - began) / 1000).toFixed(1)} s: ${where}${found.map((f) => `\n      ${f}`).join('')}`);
  return found;
}

async function seed(server) {
  const ok = (answer) => {
    assert.ok(answer.ok, JSON.stringify(answer.value));
    return answer.value;
  };
  const auth = ok(await core(server, 'add_auth', { input: { name: 'a11y deploy key with a long name', kind: 'password', hint: 'deploy', secret: 'pw-a11y' } }));
  // Port 9 on loopback refuses at once.
  const input = { group: 'prod', os: 'linux', source: 'manual', isSandbox: false, metricSource: 'none', pollIntervalSec: 15, host: '127.0.0.1', tags: ['web'] };
  const web = ok(await core(server, 'add_server', { input: { ...input, name: 'a11y-web', access: [{ protocol: 'ssh', port: 9, authId: auth.id }] } }));
  ok(await core(server, 'add_server', { input: { ...input, name: 'a11y-db', access: [{ protocol: 'ssh', port: 9, authId: null }] } }));
  ok(await core(server, 'add_schedule', { input: { name: 'a11y nightly', kind: 'server-command', enabled: true, serverIds: [web.id], script: 'uptime', cadence: { kind: 'daily', time: '03:00' } } }));
  ok(await core(server, 'add_schedule', { input: { name: 'a11y paused', kind: 'server-command', enabled: false, serverIds: [web.id], script: 'uptime', cadence: { kind: 'daily', time: '04:00' } } }));
}

/** Tabs on until the keyboard is on a server card (its own focus or its open control). */
async function tabToCard(page) {
  await menu(page).getByRole('button', { name: /^Servers/ }).focus();
  for (let i = 0; i < 60; i++) {
    await page.keyboard.press('Tab');
    if (await page.evaluate(() => document.activeElement?.closest('.server-card') !== null)) return;
  }
  throw new Error('Tab never reached a server card');
}

const backgrounds = (els) => els.map((e) => [e.getAttribute('aria-current') ?? e.getAttribute('aria-pressed'), getComputedStyle(e).backgroundColor]);

export const a11yCases = [
  {
    name: 'axe finds no serious or critical fault on any page or form dialog, in any of the three themes',
    timeoutMs: 600_000,
    async run({ page, problems, server }) {
      const found = [];
      // The screens before signing in.
      await core(server, 'logout');
      await page.goto(server.url);
      await page.locator('h1, h2').filter({ hasText: /^(Sign in|Your whole fleet,)/ }).first().waitFor({ timeout: 15_000 });
      found.push(...(await findings(page, 'first screen')));
      assert.ok(await signInAsAdmin(page, server), 'the core cannot sign anybody in');
      await seed(server);
      for (const screen of SCREENS) {
        await screen.open(page);
        if (screen.dialog) {
          const dialog = page.getByRole('dialog', { name: screen.dialog }).first();
          await dialog.waitFor();
          found.push(...(await checkScreen(page, `${screen.name} dialog`, screen.themes)));
          await page.keyboard.press('Escape');
          if (await dialog.isVisible()) await dialog.getByRole('button', { name: /^(Close|Cancel)$/ }).first().click();
          await dialog.waitFor({ state: 'detached' });
          continue;
        }
        const tabs = screen.tabs ? page.locator('.main-area [role="tablist"]').first().getByRole('tab') : null;
        const count = tabs ? await tabs.count() : 0;
        if (count === 0) found.push(...(await checkScreen(page, screen.name, screen.themes)));
        for (let i = 0; i < count; i++) {
          await tabs.nth(i).click();
          found.push(...(await checkScreen(page, `${screen.name} › ${(await tabs.nth(i).innerText()).split('\n')[0].trim()}`, screen.themes && i === 0)));
        }
      }
      assert.deepEqual(found, []);
      assert.deepEqual(problems, []);
    },
  },
  {
    name: 'in forced colours the focus ring, the page in the menu, the pressed layout toggle and on and off switches stay visible',
    timeoutMs: 120_000,
    async run({ page, problems, server }) {
      assert.ok(await signInAsAdmin(page, server), 'the core cannot sign anybody in');
      if (!(await core(server, 'list_servers')).value.some((s) => s.name === 'a11y-web')) await seed(server);
      await page.emulateMedia({ forcedColors: 'active' });
      await openMenu(page, 'Servers');
      await page.locator('.server-card').first().waitFor();

      // The keyboard reaches the card: its ring (drawn round the whole card for its open button) is an outline, which forced colours keep.
      await tabToCard(page);
      const ring = await page.evaluate(() => {
        const style = getComputedStyle(document.activeElement.closest('.server-card') ?? document.activeElement);
        return `${style.outlineStyle} ${style.outlineWidth}`;
      });
      assert.match(ring, /^solid [2-9]/, 'the focused card shows no outline in forced colours');

      // The page in the menu and the pressed one of Cards and List look unlike their neighbours.
      const entries = await menu(page).locator('.menu-entry').evaluateAll(backgrounds);
      const current = entries.find(([c]) => c === 'page');
      assert.ok(current && entries.every(([c, bg]) => c === 'page' || bg !== current[1]), JSON.stringify(entries));
      const toggles = await head(page).getByRole('button', { name: /^(Cards|List)$/ }).evaluateAll(backgrounds);
      assert.equal(toggles.length, 2);
      assert.notEqual(toggles[0][1], toggles[1][1], JSON.stringify(toggles));

      // A schedule switched on is drawn unlike one switched off: its track and its knob's side.
      await openMenu(page, 'Scheduler');
      const drawn = (name) =>
        page.getByRole('row', { name }).getByRole('switch').evaluate((e) => [e.getAttribute('aria-checked'), getComputedStyle(e).backgroundColor, getComputedStyle(e.querySelector('.switch-knob')).left]);
      const [on, off] = [await drawn(/a11y nightly/), await drawn(/a11y paused/)];
      assert.deepEqual([on[0], off[0]], ['true', 'false']);
      assert.notEqual(on[1], off[1], 'the track');
      assert.notEqual(on[2], off[2], 'the knob');

      // Focus in each theme and in forced colours at the three sizes, for whoever looks at them.
      if (process.env.MORVANE_E2E_SHOTS) {
        await openMenu(page, 'Servers');
        for (const forced of ['none', 'active']) {
          await page.emulateMedia({ forcedColors: forced });
          for (const label of forced === 'active' ? ['Dark'] : ['Dark', 'Light', 'Contrast']) {
            await theme(page, label);
            for (const size of SIZES) {
              const tag = `${forced === 'active' ? 'forced' : label.toLowerCase()}-${size.width}x${size.height}`;
              await page.setViewportSize(size);
              await tabToCard(page);
              await shoot(page, `focus-${tag}`);
              // The server table's grid: its one stop, moved by an arrow.
              await head(page).getByRole('button', { name: 'List', exact: true }).click();
              await page.locator('.main-area [role="grid"] [tabindex="0"]').first().focus();
              await page.keyboard.press('ArrowDown');
              await shoot(page, `focus-grid-${tag}`);
              await head(page).getByRole('button', { name: 'Cards', exact: true }).click();
              // A form dialog opened from the keyboard, its first field holding the focus.
              await head(page).getByRole('button', { name: 'Add server' }).focus();
              await page.keyboard.press('Enter');
              const dialog = page.getByRole('dialog', { name: 'Add server' });
              await dialog.waitFor();
              await page.keyboard.press('Tab');
              await shoot(page, `focus-dialog-${tag}`);
              await page.keyboard.press('Escape');
              await dialog.waitFor({ state: 'detached' });
            }
          }
        }
        await theme(page, 'Dark');
        await page.setViewportSize(SIZES[0]);
      }
      assert.deepEqual(problems, []);
    },
  },
];
