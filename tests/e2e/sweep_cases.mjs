// Every page, each of its tabs and the main dialogs at 1320 × 860, 1024 × 700
// and 1920 × 1080 against the real core, filled the way a busy team fills it:
// 60 servers, 50 records in each table, long names everywhere, and a load
// test's long result. Nothing may scroll sideways, no table may leave its
// panel, no header or cell may spill into its neighbour, a value cut short
// keeps enough of itself in view and the whole of it on hover, no button of a
// page head, dialog or table row may sit outside the window or be cut off, no
// text may need a glyph a font can lack, the page uses the width of a wide
// window, and nothing may throw.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { core, signInAsAdmin } from './helpers.mjs';
import { startCloudflareFake } from './service.mjs';
import { startSshPeer } from './sshd.mjs';

const LONG = 'production-eu-west-primary-database-replica-with-a-rather-long-name';
const pad = (n) => String(n).padStart(2, '0');

// The first size is the one the walk moves at; each screen is checked at the others too.
const SIZES = [
  { width: 1320, height: 860 },
  { width: 1024, height: 700 },
  { width: 1920, height: 1080 },
];
const sizeName = (size) => (size === SIZES[0] ? '' : `-${size.width}x${size.height}`);

async function shoot(page, name) {
  const shots = process.env.MORVANE_E2E_SHOTS;
  if (shots) await page.screenshot({ path: join(shots, `sweep-${name.toLowerCase().replace(/[^a-z0-9]+/g, '-')}.png`) });
}

/** Until the page has drawn what a new window size asks of it (lists measure their rows on the next frames). */
async function drawn(page) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(r)))));
}

/**
 * What is off on the screen as it stands: sideways scrolling, buttons out of
 * reach, glyphs a font may lack. Each button is scrolled into view vertically
 * first, the way a person would reach it.
 */
