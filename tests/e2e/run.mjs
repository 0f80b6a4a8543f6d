#!/usr/bin/env node
// End-to-end tests of the interface against the browser shell.
//
//   node tests/e2e/run.mjs [path/to/morvane]        (default: build/morvane)
//
// Starts `<binary> --serve --port 0` with a fresh XDG_DATA_HOME and HOME, a
// private Secret Service when tests/peers/keyring.sh can start one, and
// MORVANE_SERVE_TOKEN; reads the one address line it prints, drives Debian's
// Chromium through playwright-core and stops the server with SIGTERM.
//
// MORVANE_WEB_DIST=web/dist makes the runner serve those files itself (with
// the same content security policy) and pass /ipc, /ipc/ and /events through to the
// server, for a binary built before the interface was embedded.
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { cases } from './cases.mjs';
import { spawnServer, withTimeout } from './helpers.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '../..');
const require = createRequire(join(repo, 'web/package.json'));
const { chromium } = require('playwright-core');

export const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; " +
  "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'";

const CHROMIUM = process.env.MORVANE_CHROMIUM ?? '/usr/bin/chromium';
const CHROMIUM_FLAGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const CASE_TIMEOUT_MS = 60_000;

const cleanups = [];

function startKeyring(root) {
  const script = join(repo, 'tests/peers/keyring.sh');
  if (!existsSync(script)) return null;
  const dir = join(root, 'keyring');
  const started = spawnSync('bash', [script, 'start', dir], { stdio: ['ignore', 'ignore', 'pipe'], timeout: 20_000 });
  if (started.status !== 0) {
    console.error(`e2e: no private Secret Service (${String(started.stderr).trim() || 'keyring.sh failed'}); commands that store secrets will fail`);
    return null;
  }
  cleanups.push(() => spawnSync('bash', [script, 'stop', dir], { stdio: 'ignore', timeout: 20_000 }));
  return { DBUS_SESSION_BUS_ADDRESS: `unix:path=${dir}/bus`, XDG_RUNTIME_DIR: join(dir, 'run') };
}

/**
 * The server the cases drive. `restart(seed)` stops it, lets `seed` change the
 * data folder while nothing runs, and starts it again on the same port with the
 * same token, data folder and Secret Service, so the page's origin and local
 * storage stay what they were.
 */
async function startServer(binary, root) {
  const token = randomBytes(24).toString('hex');
  const dataHome = join(root, 'data');
  const env = {
    ...process.env,
    XDG_DATA_HOME: dataHome,
    HOME: join(root, 'home'),
    MORVANE_SERVE_TOKEN: token,
    ...startKeyring(root),
  };
  let run = await spawnServer(binary, env, 0);
  cleanups.push(() => run.stop());

  const match = /^http:\/\/127\.0\.0\.1:(\d+)\/\?token=(\S+)$/.exec(run.line);
  if (!match) throw new Error(`unexpected first line from the server: ${JSON.stringify(run.line)}`);
  if (match[2] !== token) throw new Error('the server did not take MORVANE_SERVE_TOKEN');
  const port = Number(match[1]);
  const coreUrl = run.line;
  const server = {
    url: run.line,
    origin: `http://127.0.0.1:${port}`,
    token,
    /** The core's own data folder under XDG_DATA_HOME. */
    dataDir: join(dataHome, 'com.dravelin.morvane'),
    stderr: () => run.stderr(),
    async restart(seed, moreEnv = {}) {
      await run.stop();
      if (seed) await seed(server.dataDir);
      run = await spawnServer(binary, { ...env, ...moreEnv }, port);
      if (run.line !== coreUrl) throw new Error(`the restarted server answers at ${JSON.stringify(run.line)}`);
    },
  };
  return server;
}

const MEDIA = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.png': 'image/png', '.svg': 'image/svg+xml', '.json': 'application/json' };

