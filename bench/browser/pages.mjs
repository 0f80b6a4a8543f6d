#!/usr/bin/env node
// The pages at a fleet's size against the same pages at a small team's, in one
// run of Debian's Chromium against the real core:
//
//   node bench/browser/pages.mjs [path/to/morvane]
//
// L = 5,000 servers, 300 credentials, 200 schedules with 200 runs each, a
// 2,000-record Cloudflare zone and 1M events in 12 monthly files; S = 100
// servers, 10 credentials, 5 schedules, a 20-record zone and 10k events. The
// servers point at a closed loopback port, so their metrics polls fail fast,
// but for one in a hundred, at a port that takes the connection and never
// speaks: its poll waits until the core gives up, as a slow server's would.
//
// "Drawn" is a DOM condition checked each frame after the DOM changed (the
// first rows laid out and, where the page has one, the count text showing),
// timed from the input's own time stamp; a quick figure is the median of
// three, each navigation in a fresh tab. Each figure is capped, so a page
// that never gets there prints "> cap" instead of holding the run.
// MORVANE_WEB_DIST=web/dist serves that folder to the page in place of the
// binary's own interface. MORVANE_BENCH_TRACE=1 prints the steps, MORVANE_BENCH_SHOTS=<folder> saves
// what a page showed when a figure went over its cap, MORVANE_BENCH_PAGES=
// servers,auth,scheduler,zone,logs measures only those, MORVANE_BENCH_GALLERY=
// <folder> saves the Servers (cards, list), Authentications, Scheduler, Logs
// and Cloudflare zone pages at L in three window sizes, MORVANE_BENCH_PROFILE=1
// adds, after the Servers page's idle figures, a second idle spell traced and
// profiled and a heap snapshot by constructor (printed, not figures);
// MORVANE_BENCH_POLLS=off seeds servers without metrics, so nothing is polled
// (what the polls cost the other figures, not the goals' setting).
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { core } from '../../tests/e2e/helpers.mjs';
import { startCloudflareFake } from '../../tests/e2e/service.mjs';
import { chromiumSeconds, heapAfterGc, metrics, missingPieces, openBrowser, rendererMainSeconds, repo, serveDist, startCore, startKeyring, withTimeout } from './pages_harness.mjs';
import { installProbe } from './pages_probe.mjs';
import { heapLines, startCpuProfile, startTrace, traceLines } from './profile.mjs';
import { ZONE, addAuths, authName, cloudflareSeed, ok, recordName, scheduleName, seedStore, serverName } from './pages_seed.mjs';

const SIZES = {
  S: { servers: 100, auths: 10, schedules: 5, runs: 200, records: 20, events: 10_000 },
  L: { servers: 5000, auths: 300, schedules: 200, runs: 200, records: 2000, events: 1_000_000 },
};
// What one figure may take before it counts as "more than this".
const CAP_MS = { draw: 45_000, input: 15_000, list: 30_000, click: 5_000 };
const IDLE_MS = 10_000;
const ADMIN = { username: 'admin', password: 'bench-password-1' };

// MORVANE_BENCH_PAGES=servers,logs measures only those pages (while working on one).
const PAGES = process.env.MORVANE_BENCH_PAGES ? new Set(process.env.MORVANE_BENCH_PAGES.split(',')) : null;
const wanted = (name) => !PAGES || PAGES.has(name);
const log = (...a) => process.env.MORVANE_BENCH_TRACE && console.error(`  [${new Date().toISOString().slice(11, 19)}]`, ...a);

/** A fresh tab (the probe is the context's), the previous one closed first. */
async function freshTab(browser) {
  if (browser.page) await withTimeout(browser.page.close(), 30_000, 'closing a tab').catch(() => {});
  browser.page = await browser.context.newPage();
  browser.page.on('pageerror', (err) => browser.errors.push(err.message));
  trackCalls(browser.page);
  browser.cdp = await browser.context.newCDPSession(browser.page);
  await browser.cdp.send('Performance.enable', { timeDomain: 'timeTicks' });
  return browser.page;
}

const menuButton = (page, label) => page.getByRole('complementary', { name: 'Main menu' }).getByRole('button', { name: new RegExp(`^${label}`) });