async function layoutFaults(page, where) {
  return page.evaluate((where) => {
    const faults = [];
    const area = document.querySelector('.main-area');
    const top = area?.scrollTop ?? 0;
    const vw = window.innerWidth;
    const vh = window.innerHeight;
    const what = (el) => (el.getAttribute('aria-label') || el.textContent || el.className || el.tagName).trim().replace(/\s+/g, ' ').slice(0, 50);
    const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
    const root = document.scrollingElement;
    if (root.scrollWidth > root.clientWidth + 1) faults.push(`the window scrolls sideways (${root.scrollWidth} > ${root.clientWidth})`);
    for (const el of document.querySelectorAll('.main-area, .page, .card, .modal, .modal-body, [role="dialog"], [role="tabpanel"]')) {
      if (!shown(el) || el.scrollWidth <= el.clientWidth + 1) continue;
      // Name the outermost pieces that stick out, so the fault says where to look.
      const edge = el.getBoundingClientRect().left + el.clientLeft + el.clientWidth;
      const out = [...el.querySelectorAll('*')].filter((d) => shown(d) && d.getBoundingClientRect().right > edge + 1 && !(d.parentElement && d.parentElement !== el && d.parentElement.getBoundingClientRect().right > edge + 1));
      const names = out.slice(0, 3).map((d) => `${d.tagName.toLowerCase()}${d.className && typeof d.className === 'string' ? `.${d.className.trim().split(/\s+/).join('.')}` : ''}`);
      faults.push(`“${el.className || el.getAttribute('role')}” scrolls sideways (${el.scrollWidth} > ${el.clientWidth}; sticking out: ${names.join(', ') || 'nothing drawn'})`);
    }
    // A cell or header of a fixed table whose content spills draws it over its neighbour.
    for (const td of document.querySelectorAll('tbody td, thead th')) {
      if (shown(td) && getComputedStyle(td).overflowX === 'visible' && td.scrollWidth > td.clientWidth + 1)
        faults.push(`a “${td.closest('table').className}” ${td.tagName === 'TH' ? 'header' : 'cell'} spills into its neighbour: ${JSON.stringify(what(td))}`);
    }
    // A table wider than what holds it leaves its panel, whether or not that panel clips it.
    for (const table of document.querySelectorAll('table')) {
      const holder = table.parentElement;
      if (!shown(table) || !holder || getComputedStyle(holder).overflowX === 'auto' || getComputedStyle(holder).overflowX === 'scroll') continue;
      const inner = holder.getBoundingClientRect().left + holder.clientLeft + holder.clientWidth - (parseFloat(getComputedStyle(holder).paddingRight) || 0);
      const r = table.getBoundingClientRect();
      if (r.right > inner + 1) faults.push(`a “${table.className}” table is ${Math.round(r.width)} px wide and leaves its panel by ${Math.round(r.right - inner)} px`);
    }
    // Text cut short shows enough of itself to tell it apart and the whole of it on hover.
    for (const el of document.querySelectorAll('select')) {
      if (shown(el) && el.clientWidth < 64) faults.push(`a select is ${el.clientWidth} px wide and shows nothing: ${JSON.stringify(el.getAttribute('aria-label') || el.id || el.name)}`);
    }
    for (const el of document.querySelectorAll('body *')) {
      // Sizes first: they are read from the layout at hand, a style is worked out anew.
      if (el.children.length > 0 || el.scrollWidth <= el.clientWidth + 1 || !shown(el)) continue;
      if (getComputedStyle(el).textOverflow !== 'ellipsis') continue;
      const text = el.textContent.trim();
      if (!text) continue;
      const titled = el.closest('[title]');
      if (!titled || !titled.getAttribute('title').includes(text)) faults.push(`“${text.slice(0, 50)}” is cut short without the whole of it on hover`);
      if (el.clientWidth < 48) faults.push(`“${text.slice(0, 50)}” is cut to ${el.clientWidth} px`);
    }
    const buttons = document.querySelectorAll('.page-head button, [role="dialog"] button, tbody tr button');
    for (const b of buttons) {
      if (!shown(b)) continue;
      b.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      const r = b.getBoundingClientRect();
      if (r.left < -1 || r.right > vw + 1 || r.top < -1 || r.bottom > vh + 1) {
        faults.push(`button “${what(b)}” lies outside the window (x ${Math.round(r.left)}–${Math.round(r.right)}, y ${Math.round(r.top)}–${Math.round(r.bottom)})`);
        continue;
      }
      for (let a = b.parentElement; a && a !== document.body; a = a.parentElement) {
        const style = getComputedStyle(a);
        if (style.overflowX !== 'visible') {
          const ar = a.getBoundingClientRect();
          const left = ar.left + a.clientLeft;
          if (r.right > left + a.clientWidth + 1 || r.left < left - 1) {
            faults.push(`button “${what(b)}” is cut off by “${a.className || a.tagName}”`);
            break;
          }
        }
        // What lies beyond a fixed box (a dialog over the page) does not clip it.
        if (style.position === 'fixed') break;
      }
    }
    // Emoji, private-use characters and the rarer symbol blocks render as empty boxes without a matching font.
    const rare = /[\p{Extended_Pictographic}\p{Co}\u2460-\u24FF\u25A0-\u25FF\u2700-\u27BF\uFE0F]/u;
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (rare.test(n.nodeValue.replace(/[\u00A9\u00AE\u2122]/g, ''))) faults.push(`text needs a glyph a font may lack: ${JSON.stringify(n.nodeValue.trim().slice(0, 60))}`);
    }
    // A wide window is used: the page spans its area rather than stopping at a fixed width.
    const pageBox = area?.querySelector(':scope > .page');
    if (vw >= 1900 && pageBox && !document.querySelector('[role="dialog"]')) {
      const inner = area.getBoundingClientRect().left + area.clientLeft + area.clientWidth - (parseFloat(getComputedStyle(area).paddingRight) || 0);
      const right = pageBox.getBoundingClientRect().right;
      if (right < inner - 2) faults.push(`the page stops ${Math.round(inner - right)} px short of the window's right edge`);
    }
    if (area) area.scrollTop = top;
    return faults.map((f) => `${where} at ${vw} × ${vh}: ${f}`);
  }, where);
}

/**
 * Checks what is on screen at each size, back at the first one after. The
 * wide window only asks that the page use its width, so a page's further tabs
 * and the dialogs skip it unless screenshots are wanted.
 */