// Serves the built interface the way the core does and hands the command road on to it.
async function startFrontServer(dist, core) {
  const root = resolve(dist);
  const file = (path) => {
    const full = normalize(join(root, path));
    return full.startsWith(root) && existsSync(full) && statSync(full).isFile() ? full : null;
  };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/ipc' || url.pathname.startsWith('/ipc/') || url.pathname === '/events') {
      const target = new URL(core.origin);
      const headers = { ...req.headers, host: target.host };
      if (headers.origin) headers.origin = core.origin;
      const upstream = http.request({ host: target.hostname, port: target.port, method: req.method, path: req.url, headers }, (up) => {
        res.writeHead(up.statusCode ?? 502, up.headers);
        up.pipe(res);
      });
      upstream.on('error', () => res.destroy());
      req.pipe(upstream);
      return;
    }
    const path = decodeURIComponent(url.pathname);
    const found = file(path) ?? file(`${path}.html`) ?? file(join(path, 'index.html')) ?? file('index.html');
    if (!found) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': MEDIA[extname(found)] ?? 'application/octet-stream', 'Content-Security-Policy': CSP, 'Cache-Control': 'no-store' });
    res.end(readFileSync(found));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  cleanups.push(() => new Promise((r) => server.close(r)));
  const { port } = server.address();
  // The front keeps its port across a restart of the core behind it.
  const url = `http://127.0.0.1:${port}/?token=${core.token}`;
  return Object.assign(core, { url, front: `http://127.0.0.1:${port}` });
}

/**
 * One browser for the run and a fresh context per case, so no case sees
 * another's local storage or cookies (a context shares none of them);
 * starting a browser for each case was 40 % of the run's processor time.
 */
async function startBrowser() {
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
  cleanups.push(() => browser.close());
  return browser;
}

async function openBrowser(browser) {
  const context = await browser.newContext({ viewport: { width: 1320, height: 860 } });
  const page = await context.newPage();
  const problems = [];
  // 400 is how the command road answers a refused command; the browser logs
  // every such answer as a failed resource, which is no fault of the page.
  const expectedNoise = (msg) => /status of 400/.test(msg.text()) && /\/ipc\//.test(msg.location().url ?? '');
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !expectedNoise(msg)) problems.push(`console: ${msg.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      (window.__cspViolations ??= []).push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  return { context, page, problems };
}

async function main() {
  const binary = resolve(process.argv[2] ?? join(repo, 'build/morvane'));
  if (!existsSync(binary)) {
    console.error(`e2e: no binary at ${binary}`);
    console.log('0 passed, 1 failed');
    process.exit(1);
  }
  if (!existsSync(CHROMIUM)) {
    console.error(`e2e: no Chromium at ${CHROMIUM}`);
    console.log('0 passed, 1 failed');
    process.exit(1);
  }
  const root = mkdtempSync(join(tmpdir(), 'morvane-e2e-'));
  cleanups.push(() => rmSync(root, { recursive: true, force: true }));

  let passed = 0;
  let failed = 0;
  try {
    let server = await startServer(binary, root);
    if (process.env.MORVANE_WEB_DIST) server = await startFrontServer(process.env.MORVANE_WEB_DIST, server);
    console.log(`e2e: ${server.url.replace(/token=.*/, 'token=…')}${server.front ? ` (interface from ${process.env.MORVANE_WEB_DIST})` : ''}`);

    const chromiumBrowser = await startBrowser();
    const only = process.env.MORVANE_E2E_ONLY ? new RegExp(process.env.MORVANE_E2E_ONLY) : null;
    for (const [i, c] of cases.entries()) {
      if (only && !only.test(c.name)) continue;
      const began = Date.now();
      const browser = await openBrowser(chromiumBrowser);
      try {
        await withTimeout(c.run({ ...browser, server, CSP }), c.timeoutMs ?? CASE_TIMEOUT_MS, c.name);
        passed++;
        console.log(`ok ${i + 1} - ${c.name} (${((Date.now() - began) / 1000).toFixed(1)} s)`);
      } catch (err) {
        failed++;
        console.log(`not ok ${i + 1} - ${c.name}\n    ${String(err?.stack ?? err).split('\n').slice(0, 12).join('\n    ')}`);
        if (browser.problems.length) console.log(`    seen: ${browser.problems.join(' | ')}`);
        // What the page showed when the case failed, for whoever reads the log.
        if (process.env.MORVANE_E2E_SHOTS)
          await browser.page.screenshot({ path: join(process.env.MORVANE_E2E_SHOTS, `failed-${i + 1}.png`) }).catch(() => {});
      } finally {
        await browser.context.close().catch(() => {});
      }
    }
  } catch (err) {
    failed++;
    console.log(`not ok - set-up\n    ${err?.message ?? err}`);
  } finally {
    for (const clean of cleanups.reverse()) await Promise.resolve(clean()).catch(() => {});
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

main();