/**
 * Brings the tab to a light page, the Integrations page, from which each
 * figure navigates. A new tab (the first, or after a figure went over its cap,
 * when the old one may still be busy) opens the interface, which always lands
 * on the Servers page: its `list_servers` answers are held until the
 * Integrations page is up, so the landing costs nothing at any fleet size.
 */
async function land(browser, server) {
  if (browser.page && !browser.page.stuck) {
    const page = browser.page;
    const back = await menuButton(page, 'Integrations')
      .click({ timeout: CAP_MS.input })
      .then(() => page.locator('h1', { hasText: 'Integrations' }).first().waitFor({ timeout: CAP_MS.input }))
      .then(() => true, () => false);
    if (back) {
      await settle(page);
      return page;
    }
  }
  const page = await freshTab(browser);
  const held = [];
  let holding = true;
  const pattern = '**/ipc/list_servers';
  try {
    await page.route(pattern, (route) => (holding ? held.push(route) : route.continue()));
    await page.goto(server.url, { waitUntil: 'domcontentloaded', timeout: CAP_MS.draw });
    await menuButton(page, 'Integrations').click({ timeout: CAP_MS.draw });
    await page.locator('h1', { hasText: 'Integrations' }).first().waitFor({ timeout: CAP_MS.draw });
    holding = false;
    for (const r of held) await r.continue().catch(() => {});
    await page.unroute(pattern);
  } catch (err) {
    page.stuck = true;
    throw err;
  }
  await settle(page);
  return page;
}

/** Counts the page's calls to the core in flight, for `settle`. */
function trackCalls(page) {
  const calls = { open: 0, last: Date.now() };
  // Single calls and batches alike.
  const ipc = (r) => new URL(r.url()).pathname.startsWith('/ipc');
  page.on('request', (r) => ipc(r) && (calls.open++, (calls.last = Date.now())));
  const done = (r) => ipc(r) && (calls.open--, (calls.last = Date.now()));
  page.on('requestfinished', done);
  page.on('requestfailed', done);
  page.calls = calls;
}

/**
 * Waits until no call to the core has been in flight for 300 ms and a frame
 * has passed; 3 s at most, as the menu's readouts poll the core on their own.
 */
async function settle(page) {
  const until = Date.now() + 3000;
  while (Date.now() < until && (page.calls.open > 0 || Date.now() - page.calls.last < 300)) await page.waitForTimeout(50);
  await ask(page, () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))), undefined, CAP_MS.input).catch(() => {});
}

const REPEAT_UNDER_MS = 2000;
const late = (v) => (over(v) ? Infinity : v);

/** `once()` three times while it stays quick, the median; a slow or missing first figure alone. */
async function median(once) {
  const first = await once().catch((err) => ({ failed: String(err?.message ?? err).split('\n')[0] }));
  if (first.failed) return first;
  if (over(first) || first > REPEAT_UNDER_MS) return first;
  const again = () => once().catch(() => ({ over: CAP_MS.draw }));
  const all = [first, await again(), await again()].sort((a, b) => late(a) - late(b));
  return all[1];
}

/** What the page showed, for whoever reads why a figure is missing (MORVANE_BENCH_SHOTS=<folder>). */
async function shot(page, what) {
  const folder = process.env.MORVANE_BENCH_SHOTS;
  if (folder) await withTimeout(page.screenshot({ path: join(folder, `pages-${what}-${Date.now()}.png`) }), 20_000, 'a screenshot').catch(() => {});
}

/** Times `act` from its input to the first frame in which `spec` holds; a number of ms, or { over: cap }. */
async function timed(page, spec, act, cap) {
  try {
    await ask(page, ([s, c]) => window.__bench.arm(s, c), [{ root: 'body', ...spec }, cap], cap);
    await withTimeout(act(), cap, 'the input');
    const handle = await page.waitForFunction(() => window.__bench.result, null, { timeout: cap + 5000, polling: 100 });
    const r = await handle.jsonValue();
    if (!r.timeout) return r.ms;
  } catch {
    // Counted as over the cap below.
  }
  await shot(page, 'over-cap');
  page.stuck = true;
  return { over: cap };
}