async function check(page, faults, name, { wide = true } = {}) {
  for (const size of SIZES) {
    if (size.width > SIZES[0].width && !wide && !process.env.MORVANE_E2E_SHOTS) continue;
    if (size !== SIZES[0]) {
      await page.setViewportSize(size);
      await drawn(page);
    }
    faults.push(...(await layoutFaults(page, name)));
    await page.locator('.main-area').first().evaluate((el) => el.scrollTo(0, 0));
    await shoot(page, `${name}${sizeName(size)}`);
    // A table below the fold gets a picture of its own, its head at the top.
    if (process.env.MORVANE_E2E_SHOTS && !(await page.locator('[role="dialog"]').count())) {
      const below = await page.evaluate(() => {
        const area = document.querySelector('.main-area');
        const table = area && [...area.querySelectorAll('table')].find((t) => t.getClientRects().length > 0);
        if (!table || table.getBoundingClientRect().top < window.innerHeight * 0.6) return false;
        area.scrollTo(0, table.getBoundingClientRect().top - area.getBoundingClientRect().top - 8);
        return true;
      });
      if (below) {
        await drawn(page);
        await shoot(page, `${name}${sizeName(size)}-table`);
        await page.locator('.main-area').first().evaluate((el) => el.scrollTo(0, 0));
      }
    }
  }
  await page.setViewportSize(SIZES[0]);
  await drawn(page);
}

/** Checks the screen, then each tab of it in turn. */
async function settled(page) {
  await page
    .waitForFunction(() => !/Loading…/.test(document.querySelector('.main-area')?.innerText ?? '') && !/Loading…/.test(document.querySelector('[role="dialog"]')?.textContent ?? ''), null, { timeout: 10_000 })
    .catch(() => {});
}

const started = Date.now();
const trace = (what) => process.env.MORVANE_E2E_TRACE && console.log(`    sweep ${((Date.now() - started) / 1000).toFixed(1)} s: ${what}`);

async function sweep(page, faults, name, options) {
  trace(name);
  await settled(page);
  await check(page, faults, name, options);
}

async function sweepTabs(page, faults, name) {
  const tabs = page.locator('.main-area [role="tablist"]').first().getByRole('tab');
  const count = await tabs.count();
  if (count === 0) return sweep(page, faults, name);
  for (let i = 0; i < count; i++) {
    const tab = tabs.nth(i);
    const label = (await tab.getAttribute('aria-label')) || (await tab.innerText()).split('\n')[0];
    await tab.click();
    await sweep(page, faults, `${name} › ${label.trim()}`, { wide: i === 0 });
  }
}

/** Waits until a long list (drawn in part) counts at least this many rows or items. */
async function listHolds(page, selector, attribute, count) {
  await page.waitForFunction(([selector, attribute, count]) => Number(document.querySelector(selector)?.getAttribute(attribute)) >= count, [selector, attribute, count]);
}

/**
 * Scrolls the page down from its top until `target` is drawn, as a person
 * would: a long list draws only the rows near the screen, and servers an
 * earlier case left come before the seeded ones.
 */
async function scrolledTo(page, target) {
  const area = page.locator('.main-area').first();
  await area.evaluate((el) => el.scrollTo(0, 0));
  for (let step = 0; step < 200 && !(await target.count()); step++) {
    const moved = await area.evaluate((el) => {
      const before = el.scrollTop;
      el.scrollBy(0, Math.max(100, el.clientHeight / 2));
      return el.scrollTop !== before;
    });
    // A frame for the list to draw what came into view.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    if (!moved && !(await target.count())) break;
  }
  await target.first().scrollIntoViewIfNeeded();
}

async function openMenu(page, label) {
  await page.getByRole('complementary', { name: 'Main menu' }).getByRole('button', { name: new RegExp(`^${label.replace(/[&]/g, '\\$&')}`) }).click();
  await page.locator('.main-area h1', { hasText: label }).first().waitFor();
}

async function openAccountSection(page, label) {
  await page.getByRole('group', { name: 'Account sections' }).getByRole('button', { name: label }).click();
  await page.locator('.main-area h1', { hasText: label }).first().waitFor();
}

