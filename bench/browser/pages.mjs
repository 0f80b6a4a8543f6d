#!/usr/bin/env node
// The pages at a fleet's size against the same pages at a small team's, in one
// run of Debian's Chromium against the real core:
//
//   node bench/browser/pages.mjs [path/to/morvane]
//
// L = 5,000 servers, 300 credentials, 200 schedules with 200 runs each, a
// 2,000-record Cloudflare zone and 1M events in 12 monthly files; S = 100
// servers, 10 credentials, 5 schedules, a 20-record zone and 10k events. The
// servers point at a closed loopback port, so their metrics polls fail fast.
//
// "Drawn" is a DOM condition checked each frame after the DOM changed (the
// first rows in view and, where the page has one, the count text showing),
// timed from the input's own time stamp. Each figure is capped, so a page
// that never gets there prints "> cap" instead of holding the run.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { core } from '../../tests/e2e/helpers.mjs';
import { startCloudflareFake } from '../../tests/e2e/service.mjs';
import { heapAfterGc, metrics, missingPieces, openBrowser, repo, startCore, startKeyring, withTimeout } from './pages_harness.mjs';
import { installProbe } from './pages_probe.mjs';
import { EVENT_TITLE, ZONE, addAuths, authName, cloudflareSeed, recordName, scheduleName, seedStore, serverName } from './pages_seed.mjs';

const SIZES = {
  S: { servers: 100, auths: 10, schedules: 5, runs: 200, records: 20, events: 10_000 },
  L: { servers: 5000, auths: 300, schedules: 200, runs: 200, records: 2000, events: 1_000_000 },
};
// What one figure may take before it counts as "more than this".
const CAP_MS = { draw: 60_000, input: 30_000, list: 45_000, click: 10_000 };
const IDLE_MS = 10_000;
const ADMIN = { username: 'admin', password: 'bench-password-1' };

const log = (...a) => process.env.MORVANE_BENCH_TRACE && console.error(`  [${new Date().toISOString().slice(11, 19)}]`, ...a);

async function ok(answer, what) {
  const a = await answer;
  if (!a.ok) throw new Error(`${what}: ${JSON.stringify(a.value)}`);
  return a.value;
}

/** A fresh tab with the probe, the previous one closed first. */
async function freshTab(browser) {
  if (browser.page) await withTimeout(browser.page.close(), 30_000, 'closing a tab').catch(() => {});
  browser.page = await browser.context.newPage();
  browser.cdp = await browser.context.newCDPSession(browser.page);
  await browser.cdp.send('Performance.enable', { timeDomain: 'timeTicks' });
  return browser.page;
}

const menuButton = (page, label) => page.getByRole('complementary', { name: 'Main menu' }).getByRole('button', { name: new RegExp(`^${label}`) });

/**
 * Opens the interface on a light page. The interface always lands on the
 * Servers page; its `list_servers` answers are held until the Integrations
 * page is up, so the landing costs nothing at any fleet size.
 */
async function land(browser, server) {
  const page = await freshTab(browser);
  const held = [];
  let holding = true;
  const pattern = '**/ipc/list_servers';
  await page.route(pattern, (route) => (holding ? held.push(route) : route.continue()));
  await page.goto(server.url);
  await menuButton(page, 'Integrations').click({ timeout: CAP_MS.draw });
  await page.locator('h1', { hasText: 'Integrations' }).first().waitFor({ timeout: CAP_MS.draw });
  holding = false;
  for (const r of held) await r.continue().catch(() => {});
  await page.unroute(pattern);
  await settle(page);
  return page;
}

/** Lets the answers of the landing arrive and the page go quiet. */
async function settle(page) {
  await page.waitForTimeout(1500);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
}

/** What the page showed, for whoever reads why a figure is missing (MORVANE_BENCH_SHOTS=<folder>). */
async function shot(page, what) {
  const folder = process.env.MORVANE_BENCH_SHOTS;
  if (folder) await withTimeout(page.screenshot({ path: join(folder, `pages-${what}-${Date.now()}.png`) }), 20_000, 'a screenshot').catch(() => {});
}