/** `page.evaluate` bounded in time: a page busy for minutes must not hold the run. */
const ask = (page, fn, arg, ms = CAP_MS.click) => withTimeout(page.evaluate(fn, arg), ms, 'a question to the page');

async function servers(browser, server, size) {
  const out = {};
  const count = { contains: 'saved server', re: '([\\d,.\\s\\u202f\\u00a0]+)saved server', min: size.servers };
  let page;
  out.nav = await median(async () => {
    page = await land(browser, server);
    return timed(page, { visible: [serverName(0)], count }, () => menuButton(page, 'Servers').click(), CAP_MS.draw);
  });
  log('servers drawn', out.nav);
  if (over(out.nav) || failed(out.nav)) return out;

  // Idle with polling on, in the Cards layout: the main thread's task time
  // (CDP) and processor time (/proc) over 10 s, four clicks on the search box.
  await page.waitForTimeout(2000);
  const box = await withTimeout(page.getByRole('searchbox', { name: 'Search servers' }).boundingBox(), CAP_MS.click, 'finding the search box').catch(() => null);
  const clickBox = () => withTimeout(page.mouse.click(box.x + box.width / 2, box.y + box.height / 2), CAP_MS.click, 'a click');
  const cdpBefore = await withTimeout(metrics(browser.cdp), CAP_MS.click, 'CDP metrics').catch(() => null);
  const cpuBefore = rendererMainSeconds(browser.profile);
  const splitBefore = chromiumSeconds(browser.profile);
  const longBefore = await ask(page, () => window.__bench.longtasks.length).catch(() => null);
  const began = Date.now();
  let answered = box !== null;
  for (let k = 0; k < 4; k++) {
    await page.waitForTimeout(Math.max(0, began + ((k + 1) * IDLE_MS) / 5 - Date.now()));
    if (!answered) continue;
    answered = await ask(page, () => window.__bench.clickWatch())
      .then(clickBox)
      .then(() => true, () => false);
  }
  await page.waitForTimeout(Math.max(0, began + IDLE_MS - Date.now()));
  out.cpu = (rendererMainSeconds(browser.profile) - cpuBefore) / ((Date.now() - began) / 1000);
  const splitAfter = chromiumSeconds(browser.profile);
  out.split = Object.fromEntries(Object.keys(splitAfter).map((k) => [k, splitAfter[k] - (splitBefore[k] ?? 0)]));
  const cdpAfter = cdpBefore && (await withTimeout(metrics(browser.cdp), CAP_MS.click, 'CDP metrics').catch(() => null));
  if (cdpAfter) out.busy = (cdpAfter.TaskDuration - cdpBefore.TaskDuration) / (cdpAfter.Timestamp - cdpBefore.Timestamp);
  const probe = await ask(page, (from) => ({ clicks: window.__bench.clickTimes(), long: from === null ? NaN : window.__bench.longtasks.slice(from).reduce((sum, t) => sum + t[1], 0) }), longBefore).catch(() => ({ clicks: [], long: NaN }));
  out.longtasks = probe.long;
  out.click = answered && probe.clicks.length === 4 ? Math.max(...probe.clicks) : { over: CAP_MS.click };
  if (over(out.click)) page.stuck = true;
  log('idle', out.busy, out.cpu, out.click);

  out.heap = await withTimeout(heapAfterGc(browser.cdp), CAP_MS.input, 'a heap collection').catch(() => ({ over: CAP_MS.input }));
  const answer = await fetch(`${server.origin}/ipc/list_servers`, { method: 'POST', headers: { Authorization: `Bearer ${server.token}`, 'Content-Type': 'application/json' }, body: '{}' });
  out.answerBytes = (await answer.arrayBuffer()).byteLength;
  log('heap', out.heap, out.answerBytes);
  if (process.env.MORVANE_BENCH_PROFILE) await profileIdle(browser, size);

  // One keystroke: "q" leaves every tenth server, the first of them at the top.
  if (!answered || !(await clickBox().then(() => true, () => false))) {
    out.note = `the page did not answer a click within ${CAP_MS.click / 1000} s, so the filter and the List switch were not tried`;
    return out;
  }
  let cleared = null;
  out.filter = await median(async () => {
    const typed = await timed(page, { visible: [serverName(3)], hidden: [serverName(0)] }, () => page.keyboard.press('q'), CAP_MS.input);
    cleared = await timed(page, { visible: [serverName(0)] }, () => page.keyboard.press('Backspace'), CAP_MS.input);
    return over(cleared) ? { over: CAP_MS.input } : typed;
  });
  log('filter', out.filter, 'cleared', cleared);
  if (process.env.MORVANE_BENCH_PROFILE && !over(cleared)) {
    await profileStep(browser, `${size.servers} servers: one filter keystroke`, async () => {
      await timed(page, { visible: [serverName(3)], hidden: [serverName(0)] }, () => page.keyboard.press('q'), CAP_MS.input);
      await timed(page, { visible: [serverName(0)] }, () => page.keyboard.press('Backspace'), CAP_MS.input);
    });
  }
  if (over(cleared)) {
    out.note = `clearing the filter took more than ${CAP_MS.input / 1000} s, so the List switch was not tried`;
    return out;
  }

  const layout = page.getByRole('group', { name: 'Layout' });
  out.list = await median(async () => {
    const switched = await timed(page, { visible: [serverName(0)], row: true }, () => layout.getByRole('button', { name: 'List', exact: true }).click(), CAP_MS.list);
    if (over(switched)) return switched;
    const back = await timed(page, { visible: [serverName(0)], notRow: true }, () => layout.getByRole('button', { name: 'Cards', exact: true }).click(), CAP_MS.list);
    return over(back) ? { over: CAP_MS.list } : switched;
  });
  log('list', out.list);
  return out;
}