/** Opens a dialog by its button, checks it, and closes it again. */
async function sweepDialog(page, faults, name, open, dialogName) {
  await open();
  const dialog = page.getByRole('dialog', { name: dialogName }).first();
  await dialog.waitFor();
  trace(`${name} dialog`);
  await settled(page);
  await check(page, faults, `${name} dialog`, { wide: false });
  await page.keyboard.press('Escape');
  if (await dialog.isVisible()) await dialog.getByRole('button', { name: /^(Close|Cancel)$/ }).first().click();
  await dialog.waitFor({ state: 'detached' });
}

function cloudflareSeed() {
  const zones = Array.from({ length: 50 }, (_, i) => ({ id: `z${i}`, name: `${pad(i)}-${LONG}.example`, status: i % 7 ? 'active' : 'pending', plan: { name: 'Free Website' } }));
  const records = Array.from({ length: 50 }, (_, i) => ({
    id: `r${i}`,
    type: i % 5 ? 'A' : 'TXT',
    name: `${pad(i)}-${LONG}.${zones[0].name}`,
    content: i % 5 ? `192.0.2.${i + 1}` : `v=spf1 include:_spf.${LONG}.example include:_spf.mail-relay-provider.example ~all`,
    ttl: 1,
    proxied: i % 2 === 0,
  }));
  const expires = new Date(Date.now() + 5 * 86_400_000).toISOString();
  return {
    zones,
    records: { z0: records },
    rulesets: { z0: [{ id: 'rs1', name: `Managed ruleset ${LONG}`, phase: 'http_request_firewall_managed', kind: 'managed', last_updated: '2024-05-01T00:00:00Z', rules: [{}] }] },
    cert_packs: { z0: [{ id: 'p1', type: 'universal', hosts: [zones[0].name, `*.${zones[0].name}`], status: 'active', certificates: [{ id: 'c1', issuer: 'LetsEncrypt', expires_on: expires }] }] },
  };
}

/**
 * 60 servers, 50 credentials, 50 schedules (with runs and weekly cadences) and
 * 50 members; the first server and credential reach the test sshd, so its
 * load tests run.
 */
async function seedCore(server, sshd) {
  const ok = (answer, what) => {
    assert.ok(answer.ok, `${what}: ${JSON.stringify(answer.value)}`);
    return answer.value;
  };
  const auths = [];
  for (let i = 0; i < 50; i++) {
    const login = i === 0 ? { hint: sshd.user, secret: sshd.password } : { hint: `deploy-${LONG}`, secret: `pw-${i}` };
    auths.push(ok(await core(server, 'add_auth', { input: { name: `${pad(i)} ${LONG} key`, kind: 'password', ...login } }), 'add_auth'));
  }
  trace('auths added');
  const servers = [];
  for (let i = 0; i < 60; i++) {
    const input = {
      name: `${pad(i)}-${LONG}`,
      host: `${pad(i)}.${LONG}.internal.example`,
      tags: ['production', `rack-${LONG}`, `team-${i % 4}`],
      group: `group-${i % 3}-${LONG}`,
      os: i % 5 ? 'linux' : 'windows',
      source: 'manual',
      isSandbox: false,
      // Port 9 on loopback refuses at once, so runs fail quickly and leave a last run.
      // The first has every way in, so its row holds the most buttons.
      access: [{ protocol: 'ssh', port: i === 0 ? sshd.port : 9, authId: auths[i % auths.length].id }, ...(i === 0 ? [{ protocol: 'rdp', port: 3389, authId: null }, { protocol: 'vnc', port: 5900, authId: null }] : [])],
      metricSource: 'none',
      pollIntervalSec: 15,
    };
    servers.push(ok(await core(server, 'add_server', { input: { ...input, host: i > 0 && i < 50 ? input.host : '127.0.0.1' } }), 'add_server'));
  }
  trace('servers added');
  const local = servers.slice(50).map((s) => s.id);
  for (let i = 0; i < 50; i++) {
    const cadence = i % 3 === 0 ? { kind: 'weekly', time: '03:00', weekday: 3 } : i % 3 === 1 ? { kind: 'daily', time: '23:45' } : { kind: 'interval', everyMin: 1440 };
    const serverIds = i < 5 ? [local[i]] : servers.slice(0, 1 + (i % 12)).map((s) => s.id);
    const s = ok(await core(server, 'add_schedule', { input: { name: `${pad(i)} nightly ${LONG}`, kind: 'server-command', enabled: i % 4 !== 0, serverIds, script: 'uptime', cadence } }), 'add_schedule');
    if (i < 5) await core(server, 'run_schedule_now', { id: s.id });
  }
  trace('schedules added');
  return { auths, servers };
}