/** Times `act` from its input to the first frame in which `spec` holds; a number of ms, or { over: cap }. */
async function timed(page, spec, act, cap) {
  await page.evaluate(([s, c]) => window.__bench.arm(s, c), [{ root: 'body', ...spec }, cap]);
  try {
    await withTimeout(act(), cap, 'the input');
    const handle = await page.waitForFunction(() => window.__bench.result, null, { timeout: cap + 5000, polling: 100 });
    const r = await handle.jsonValue();
    if (!r.timeout) return r.ms;
  } catch {
    // Counted as over the cap below.
  }
  await shot(page, 'over-cap');
  return { over: cap };
}

async function servers(browser, server, size) {
  const out = {};
  const n = size.servers;
  const page = await land(browser, server);
  const count = { contains: 'saved server', re: '([\\d,.\\s\\u202f\\u00a0]+)saved server', min: n };
  out.nav = await timed(page, { visible: [serverName(0)], count }, () => menuButton(page, 'Servers').click(), CAP_MS.draw);
  log('servers drawn', out.nav);
  if (out.nav.over) return out;

  // Idle with polling on: the main thread's task time over 10 s, four clicks on the search box in it.
  await page.waitForTimeout(2000);
  const search = page.getByRole('searchbox', { name: 'Search servers' });
  const box = await withTimeout(search.boundingBox(), CAP_MS.click, 'finding the search box').catch(() => null);
  const before = await metrics(browser.cdp);
  const longBefore = await page.evaluate(() => window.__bench.longtasks.length);
  for (let k = 0; k < 4; k++) {
    await page.waitForTimeout(IDLE_MS / 4 - 100);
    if (!box) continue;
    await page.evaluate(() => window.__bench.clickWatch());
    await withTimeout(page.mouse.click(box.x + box.width / 2, box.y + box.height / 2), CAP_MS.click, 'a click').catch(() => {});
  }
  const after = await metrics(browser.cdp);
  const wall = after.Timestamp - before.Timestamp;
  out.busy = (after.TaskDuration - before.TaskDuration) / wall;
  const probe = await withTimeout(
    page.evaluate((from) => ({ clicks: window.__bench.clickTimes(), long: window.__bench.longtasks.slice(from).reduce((s, t) => s + t[1], 0) }), longBefore),
    CAP_MS.click,
    'reading the clicks',
  ).catch(() => ({ clicks: [], long: NaN }));
  out.longtasks = probe.long;
  out.click = probe.clicks.length === 4 ? Math.max(...probe.clicks) : { over: CAP_MS.click };
  log('idle', out.busy, out.click);

  out.heap = await withTimeout(heapAfterGc(browser.cdp), CAP_MS.draw, 'a heap collection').catch(() => NaN);
  const answer = await fetch(`${server.origin}/ipc/list_servers`, { method: 'POST', headers: { Authorization: `Bearer ${server.token}`, 'Content-Type': 'application/json' }, body: '{}' });
  out.answerBytes = (await answer.arrayBuffer()).byteLength;
  log('heap', out.heap, out.answerBytes);

  // One keystroke: "q" leaves every tenth server, the first of them at the top.
  if (box) await withTimeout(page.mouse.click(box.x + box.width / 2, box.y + box.height / 2), CAP_MS.click, 'a click').catch(() => {});
  out.filter = await timed(page, { visible: [serverName(3)], hidden: [serverName(0)] }, () => page.keyboard.press('q'), CAP_MS.input);
  log('filter', out.filter);
  if (out.filter.over) return out;
  const cleared = await timed(page, { visible: [serverName(0)] }, () => page.keyboard.press('Backspace'), CAP_MS.input);
  log('cleared', cleared);
  if (cleared.over) return out;

  const layout = page.getByRole('group', { name: 'Layout' });
  out.list = await timed(page, { visible: [serverName(0)], row: true }, () => layout.getByRole('button', { name: 'List', exact: true }).click(), CAP_MS.list);
  log('list', out.list);
  return out;
}

async function authentications(browser, server) {
  const page = await land(browser, server);
  return { nav: await timed(page, { visible: [authName(0)] }, () => menuButton(page, 'Authentications').click(), CAP_MS.draw) };
}

