// What a browser bench needs around the page: the real core on a port it
// chose, with a data folder, HOME and Secret Service of its own, and Debian's
// Chromium with a CDP session. The command road and signing in are the
// end-to-end cases' own (tests/e2e/helpers.mjs).
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const repo = resolve(here, '../..');
export const CHROMIUM = process.env.MORVANE_CHROMIUM ?? '/usr/bin/chromium';
const CHROMIUM_FLAGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];

/** Why this machine cannot run a browser bench, or null when it can. */
export function missingPieces() {
  if (!existsSync(CHROMIUM)) return `no Chromium at ${CHROMIUM}`;
  if (!existsSync(join(repo, 'web/node_modules/playwright-core'))) return 'no web/node_modules (run `cd web && npm ci`)';
  return null;
}

export function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([promise, new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms)))]).finally(() => clearTimeout(timer));
}

/** A private Secret Service under `dir`; the returned stop ends it. */
export function startKeyring(dir) {
  const script = join(repo, 'tests/peers/keyring.sh');
  const started = spawnSync('bash', [script, 'start', dir], { stdio: ['ignore', 'ignore', 'pipe'], timeout: 30_000 });
  if (started.status !== 0) throw new Error(`no private Secret Service: ${String(started.stderr).trim() || 'keyring.sh failed'}`);
  return {
    env: { DBUS_SESSION_BUS_ADDRESS: `unix:path=${dir}/bus`, XDG_RUNTIME_DIR: join(dir, 'run') },
    stop: () => spawnSync('bash', [script, 'stop', dir], { stdio: 'ignore', timeout: 30_000 }),
  };
}

async function spawnCore(binary, env, port) {
  const child = spawn(binary, ['--serve', '--port', String(port)], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr = (stderr + d).slice(-20_000)));
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const exited = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    await withTimeout(exited, 15_000, 'stopping the core').catch(async () => {
      child.kill('SIGKILL');
      await exited;
    });
  };
  try {
    const line = await withTimeout(
      new Promise((resolveLine, reject) => {
        let out = '';
        child.stdout.on('data', (d) => {
          out += d;
          const nl = out.indexOf('\n');
          if (nl >= 0) resolveLine(out.slice(0, nl).trim());
        });
        child.once('exit', (code, signal) => reject(new Error(`the core ended before printing its address (status ${code ?? signal}): ${stderr.trim()}`)));
        child.once('error', reject);
      }),
      60_000,
      'starting the core',
    );
    return { line, stop, pid: child.pid };
  } catch (err) {
    await stop();
    throw err;
  }
}

/**
 * `<binary> --serve --port 0` with XDG_DATA_HOME and HOME under `root`.
 * `restart(seed, env)` stops it, lets `seed(dataDir)` write while nothing
 * runs and starts it again on the same port and token.
 */
export async function startCore(binary, root, keyringEnv, moreEnv = {}) {
  const token = randomBytes(24).toString('hex');
  const env = { ...process.env, XDG_DATA_HOME: join(root, 'data'), HOME: join(root, 'home'), MORVANE_SERVE_TOKEN: token, ...keyringEnv };
  let run = await spawnCore(binary, { ...env, ...moreEnv }, 0);
  const match = /^http:\/\/127\.0\.0\.1:(\d+)\/\?token=(\S+)$/.exec(run.line);
  if (!match || match[2] !== token) {
    await run.stop();
    throw new Error(`unexpected first line from the core: ${JSON.stringify(run.line)}`);
  }
  const port = Number(match[1]);
  const server = {
    url: run.line,
    origin: `http://127.0.0.1:${port}`,
    token,
    dataDir: join(root, 'data', 'com.dravelin.morvane'),
    pid: () => run.pid,
    stop: () => run.stop(),
    async restart(seed, envNow = moreEnv) {
      await run.stop();
      if (seed) await seed(server.dataDir);
      run = await spawnCore(binary, { ...env, ...envNow }, port);
      if (run.line !== server.url) throw new Error(`the restarted core answers at ${JSON.stringify(run.line)}`);
    },
  };
  return server;
}

/** Chromium at 1320 × 860 with a fresh profile, and a CDP session on its page. */
export async function openBrowser(profile) {
  const require = createRequire(join(repo, 'web/package.json'));
  const { chromium } = require('playwright-core');
  const context = await chromium.launchPersistentContext(profile, { executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS, viewport: { width: 1320, height: 860 } });
  const page = context.pages()[0] ?? (await context.newPage());
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable', { timeDomain: 'timeTicks' });
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  return { context, page, cdp, errors };
}

/** CDP's Performance metrics as a name → value object. */
export async function metrics(cdp) {
  const { metrics: list } = await cdp.send('Performance.getMetrics');
  return Object.fromEntries(list.map((m) => [m.name, m.value]));
}

/** The JS heap in use after a full collection. */
export async function heapAfterGc(cdp) {
  await cdp.send('HeapProfiler.enable');
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('HeapProfiler.disable');
  return (await metrics(cdp)).JSHeapUsedSize;
}