/** Where an idle spell's main thread and the heap go, printed for the reader of the figures. */
async function profileIdle(browser, size) {
  const at = `${size.servers} servers`;
  try {
    const stopTrace = await startTrace(browser.cdp);
    const stopCpu = await startCpuProfile(browser.cdp);
    await browser.page.waitForTimeout(IDLE_MS);
    const cpu = await stopCpu();
    const trace = traceLines(await stopTrace());
    console.error(`profile at ${at}: ${IDLE_MS / 1000} s idle, main thread by self time\n${trace.join('\n')}`);
    console.error(`profile at ${at}: JS functions by self time\n${cpu.join('\n')}`);
    console.error(`profile at ${at}: heap by constructor\n${(await heapLines(browser.cdp)).join('\n')}`);
  } catch (err) {
    console.error(`profile at ${at} failed: ${err?.message ?? err}`);
  }
}

/** Where one step's main thread goes, printed for the reader of the figures. */
async function profileStep(browser, what, step) {
  try {
    const stopTrace = await startTrace(browser.cdp);
    const stopCpu = await startCpuProfile(browser.cdp);
    await step();
    const cpu = await stopCpu();
    const trace = traceLines(await stopTrace());
    console.error(`profile at ${what}, main thread by self time\n${trace.join('\n')}`);
    console.error(`profile at ${what}: JS functions by self time\n${cpu.join('\n')}`);
  } catch (err) {
    console.error(`profile at ${what} failed: ${err?.message ?? err}`);
  }
}

async function authentications(browser, server) {
  return {
    nav: await median(async () => {
      const page = await land(browser, server);
      return timed(page, { visible: [authName(0)] }, () => menuButton(page, 'Authentications').click(), CAP_MS.draw);
    }),
  };
}

async function scheduler(browser, server) {
  let page;
  const out = {
    nav: await median(async () => {
      page = await land(browser, server);
      return timed(page, { visible: [scheduleName(0)], row: true }, () => menuButton(page, 'Scheduler').click(), CAP_MS.draw);
    }),
  };
  if (over(out.nav) || failed(out.nav)) return out;
  const first = await ok(core(server, 'list_schedules'), 'list_schedules');
  out.kept = (await ok(core(server, 'list_schedule_runs', { scheduleId: first[0].id }), 'list_schedule_runs')).length;
  await settle(page);
  const history = page.getByRole('row', { name: new RegExp(`^${scheduleName(0)}\\b`) }).getByRole('button', { name: 'History' });
  out.history = await median(async () => {
    const opened = await timed(page, { root: '[role="dialog"]', visible: ['0/1 servers succeeded'], row: true }, () => history.click(), CAP_MS.draw);
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached', timeout: CAP_MS.input }).catch(() => {});
    await settle(page);
    return opened;
  });
  return out;
}