/**
 * 50 members written into the store while the core is stopped: each account
 * added through the core costs a deliberately slow password hash, and these
 * members are only looked at, never signed in.
 */
function seedMembers(dataDir) {
  const file = join(dataDir, 'quorvel-store.json');
  const store = JSON.parse(readFileSync(file, 'utf8'));
  const at = new Date().toISOString();
  for (let i = 0; i < 50; i++)
    store.users.push({ id: `user-${randomUUID()}`, username: `member${pad(i)}-${LONG.slice(0, 24)}`, role: 'member', addedAt: at, displayName: `Member ${pad(i)} ${LONG}`, email: `member${pad(i)}@${LONG}.example` });
  writeFileSync(file, JSON.stringify(store, null, 2));
}

export const sweepCases = [
  {
    name: 'every page, tab and main dialog fits 1320 × 860, 1024 × 700 and 1920 × 1080 with 60 servers, 50 records per table and long names',
    timeoutMs: 420_000,
    async run({ page, problems, server }) {
      const cf = await startCloudflareFake();
      const sshd = await startSshPeer();
      try {
        await cf.control('setup', cloudflareSeed());
        if (!(await signInAsAdmin(page, server))) throw new Error('the core cannot sign anybody in yet');
        ok(await core(server, 'add_auth', { input: { name: 'Cloudflare', kind: 'cf-token', hint: 'sweep', secret: 'cf-test-token' } }));
        trace('seeding');
        const { servers } = await seedCore(server, sshd);
        await core(server, 'logout');
        // Nothing may ask the core anything while it is down.
        await page.goto('about:blank');
        await server.restart(seedMembers, cf.env);
        trace('seeded');
        if (!(await signInAsAdmin(page, server))) throw new Error('the core cannot sign the administrator in again');
        await page.setViewportSize({ width: 1320, height: 860 });
        const faults = [];

        await openMenu(page, 'Servers');
        await listHolds(page, '.server-card-list [role="listitem"]', 'aria-setsize', 60);
        await sweep(page, faults, 'servers');
        const head = page.locator('.page-head').first();
        await head.getByRole('button', { name: 'List', exact: true }).click();
        await listHolds(page, 'table.server-table', 'aria-rowcount', 61);
        await sweep(page, faults, 'servers-list');
        await head.getByRole('button', { name: 'Cards', exact: true }).click();
        await sweepDialog(page, faults, 'add-server', () => head.getByRole('button', { name: 'Add server' }).click(), 'Add server');
        await scrolledTo(page, page.getByRole('article', { name: servers[0].name, exact: true }));
        await page.getByRole('article', { name: servers[0].name, exact: true }).click();
        await page.locator('.server-view').waitFor();
        // A CPU load test leaves the longest result the Tests tab shows (a 64-character hash).
        await page.getByRole('tab', { name: 'Tests' }).click();
        await page.locator('tr[data-test-row="cpu"]').getByRole('button', { name: 'Run' }).click();
        const confirmRun = page.getByRole('dialog', { name: 'Run test' });
        await confirmRun.waitFor();
        await check(page, faults, 'run-test dialog', { wide: false });
        await confirmRun.getByRole('button', { name: 'Run CPU load' }).click();
        await page.locator('tr[data-test-row="cpu"] .tests-outcome', { hasText: /hashed 512 MiB|failed|error/i }).waitFor({ timeout: 60_000 });
        assert.match(await page.locator('tr[data-test-row="cpu"] .tests-outcome').innerText(), /[0-9a-f]{64}/);
        await page.getByRole('tab', { name: 'Terminal' }).click();
        await sweepTabs(page, faults, 'server-view');

        await openMenu(page, 'Authentications');
        await page.getByText(`00 ${LONG} key`).first().waitFor();
        await listHolds(page, 'table.auth-table', 'aria-rowcount', 51);
        await sweep(page, faults, 'authentications');
        await sweepDialog(page, faults, 'add-authentication', () => page.locator('.page-head').getByRole('button', { name: 'Add authentication' }).click(), 'Add authentication');

        await openMenu(page, 'Cloudflare');
        await page.locator('.cf-card').nth(49).waitFor();
        await sweepTabs(page, faults, 'cloudflare');
        await page.getByRole('tab').first().click();
        await page.locator('.cf-card').first().click();
        await page.getByRole('heading', { name: 'DNS records' }).waitFor();
        await page.getByRole('gridcell', { name: `00-${LONG}.${cloudflareSeed().zones[0].name}`, exact: true }).waitFor();
        await listHolds(page, 'table.cf-table', 'aria-rowcount', 51);
        await sweep(page, faults, 'cloudflare-zone');
        await sweepDialog(page, faults, 'add-record', () => page.getByRole('button', { name: 'Add record' }).click(), 'Add DNS record');

        await openMenu(page, 'Integrations');
        await sweep(page, faults, 'integrations');
        // Connected by an earlier case or not, the card opens the same dialog.
        const mail = page.getByRole('region', { name: 'Mail (SMTP)' }).getByRole('button', { name: /^(Connect|Reconfigure)$/ });
        await sweepDialog(page, faults, 'connect-mail', () => mail.first().click(), /Mail \(SMTP\)/);

        await openMenu(page, 'Scheduler');
        await listHolds(page, 'table.schedule-table', 'aria-rowcount', 51);
        await sweep(page, faults, 'scheduler');
        await sweepDialog(page, faults, 'new-schedule', () => page.locator('.page-head').getByRole('button', { name: 'New schedule' }).click(), 'New schedule');
        const ran = page.getByRole('row', { name: new RegExp(`^00 nightly`) });
        await sweepDialog(page, faults, 'schedule-history', () => ran.getByRole('button', { name: 'History' }).click(), /^Run history/);

        await openMenu(page, 'Logs');
        await sweepTabs(page, faults, 'logs');

        await openMenu(page, 'SSH Server & Teams');
        await sweepTabs(page, faults, 'team');

        await openMenu(page, 'Backup & Transfer');
        await sweepTabs(page, faults, 'backup');

        // The menu offers File Tirrel only while the core reports the native
        // file manager as supported; this core says it is not.
        const fileTirrel = page
          .getByRole('complementary', { name: 'Main menu' })
          .getByRole('button', { name: /^File Tirrel/ });
        if (await fileTirrel.count()) {
          await openMenu(page, 'File Tirrel');
          await sweep(page, faults, 'file-tirrel');
        }

        for (const section of ['Support', 'Organization', 'Settings']) {
          await openAccountSection(page, section);
          await sweepTabs(page, faults, section.toLowerCase());
        }
        await page.getByRole('button', { name: 'Account' }).click();
        await page.getByRole('menuitem', { name: 'Profile' }).click();
        await page.locator('.main-area h1', { hasText: 'Profile' }).first().waitFor();
        await sweep(page, faults, 'profile');
        await sweepDialog(page, faults, 'about', () => page.getByRole('button', { name: 'About Morvane' }).click(), 'About');

        // The whole list for whoever reads the screenshots; the failure shows its start.
        if (process.env.MORVANE_E2E_SHOTS) writeFileSync(join(process.env.MORVANE_E2E_SHOTS, 'sweep-faults.txt'), faults.join('\n') + '\n');
        assert.deepEqual(faults, []);
        assert.deepEqual(problems, []);
      } finally {
        await core(server, 'logout');
        await server.restart();
        cf.stop();
        sshd.stop();
      }
    },
  },
];

function ok(answer) {
  assert.ok(answer.ok, JSON.stringify(answer.value));
  return answer.value;
}