async function scheduler(browser, server) {
  const page = await land(browser, server);
  const out = { nav: await timed(page, { visible: [scheduleName(0)], row: true }, () => menuButton(page, 'Scheduler').click(), CAP_MS.draw) };
  if (out.nav.over) return out;
  const first = await ok(core(server, 'list_schedules'), 'list_schedules');
  out.kept = (await ok(core(server, 'list_schedule_runs', { scheduleId: first[0].id }), 'list_schedule_runs')).length;
  await settle(page);
  const history = page.getByRole('row', { name: new RegExp(`^${scheduleName(0)}\\b`) }).getByRole('button', { name: 'History' });
  out.history = await timed(page, { root: '[role="dialog"]', visible: ['0/1 servers succeeded'], row: true }, () => history.click(), CAP_MS.draw);
  return out;
}

async function zone(browser, server) {
  const page = await land(browser, server);
  await menuButton(page, 'Cloudflare').click();
  const card = page.getByText(ZONE.name, { exact: true }).first();
  await card.waitFor({ timeout: CAP_MS.draw });
  await settle(page);
  return { open: await timed(page, { visible: [recordName(0)], row: true }, () => card.click(), CAP_MS.draw) };
}

async function logs(browser, server, size) {
  const page = await land(browser, server);
  const count = { contains: ' events', re: 'of ([\\d,.\\s\\u202f\\u00a0]+) events', min: size.events };
  return { nav: await timed(page, { visible: [{ prefix: EVENT_TITLE }], row: true, count }, () => menuButton(page, 'Logs').click(), CAP_MS.draw) };
}

/** Seeds one installation of `size`, then measures each page in a fresh tab; the Servers page last, as it may not come back. */
async function runSize(binary, root, name, size, cf) {
  const dir = join(root, name);
  const keyring = startKeyring(join(dir, 'keyring'));
  let server = null;
  let browser = null;
  try {
    server = await startCore(binary, dir, keyring.env);
    const began = Date.now();
    await ok(core(server, 'register', { input: { ...ADMIN, displayName: 'Bench Admin', org: { name: 'Bench Ops' } } }), 'register');
    const auths = await addAuths(server, size.auths);
    await ok(core(server, 'add_auth', { input: { name: 'Cloudflare', kind: 'cf-token', hint: 'bench', secret: 'cf-test-token' } }), 'add_auth');
    await cf.control('setup', cloudflareSeed(size.records));
    await core(server, 'logout');
    let seeded;
    await server.restart((dataDir) => (seeded = seedStore(dataDir, { ...size, auths })), cf.env);
    await ok(core(server, 'login', ADMIN), 'login');
    log(`${name} seeded in ${((Date.now() - began) / 1000).toFixed(1)} s`, seeded);

    browser = await openBrowser(join(dir, 'profile'));
    await browser.context.addInitScript(installProbe);
    await browser.page.close();
    browser.page = null;
    const out = {};
    out.auth = await authentications(browser, server);
    log(name, 'auth', out.auth);
    out.scheduler = await scheduler(browser, server);
    log(name, 'scheduler', out.scheduler);
    out.zone = await zone(browser, server);
    log(name, 'zone', out.zone);
    out.logs = await logs(browser, server, size);
    log(name, 'logs', out.logs);
    out.servers = await servers(browser, server, size);
    if (browser.errors.length) out.errors = browser.errors.slice(0, 3);
    return out;
  } finally {
    if (browser) await withTimeout(browser.context.close(), 30_000, 'closing the browser').catch(() => {});
    if (server) await server.stop();
    keyring.stop();
  }
}

// ---- the report --------------------------------------------------------------

const over = (v) => typeof v === 'object' && v !== null && 'over' in v;
const ms = (v) => (over(v) ? `> ${(v.over / 1000).toFixed(0)} s` : v === undefined || Number.isNaN(v) ? 'n/a' : v >= 1000 ? `${(v / 1000).toFixed(2)} s` : `${v.toFixed(0)} ms`);
const mb = (v) => (Number.isFinite(v) ? `${(v / 1048576).toFixed(1)} MB` : 'n/a');
const pct = (v) => (Number.isFinite(v) ? `${(v * 100).toFixed(1)} %` : 'n/a');
const num = (v) => (over(v) ? v.over : v);

function row(label, l, s, ratio, goal, met) {
  const verdict = met === null ? 'not measured' : met ? 'met' : 'MISSED';
  console.log(`${label.padEnd(46)} ${l.padStart(10)} ${s.padStart(10)} ${ratio.padStart(9)}  ${goal.padEnd(34)} ${verdict}`);
}