async function zone(browser, server) {
  return {
    open: await median(async () => {
      const page = await land(browser, server);
      await menuButton(page, 'Cloudflare').click();
      const card = page.getByText(ZONE.name, { exact: true }).first();
      await card.waitFor({ timeout: CAP_MS.draw });
      await settle(page);
      return timed(page, { visible: [recordName(0)], row: true }, () => card.click(), CAP_MS.draw);
    }),
  };
}

async function logs(browser, server, size) {
  const count = { contains: ' events', re: 'of ([\\d,.\\s\\u202f\\u00a0]+) events', min: size.events };
  return {
    nav: await median(async () => {
      const page = await land(browser, server);
      // The newest rows are the core's own (its start, the seeding's sign-ins), and only the rows in
      // view are drawn: a severity pill in a row and the count say the first page is on screen.
      return timed(page, { visible: ['info'], row: true, count }, () => menuButton(page, 'Logs').click(), CAP_MS.draw);
    }),
  };
}

/**
 * The Logs page again, straight from the Servers page once its polls are on
 * their way (a poll round, 3 s): what the polls the Servers page left behind
 * cost the next page's own reads.
 */
async function logsAfterServers(browser, server, size) {
  const count = { contains: ' events', re: 'of ([\\d,.\\s\\u202f\\u00a0]+) events', min: size.events };
  return median(async () => {
    const page = await land(browser, server);
    await menuButton(page, 'Servers').click({ timeout: CAP_MS.input });
    await page.getByText(serverName(0), { exact: true }).first().waitFor({ timeout: CAP_MS.draw });
    await page.waitForTimeout(3000);
    if (process.env.MORVANE_BENCH_TRACE) {
      // The same read from outside the browser, at the same moment: is it the browser's wait or the core's?
      const began = performance.now();
      const direct = core(server, 'list_log_events', { filter: { minSeverity: 'info', offset: 0, limit: 100 } }).then(() => log('list_log_events straight to the core, from the Servers page', Math.round(performance.now() - began), 'ms'));
      void direct;
    }
    const clickedAt = await ask(page, () => performance.now()).catch(() => 0);
    const ms = await timed(page, { visible: ['info'], row: true, count }, () => menuButton(page, 'Logs').click(), CAP_MS.draw);
    // Where the page's read waited: for a connection (queued), or for the core's answer.
    if (process.env.MORVANE_BENCH_TRACE) {
      const read = await ask(page, (from) => {
        return performance
          .getEntriesByType('resource')
          .filter((r) => r.startTime >= from && new URL(r.name).pathname.startsWith('/'))
          .map((e) => ({ what: new URL(e.name).pathname, at: Math.round(e.startTime - from), queued: Math.round(e.requestStart - e.startTime), answer: Math.round(e.responseStart - e.requestStart), whole: Math.round(e.duration) }));
      }, clickedAt).catch(() => null);
      log('requests after the click on Logs', JSON.stringify(read));
    }
    return ms;
  });
}

const GALLERY_SIZES = [
  { width: 1320, height: 860 },
  { width: 1024, height: 700 },
  { width: 1920, height: 1080 },
];

