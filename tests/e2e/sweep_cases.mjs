// Every page, each of its tabs and the main dialogs at 1320 × 860 against the
// real core, filled the way a busy team fills it: 60 servers, 50 records in
// each table, long names everywhere. Nothing may scroll sideways, no button of
// a page head, dialog or table row may sit outside the window or be cut off,
// no text may need a glyph a font can lack, and nothing may throw.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { core, signInAsAdmin } from './helpers.mjs';
import { startCloudflareFake } from './service.mjs';

const LONG = 'production-eu-west-primary-database-replica-with-a-rather-long-name';
const pad = (n) => String(n).padStart(2, '0');

async function shoot(page, name) {
  const shots = process.env.MORVANE_E2E_SHOTS;
  if (shots) await page.screenshot({ path: join(shots, `sweep-${name.toLowerCase().replace(/[^a-z0-9]+/g, '-')}.png`) });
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
    // A cell of a fixed table whose content spills draws it over its neighbour.
    for (const td of document.querySelectorAll('tbody td')) {
      if (shown(td) && getComputedStyle(td).overflowX === 'visible' && td.scrollWidth > td.clientWidth + 1) faults.push(`a “${td.closest('table').className}” cell spills into its neighbour: ${JSON.stringify(what(td))}`);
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
        if (getComputedStyle(a).overflowX === 'visible') continue;
        const ar = a.getBoundingClientRect();
        const left = ar.left + a.clientLeft;
        if (r.right > left + a.clientWidth + 1 || r.left < left - 1) {
          faults.push(`button “${what(b)}” is cut off by “${a.className || a.tagName}”`);
          break;
        }
      }
    }
    // Emoji, private-use characters and the rarer symbol blocks render as empty boxes without a matching font.
    const rare = /[\p{Extended_Pictographic}\p{Co}\u2460-\u24FF\u25A0-\u25FF\u2700-\u27BF\uFE0F]/u;
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (rare.test(n.nodeValue.replace(/[\u00A9\u00AE\u2122]/g, ''))) faults.push(`text needs a glyph a font may lack: ${JSON.stringify(n.nodeValue.trim().slice(0, 60))}`);
    }
    if (area) area.scrollTop = top;
    return faults.map((f) => `${where}: ${f}`);
  }, where);
}

/** Checks the screen, then each tab of it in turn. */
async function settled(page) {
  await page
    .waitForFunction(() => !/Loading…/.test(document.querySelector('.main-area')?.innerText ?? '') && !/Loading…/.test(document.querySelector('[role="dialog"]')?.textContent ?? ''), null, { timeout: 10_000 })
    .catch(() => {});
}

const started = Date.now();
const trace = (what) => process.env.MORVANE_E2E_TRACE && console.log(`    sweep ${((Date.now() - started) / 1000).toFixed(1)} s: ${what}`);

async function sweep(page, faults, name) {
  trace(name);
  await settled(page);
  faults.push(...(await layoutFaults(page, name)));
  await page.locator('.main-area').first().evaluate((el) => el.scrollTo(0, 0));
  await shoot(page, name);
}

async function sweepTabs(page, faults, name) {
  const tabs = page.locator('.main-area [role="tablist"]').first().getByRole('tab');
  const count = await tabs.count();
  if (count === 0) return sweep(page, faults, name);
  for (let i = 0; i < count; i++) {
    const tab = tabs.nth(i);
    const label = (await tab.getAttribute('aria-label')) || (await tab.innerText()).split('\n')[0];
    await tab.click();
    await sweep(page, faults, `${name} › ${label.trim()}`);
  }
}

/** Waits until a long list (drawn in part) counts at least this many rows or items. */
async function listHolds(page, selector, attribute, count) {
  await page.waitForFunction(([selector, attribute, count]) => Number(document.querySelector(selector)?.getAttribute(attribute)) >= count, [selector, attribute, count]);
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
  faults.push(...(await layoutFaults(page, `${name} dialog`)));
  await shoot(page, `${name}-dialog`);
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

/** 60 servers, 50 credentials, 50 schedules (with runs and weekly cadences) and 50 members. */
async function seedCore(server) {
  const ok = (answer, what) => {
    assert.ok(answer.ok, `${what}: ${JSON.stringify(answer.value)}`);
    return answer.value;
  };
  const auths = [];
  for (let i = 0; i < 50; i++) auths.push(ok(await core(server, 'add_auth', { input: { name: `${pad(i)} ${LONG} key`, kind: 'password', hint: `deploy-${LONG}`, secret: `pw-${i}` } }), 'add_auth'));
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
      access: [{ protocol: 'ssh', port: 9, authId: auths[i % auths.length].id }, ...(i === 0 ? [{ protocol: 'rdp', port: 3389, authId: null }, { protocol: 'vnc', port: 5900, authId: null }] : [])],
      metricSource: 'none',
      pollIntervalSec: 15,
    };
    servers.push(ok(await core(server, 'add_server', { input: { ...input, host: i < 50 ? input.host : '127.0.0.1' } }), 'add_server'));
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
    name: 'every page, tab and main dialog fits 1320 × 860 with 60 servers, 50 records per table and long names',
    timeoutMs: 180_000,
    async run({ page, problems, server }) {
      const cf = await startCloudflareFake();
      try {
        await cf.control('setup', cloudflareSeed());
        if (!(await signInAsAdmin(page, server))) throw new Error('the core cannot sign anybody in yet');
        ok(await core(server, 'add_auth', { input: { name: 'Cloudflare', kind: 'cf-token', hint: 'sweep', secret: 'cf-test-token' } }));
        trace('seeding');
        const { servers } = await seedCore(server);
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
        await page.getByRole('button', { name: servers[0].name, exact: true }).click();
        await page.locator('.server-view').waitFor();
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
        await page.getByRole('cell', { name: `00-${LONG}.${cloudflareSeed().zones[0].name}`, exact: true }).waitFor();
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

        assert.deepEqual(faults, []);
        assert.deepEqual(problems, []);
      } finally {
        await core(server, 'logout');
        await server.restart();
        cf.stop();
      }
    },
  },
];

function ok(answer) {
  assert.ok(answer.ok, JSON.stringify(answer.value));
  return answer.value;
}
