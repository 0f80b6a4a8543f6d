// What a browser bench needs around the page: the real core on a port it
// chose, with a data folder, HOME and Secret Service of its own, and Debian's
// Chromium with a CDP session. Starting the core and its command road are the
// end-to-end cases' own (tests/e2e/helpers.mjs).
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { spawnServer, withTimeout } from '../../tests/e2e/helpers.mjs';

export { withTimeout };

const here = dirname(fileURLToPath(import.meta.url));
export const repo = resolve(here, '../..');
export const CHROMIUM = process.env.MORVANE_CHROMIUM ?? '/usr/bin/chromium';
// A store of 5,000 servers and 40,000 runs takes a while to load on a busy machine.
const START_MS = 60_000;
const CHROMIUM_FLAGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];

/** Why this machine cannot run a browser bench, or null when it can. */
export function missingPieces() {
  if (!existsSync(CHROMIUM)) return `no Chromium at ${CHROMIUM}`;
  if (!existsSync(join(repo, 'web/node_modules/playwright-core'))) return 'no web/node_modules (run `cd web && npm ci`)';
  return null;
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

/**
 * `<binary> --serve --port 0` with XDG_DATA_HOME and HOME under `root`.
 * `restart(seed, env)` stops it, lets `seed(dataDir)` write while nothing
 * runs and starts it again on the same port and token.
 */
export async function startCore(binary, root, keyringEnv, moreEnv = {}) {
  const token = randomBytes(24).toString('hex');
  const env = { ...process.env, XDG_DATA_HOME: join(root, 'data'), HOME: join(root, 'home'), MORVANE_SERVE_TOKEN: token, ...keyringEnv };
  let run = await spawnServer(binary, { ...env, ...moreEnv }, 0, START_MS);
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
    stop: () => run.stop(),
    async restart(seed, envNow = moreEnv) {
      await run.stop();
      if (seed) await seed(server.dataDir);
      run = await spawnServer(binary, { ...env, ...envNow }, port, START_MS);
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
  return { context, page, cdp, errors, profile };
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

export const TICKS = Number(spawnSync('getconf', ['CLK_TCK']).stdout?.toString().trim()) || 100;

/** A /proc stat file: the program's (or thread's) name and the fields after it. */
export function procStat(path) {
  const s = readFileSync(path, 'utf8');
  const close = s.lastIndexOf(')');
  return { name: s.slice(s.indexOf('(') + 1, close), fields: s.slice(close + 2).split(' ') };
}

const statFields = (path) => procStat(path).fields;

/** Processor seconds of a stat's fields: its user and system time. */
export const statSeconds = (fields) => (Number(fields[11]) + Number(fields[12])) / TICKS;

/** Which of Chromium's processes `pid` is: "browser", "renderer", "gpu-process", "network", … */
export function chromiumKind(pid) {
  try {
    const args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split(/[\0 ]/);
    const type = args.find((a) => a.startsWith('--type='))?.slice(7);
    if (type === 'utility') return args.find((a) => a.startsWith('--utility-sub-type='))?.split('.')[0].slice(19) ?? 'utility';
    return type ?? 'browser';
  } catch {
    return 'gone';
  }
}

/**
 * Processor seconds the renderers' main threads of the Chromium whose
 * profile is `profile` have used so far. Read from /proc, so it answers
 * while the page itself does not.
 */
export function rendererMainSeconds(profile) {
  const renderers = [];
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      // A renderer rewrites its command line into one text, spaces between the words.
      const cmd = ` ${readFileSync(`/proc/${pid}/cmdline`, 'utf8').replace(/\0/g, ' ')} `;
      if (cmd.includes(' --type=renderer ') && cmd.includes(` --user-data-dir=${profile} `)) renderers.push(pid);
    } catch {
      // A process that ended while the folder was read.
    }
  }
  let ticks = 0;
  for (const pid of renderers) {
    try {
      // The main thread is the task whose id is the process's.
      const f = statFields(`/proc/${pid}/task/${pid}/stat`);
      ticks += Number(f[11]) + Number(f[12]);
    } catch {
      // A renderer that ended while it was read.
    }
  }
  return ticks / TICKS;
}

/**
 * Processor seconds each kind of process of the Chromium whose profile is
 * `profile` has used so far, all its threads: the browser process, the
 * renderers, the network service and the rest.
 */
export function chromiumSeconds(profile) {
  const out = { renderers: 0, network: 0, browser: 0, other: 0 };
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const cmd = ` ${readFileSync(`/proc/${pid}/cmdline`, 'utf8').replace(/\0/g, ' ')} `;
      if (!cmd.includes(` --user-data-dir=${profile} `)) continue;
      const seconds = statSeconds(statFields(`/proc/${pid}/stat`));
      const kind = chromiumKind(pid);
      out[kind === 'renderer' ? 'renderers' : kind === 'network' || kind === 'browser' ? kind : 'other'] += seconds;
    } catch {
      // A process that ended while it was read.
    }
  }
  return out;
}

const MEDIA = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml', '.png': 'image/png', '.json': 'application/json' };

// The page's files from a folder; the command road and the event stream stay the core's.
export async function serveDist(context, origin, dist) {
  const root = resolve(dist);
  const csp = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'";
  await context.route(
    (url) => url.origin === origin && url.pathname !== '/ipc' && !url.pathname.startsWith('/ipc/') && url.pathname !== '/events',
    (route) => {
      const path = decodeURIComponent(new URL(route.request().url()).pathname);
      let file = normalize(join(root, path));
      if (!file.startsWith(root) || !existsSync(file) || !statSync(file).isFile()) file = join(root, 'index.html');
      return route.fulfill({ status: 200, body: readFileSync(file), headers: { 'Content-Type': MEDIA[extname(file)] ?? 'application/octet-stream', 'Content-Security-Policy': csp } });
    },
  );
}