/** What the pages show at this size, at three window sizes, for whoever looks (MORVANE_BENCH_GALLERY=<folder>); not figures. */
async function gallery(browser, server, folder) {
  try {
    const page = await land(browser, server);
    const showing = async (label, text, file) => {
      await menuButton(page, label).click();
      await page.getByText(text, { exact: true }).first().waitFor({ timeout: CAP_MS.draw });
      await settle(page);
      await page.screenshot({ path: join(folder, file) });
    };
    for (const size of GALLERY_SIZES) {
      await page.setViewportSize(size);
      const at = `${size.width}x${size.height}`;
      const layout = page.getByRole('group', { name: 'Layout' });
      await showing('Servers', serverName(0), `servers-cards-${at}.png`);
      await layout.getByRole('button', { name: 'List', exact: true }).click();
      await page.locator('table.server-table').waitFor({ timeout: CAP_MS.list });
      await settle(page);
      await page.screenshot({ path: join(folder, `servers-list-${at}.png`) });
      await layout.getByRole('button', { name: 'Cards', exact: true }).click();
      await showing('Authentications', authName(0), `authentications-${at}.png`);
      await showing('Scheduler', scheduleName(0), `scheduler-${at}.png`);
      await menuButton(page, 'Logs').click();
      await page.getByText(/of [\d,.\s\u202f\u00a0]+ events/).first().waitFor({ timeout: CAP_MS.draw });
      await settle(page);
      await page.screenshot({ path: join(folder, `logs-${at}.png`) });
      await menuButton(page, 'Cloudflare').click();
      await page.getByText(ZONE.name, { exact: true }).first().click({ timeout: CAP_MS.draw });
      await page.getByText(recordName(0), { exact: true }).first().waitFor({ timeout: CAP_MS.draw });
      await settle(page);
      await page.screenshot({ path: join(folder, `cloudflare-zone-${at}.png`) });
      await page.getByRole('button', { name: '← Back' }).click();
    }
    await page.setViewportSize(GALLERY_SIZES[0]);
  } catch (err) {
    console.error(`the gallery stopped: ${err?.message ?? err}`);
  }
}

/** The core's own time for what the pages ask, straight from the command road. */
async function answerTimes(server) {
  const zones = await core(server, 'list_zones');
  const asks = [
    ['list_servers', {}],
    ['list_auths', {}],
    ['unreadable_secrets', {}],
    ['list_schedules', {}],
    ['list_records', { zoneId: zones.value?.find?.((z) => z.name === ZONE.name)?.id ?? ZONE.id }],
    ['list_log_events', { filter: { minSeverity: 'info', offset: 0, limit: 100 } }],
  ];
  const once = async (command, args) => {
    const began = performance.now();
    const answered = await withTimeout(core(server, command, args), CAP_MS.draw, command).then((a) => a.ok, () => null);
    return answered === null ? { over: CAP_MS.draw } : answered ? performance.now() - began : NaN;
  };
  const out = {};
  // The quickest of three while quick: one answer on a loaded machine says little.
  for (const [command, args] of asks) {
    const first = await once(command, args);
    out[command] = over(first) || !(first < REPEAT_UNDER_MS) ? first : Math.min(first, await once(command, args), await once(command, args));
  }
  return out;
}

/** A loopback port that takes connections and never says a word; its port is known once it listens. */
function startSilentPeer() {
  const held = new Set();
  const peer = createServer((socket) => {
    held.add(socket);
    socket.on('error', () => {});
    socket.on('close', () => held.delete(socket));
  });
  peer.listen(0, '127.0.0.1');
  return {
    port: () => peer.address().port,
    stop: () => {
      for (const s of held) s.destroy();
      peer.close();
    },
  };
}