/** A figure at L against the same at S: the ratio and whether it is within `goal`×. */
function flat(label, l, s, goal = 1.5) {
  if (l === undefined || s === undefined || over(s)) return row(label, ms(l), ms(s), 'n/a', `L/S ≤ ${goal}×`, null);
  const ratio = num(l) / num(s);
  row(label, ms(l), ms(s), `${over(l) ? '> ' : ''}${ratio.toFixed(2)}×`, `L/S ≤ ${goal}×`, !over(l) && ratio <= goal);
}

function report(L, S) {
  const sizes = (z) => `${z.servers} servers, ${z.auths} credentials, ${z.schedules} schedules × ${z.runs} runs, ${z.records}-record zone, ${z.events} events`;
  console.log(`pages in Chromium 1320 × 860 against the core; L = ${sizes(SIZES.L)}; S = ${sizes(SIZES.S)}`);
  console.log(`${'figure'.padEnd(46)} ${'L'.padStart(10)} ${'S'.padStart(10)} ${'ratio'.padStart(9)}  ${'goal'.padEnd(34)}`);
  flat('Servers: navigation → drawn', L.servers.nav, S.servers.nav);
  flat('Servers: one filter keystroke', L.servers.filter, S.servers.filter);
  flat('Servers: Cards → List switch', L.servers.list, S.servers.list);
  const busyMet = Number.isFinite(L.servers.busy) ? L.servers.busy <= 0.1 : null;
  row('Servers: main thread busy in 10 s idle', pct(L.servers.busy), pct(S.servers.busy), Number.isFinite(L.servers.busy) ? `${(L.servers.busy / 0.1).toFixed(2)}×` : 'n/a', 'L ≤ 10 % (ratio: L / 10 %)', busyMet);
  row('  of it in long tasks', ms(L.servers.longtasks), ms(S.servers.longtasks), '', '', true);
  const click = L.servers.click;
  row('Servers: idle click, worst of 4', ms(click), ms(S.servers.click), click === undefined ? 'n/a' : `${over(click) ? '> ' : ''}${(num(click) / 100).toFixed(2)}×`, 'L ≤ 100 ms (ratio: L / 100 ms)', click === undefined ? null : !over(click) && click <= 100);
  const { heap, answerBytes } = L.servers;
  const heapS = S.servers.heap;
  const heapMet = Number.isFinite(heap) && Number.isFinite(heapS) ? heap <= 3 * answerBytes + heapS : null;
  row('Servers: JS heap after GC', mb(heap), mb(heapS), heapMet === null ? 'n/a' : `${((heap - heapS) / answerBytes).toFixed(2)}×`, `(L − S) ≤ 3 × list_servers (${mb(answerBytes)})`, heapMet);
  flat(`Authentications: navigation → drawn`, L.auth.nav, S.auth.nav);
  flat(`Scheduler: navigation → drawn`, L.scheduler.nav, S.scheduler.nav);
  flat(`Scheduler: run history (L ${L.scheduler.kept ?? '?'} runs, S ${S.scheduler.kept ?? '?'})`, L.scheduler.history, S.scheduler.history);
  flat('Cloudflare: zone opened → records drawn', L.zone.open, S.zone.open);
  flat('Logs: navigation → drawn', L.logs.nav, S.logs.nav);
  for (const [name, r] of [['L', L], ['S', S]]) if (r.errors) console.log(`note: page errors at ${name}: ${r.errors.join(' | ')}`);
  if ((L.scheduler.kept ?? SIZES.L.runs) < SIZES.L.runs) console.log(`note: the core kept ${L.scheduler.kept} of the ${SIZES.L.runs} runs seeded for one schedule at L`);
}

async function main() {
  const missing = missingPieces();
  if (missing) {
    console.log(`pages_browser_bench: skipped: ${missing}`);
    return 0;
  }
  const binary = resolve(process.argv[2] ?? join(repo, 'build/morvane'));
  const root = mkdtempSync(join(tmpdir(), 'morvane-pagebench-'));
  const cf = await startCloudflareFake();
  try {
    const S = await runSize(binary, root, 'S', SIZES.S, cf);
    const L = await runSize(binary, root, "L", SIZES.L, cf);
    report(L, S);
    return 0;
  } finally {
    cf.stop();
    rmSync(root, { recursive: true, force: true });
  }
}

main().then(
  (code) => process.exit(code),
  (err) => {
    console.log(`pages_browser_bench: failed: ${err?.stack ?? err}`);
    process.exit(1);
  },
);