/** Seeds one installation of `size`, then measures each page from the Integrations page of one tab (a new one after a tab stopped answering); the Servers page last. */
async function runSize(binary, root, name, size, cf) {
  const dir = join(root, name);
  const keyring = startKeyring(join(dir, 'keyring'));
  let server = null;
  let browser = null;
  let silent = null;
  try {
    silent = startSilentPeer();
    server = await startCore(binary, dir, keyring.env);
    const began = Date.now();
    await ok(core(server, 'register', { input: { ...ADMIN, displayName: 'Bench Admin', org: { name: 'Bench Ops' } } }), 'register');
    const auths = await addAuths(server, size.auths);
    await ok(core(server, 'add_auth', { input: { name: 'Cloudflare', kind: 'cf-token', hint: 'bench', secret: 'cf-test-token' } }), 'add_auth');
    await cf.control('setup', cloudflareSeed(size.records));
    await core(server, 'logout');
    let seeded;
    await server.restart((dataDir) => (seeded = seedStore(dataDir, { ...size, auths, silentPort: silent.port() })), cf.env);
    await ok(core(server, 'login', ADMIN), 'login');
    log(`${name} seeded in ${((Date.now() - began) / 1000).toFixed(1)} s`, seeded);

    // Before any page asks: afterwards the core may still be busy with what a page asked.
    const answers = await answerTimes(server);
    log(name, 'answers', answers);

    browser = await openBrowser(join(dir, 'profile'));
    if (process.env.MORVANE_WEB_DIST) await serveDist(browser.context, server.origin, process.env.MORVANE_WEB_DIST);
    await browser.context.addInitScript(installProbe);
    await browser.page.close();
    browser.page = null;
    const out = { answers, auth: {}, scheduler: {}, zone: {}, logs: {}, servers: {} };
    if (wanted('auth')) out.auth = await authentications(browser, server);
    log(name, 'auth', out.auth);
    if (wanted('scheduler')) out.scheduler = await scheduler(browser, server);
    log(name, 'scheduler', out.scheduler);
    if (wanted('zone')) out.zone = await zone(browser, server);
    log(name, 'zone', out.zone);
    if (wanted('logs')) out.logs = await logs(browser, server, size);
    log(name, 'logs', out.logs);
    // Last: a Servers page that stops answering must not cost the others their figures.
    if (wanted('servers')) out.servers = await servers(browser, server, size);
    if (wanted('logs') && wanted('servers')) out.logs.revisit = await logsAfterServers(browser, server, size);
    log(name, 'logs after servers', out.logs.revisit);
    if (process.env.MORVANE_BENCH_GALLERY && name === 'L') await gallery(browser, server, process.env.MORVANE_BENCH_GALLERY);
    if (browser.errors.length) out.errors = browser.errors.slice(0, 3);
    return out;
  } finally {
    if (browser) await withTimeout(browser.context.close(), 30_000, 'closing the browser').catch(() => {});
    if (server) await server.stop();
    silent?.stop();
    keyring.stop();
  }
}

// ---- the report --------------------------------------------------------------

const over = (v) => typeof v === 'object' && v !== null && 'over' in v;
const failed = (v) => typeof v === 'object' && v !== null && 'failed' in v;
const ms = (v) => (failed(v) ? 'failed' : over(v) ? `> ${(v.over / 1000).toFixed(0)} s` : v === undefined || Number.isNaN(v) ? 'n/a' : v >= 1000 ? `${(v / 1000).toFixed(2)} s` : `${v.toFixed(0)} ms`);
const mb = (v) => (Number.isFinite(v) ? `${(v / 1048576).toFixed(1)} MB` : 'n/a');
const pct = (v) => (Number.isFinite(v) ? `${(v * 100).toFixed(1)} %` : 'n/a');
const num = (v) => (over(v) ? v.over : v);

function row(label, l, s, ratio, goal, met) {
  const verdict = met === null ? (goal ? 'not measured' : '') : met ? 'met' : 'MISSED';
  console.log(`${label.padEnd(46)} ${l.padStart(10)} ${s.padStart(10)} ${ratio.padStart(9)}  ${goal.padEnd(34)} ${verdict}`);
}

/** A figure at L against the same at S: the ratio and whether it is within `goal`×. */
function flat(label, l, s, goal = 1.5) {
  for (const [size, v] of [['L', l], ['S', s]]) if (failed(v)) notes.push(`${label} at ${size} failed: ${v.failed}`);
  if (l === undefined || s === undefined || over(s) || failed(l) || failed(s)) return row(label, ms(l), ms(s), 'n/a', `L/S ≤ ${goal}×`, null);
  const ratio = num(l) / num(s);
  row(label, ms(l), ms(s), `${over(l) ? '> ' : ''}${ratio.toFixed(2)}×`, `L/S ≤ ${goal}×`, !over(l) && ratio <= goal);
}

const notes = [];

function report(L, S) {
  const sizes = (z) => `${z.servers} servers, ${z.auths} credentials, ${z.schedules} schedules × ${z.runs} runs, ${z.records}-record zone, ${z.events} events`;
  console.log(`pages in Chromium 1320 × 860 against the core; L = ${sizes(SIZES.L)}; S = ${sizes(SIZES.S)}${process.env.MORVANE_BENCH_POLLS === 'off' ? '; servers not polled (MORVANE_BENCH_POLLS=off)' : ''}`);
  console.log(`${'figure'.padEnd(46)} ${'L'.padStart(10)} ${'S'.padStart(10)} ${'ratio'.padStart(9)}  ${'goal'.padEnd(34)}`);
  flat('Servers: navigation → drawn', L.servers.nav, S.servers.nav);
  flat('Servers: one filter keystroke', L.servers.filter, S.servers.filter);
  flat('Servers: Cards → List switch', L.servers.list, S.servers.list);
  const busyMet = Number.isFinite(L.servers.busy) ? L.servers.busy <= 0.1 : null;
  const share = (v) => (Number.isFinite(v) ? `${(v / 0.1).toFixed(2)}×` : 'n/a');
  row('Servers: main thread busy in 10 s idle (tasks)', pct(L.servers.busy), pct(S.servers.busy), share(L.servers.busy), 'L ≤ 10 % (ratio: L / 10 %)', busyMet);
  row('  its processor time (/proc)', pct(L.servers.cpu), pct(S.servers.cpu), share(L.servers.cpu), 'L ≤ 10 % (ratio: L / 10 %)', Number.isFinite(L.servers.cpu) ? L.servers.cpu <= 0.1 : null);
  row('  in long tasks', ms(L.servers.longtasks), ms(S.servers.longtasks), '', '', null);
  const click = L.servers.click;
  row('Servers: idle click, worst of 4', ms(click), ms(S.servers.click), click === undefined ? 'n/a' : `${over(click) ? '> ' : ''}${(num(click) / 100).toFixed(2)}×`, 'L ≤ 100 ms (ratio: L / 100 ms)', click === undefined ? null : !over(click) && click <= 100);
  const { heap, answerBytes } = L.servers;
  const heapS = S.servers.heap;
  const heapMet = Number.isFinite(heap) && Number.isFinite(heapS) ? heap <= 3 * answerBytes + heapS : null;
  const heapText = (v) => (over(v) ? `GC > ${v.over / 1000} s` : mb(v));
  row('Servers: JS heap after GC', heapText(heap), heapText(heapS), heapMet === null ? 'n/a' : `${((heap - heapS) / answerBytes).toFixed(2)}×`, `(L − S) ≤ 3 × list_servers (${mb(answerBytes)})`, heapMet);
  flat(`Authentications: navigation → drawn`, L.auth.nav, S.auth.nav);
  flat(`Scheduler: navigation → drawn`, L.scheduler.nav, S.scheduler.nav);
  flat(`Scheduler: run history (L ${L.scheduler.kept ?? '?'} runs, S ${S.scheduler.kept ?? '?'})`, L.scheduler.history, S.scheduler.history);
  flat('Cloudflare: zone opened → records drawn', L.zone.open, S.zone.open);
  flat('Logs: navigation → drawn', L.logs.nav, S.logs.nav);
  flat('Logs: again, from the Servers page → drawn', L.logs.revisit, S.logs.revisit);
  console.log("the core's answers to what the pages ask, from the command road before any page, quickest of three (reference):");
  for (const command of Object.keys(L.answers)) {
    const [l, s] = [L.answers[command], S.answers[command]];
    const known = !over(s) && Number.isFinite(num(l)) && Number.isFinite(num(s));
    row(`  ${command}`, ms(l), ms(s), known ? `${over(l) ? '> ' : ''}${(num(l) / num(s)).toFixed(2)}×` : 'n/a', '', null);
  }
  for (const n of notes) console.log(`note: ${n}`);
  for (const [name, r] of [['L', L], ['S', S]])
    if (r.servers.split) console.log(`note: Chromium's processor time in the Servers page's ${IDLE_MS / 1000} s idle at ${name}: ${Object.entries(r.servers.split).map(([k, v]) => `${k} ${v.toFixed(2)} s`).join(', ')}`);
  for (const [name, r] of [['L', L], ['S', S]]) if (r.servers.note) console.log(`note: Servers page at ${name}: ${r.servers.note}`);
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
  if (!existsSync(binary)) {
    console.log(`pages_browser_bench: failed: no core at ${binary}`);
    return 1;
  }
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
