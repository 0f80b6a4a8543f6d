#!/usr/bin/env node
// The terminal in the page under a fast stream: `seq 1 2000000` on the test
// sshd through the real core, drained in the page, beside xterm.js alone fed
// the same bytes in the same browser; and how long a click waits meanwhile.
// Two more references bound what a page can do: the same events through an
// EventSource from a server that has them ready, into a bare page (the
// stream alone) and into xterm.js in a bare page (the stream and the emulator,
// nothing of the interface).
//
//   node bench/browser/terminal.mjs [path/to/morvane]
//
// MORVANE_WEB_DIST=web/dist serves that folder to the page in place of the
// binary's own interface. MORVANE_BENCH_TRACE=1 adds where the page's main
// thread spent the stream and what its longest tasks were made of, and what
// xterm.js alone spent its run on; MORVANE_BENCH_TRACE=trace leaves out the
// processor profile, which costs the page's thread a second of its own.
// Each phase and long task is also given with the thread's time on the
// processor: on two shared cores a task's wall time is mostly waiting for one.
// MORVANE_BENCH_TRACE_FILE=path keeps the page's main thread events there,
// and xterm.js alone's in path.alone.
// MORVANE_BENCH_CORE_RUNS=n measures only the core alone, n times.
// Twenty terminals at once (`seq 1 500000` each, read and acknowledged by the
// bench's process as the page would, the page clicked meanwhile) are set
// against twenty OpenSSH clients to /dev/null; MORVANE_BENCH_FLEET_ONLY=1
// measures only that.
// The page's run is made twice: with xterm.js's screen-reader mode off (as
// most use it) and once with it on (switched by its key, Ctrl+Shift+S), which
// keeps a readable copy of the rows and announces new output; the second
// figure is given against the first. MORVANE_BENCH_READER_ONLY=1 measures
// only those two runs.
// MORVANE_BENCH_SHOTS=dir saves the page during and after the stream. Without
// Chromium (or MORVANE_CHROMIUM) the bench says so and skips.
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { core, signInAsAdmin } from '../../tests/e2e/helpers.mjs';
import { startSshPeer } from '../../tests/e2e/sshd.mjs';
import { chromiumKind, procStat, serveDist, statSeconds } from './pages_harness.mjs';
import { phaseLines, startCpuProfile, startTrace, traceLines } from './profile.mjs';

const NAME = 'terminal_bench';
const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '../..');
const CHROMIUM = process.env.MORVANE_CHROMIUM ?? '/usr/bin/chromium';
const FLAGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const LINES = 2_000_000;
// What the core puts in one "term://data" event at most.
const EVENT_CHARS = 8192;
const MARK = 'mv-end-42';
const CLICK_EVERY_MS = 40;
const GOAL_RATIO = 1.3;
const GOAL_CLICK_MS = 100;

const skip = (why) => {
  console.log(`${NAME}: skipped: ${why}`);
  process.exit(0);
};
if (!existsSync(CHROMIUM)) skip(`no Chromium at ${CHROMIUM}`);
const requireWeb = createRequire(join(repo, 'web/package.json'));
let chromium;
try {
  ({ chromium } = requireWeb('playwright-core'));
} catch {
  skip('no playwright-core in web/node_modules (cd web && npm ci)');
}
const binary = resolve(process.argv[2] ?? join(repo, 'build/morvane'));
if (!existsSync(binary)) {
  console.error(`${NAME}: no binary at ${binary}`);
  process.exit(1);
}

const cleanups = [];
const cleanUp = async () => {
  for (const c of cleanups.reverse()) await Promise.resolve().then(c).catch(() => {});
};

function startKeyring(root) {
  const dir = join(root, 'keyring');
  const script = join(repo, 'tests/peers/keyring.sh');
  const r = spawnSync('bash', [script, 'start', dir], { stdio: ['ignore', 'ignore', 'pipe'], timeout: 30_000 });
  if (r.status !== 0) throw new Error(`cannot start a private Secret Service: ${String(r.stderr).trim()}`);
  cleanups.push(() => spawnSync('bash', [script, 'stop', dir], { stdio: 'ignore', timeout: 20_000 }));
  return { DBUS_SESSION_BUS_ADDRESS: `unix:path=${dir}/bus`, XDG_RUNTIME_DIR: join(dir, 'run') };
}

async function startCore(root) {
  const token = randomBytes(24).toString('hex');
  const env = { ...process.env, XDG_DATA_HOME: join(root, 'data'), HOME: join(root, 'home'), MORVANE_SERVE_TOKEN: token, ...startKeyring(root) };
  const child = spawn(binary, ['--serve', '--port', '0'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  cleanups.push(
    () =>
      new Promise((done) => {
        if (child.exitCode !== null || child.signalCode !== null) return done();
        const kill = setTimeout(() => child.kill('SIGKILL'), 10_000);
        child.once('exit', () => {
          clearTimeout(kill);
          done();
        });
        child.kill('SIGTERM');
      }),
  );
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const line = await new Promise((ok, fail) => {
    let out = '';
    const timer = setTimeout(() => fail(new Error('the core printed no address in 20 s')), 20_000);
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        ok(out.slice(0, nl).trim());
      }
    });
    child.once('exit', (code) => fail(new Error(`the core ended (${code}): ${stderr.trim()}`)));
  });
  const m = /^http:\/\/127\.0\.0\.1:(\d+)\/\?token=(\S+)$/.exec(line);
  if (!m) throw new Error(`unexpected first line from the core: ${line}`);
  return { url: line, origin: `http://127.0.0.1:${m[1]}`, token };
}

// Installed before the page's scripts: when the end mark reached the page,
// and every click's wait from its input to the next frame after its handler.
function probes() {
  const w = window;
  w.__bench = { msgs: 0, clicks: [], longTasks: 0, longTaskMs: 0, frames: 0, arrived: 0, drained: 0, started: 0, counting: false };
  const b = w.__bench;
  document.addEventListener(
    'click',
    (e) => {
      if (!b.counting) return;
      const input = e.timeStamp;
      requestAnimationFrame(() => b.clicks.push(performance.now() - input));
    },
    true,
  );
  // The command starts when Enter goes down.
  document.addEventListener(
    'keydown',
    (e) => {
      if (b.counting && e.key === 'Enter') b.started = performance.now();
    },
    true,
  );
  try {
    new PerformanceObserver((list) => {
      if (!b.counting) return;
      for (const t of list.getEntries()) {
        if (t.startTime < b.started || b.drained) continue;
        b.longTasks++;
        b.longTaskMs += t.duration;
      }
    }).observe({ type: 'longtask', buffered: false });
  } catch {
    // no long-task timing in this browser
  }
  const tick = () => {
    if (b.counting && performance.now() >= b.started && !b.drained) b.frames++;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  // The page reads /events in a worker: the events it posts to the page are
  // watched on their arrival, for when the end mark came and how much.
  const RealWorker = w.Worker;
  if (typeof RealWorker === 'function')
    w.Worker = class extends RealWorker {
      constructor(url, options) {
        super(url, options);
        if (options?.name !== 'events') return;
        this.addEventListener('message', (e) => {
          if (!b.counting || !Array.isArray(e.data)) return;
          b.msgs++;
          for (const ev of e.data) {
            if (ev?.event !== 'term://data' || typeof ev.payload?.data !== 'string') continue;
            b.events++;
            b.chars += ev.payload.data.length;
            if (!b.arrived && ev.payload.data.includes('mv-end-42')) b.arrived = performance.now();
          }
        });
      }
    };
}

// Resolves in the page once the terminal's rows show the mark.
function watchForMark(selector, mark) {
  const b = window.__bench;
  const rows = document.querySelector(selector);
  b.drained = 0;
  return new Promise((done) => {
    const seen = () => {
      if (b.drained || !rows.textContent.includes(mark)) return;
      b.drained = performance.now();
      observer.disconnect();
      done();
    };
    const observer = new MutationObserver(seen);
    observer.observe(rows, { childList: true, subtree: true, characterData: true });
  });
}

// Processor seconds each program under this bench has used so far, by name
// (the core, sshd, the browser's processes, this node): what the stream costs
// the cores it shares with the page.
function processorByName() {
  const procs = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const { name, fields } = procStat(`/proc/${d}/stat`);
      procs.set(Number(d), { name, ppid: Number(fields[1]), cpu: statSeconds(fields) });
    } catch {
      // ended meanwhile
    }
  }
  const mine = new Set([process.pid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, p] of procs) if (!mine.has(pid) && mine.has(p.ppid)) (mine.add(pid), (grew = true));
  }
  const by = new Map();
  const add = (key, s) => by.set(key, (by.get(key) ?? 0) + s);
  for (const pid of mine) {
    const p = procs.get(pid);
    if (!p) continue;
    if (p.name !== 'chromium') {
      add(p.name, p.cpu);
      continue;
    }
    // The browser's share by process kind, and a renderer's by thread: its
    // main thread is the page's, the rest raster and composite what it drew.
    const kind = chromiumKind(pid);
    if (kind !== 'renderer') {
      add(`chromium ${kind}`, p.cpu);
      continue;
    }
    for (const [thread, s] of threadsOf(pid)) add(`renderer ${thread === 'chromium' ? 'main' : thread}`, s);
  }
  return by;
}

// Processor seconds of a process's threads, by thread name (numbered names joined).
function threadsOf(pid) {
  const out = new Map();
  try {
    for (const tid of readdirSync(`/proc/${pid}/task`)) {
      try {
        const { name, fields } = procStat(`/proc/${pid}/task/${tid}/stat`);
        const thread = name.replace(/\d+$/, '');
        out.set(thread, (out.get(thread) ?? 0) + statSeconds(fields));
      } catch {
        // ended meanwhile
      }
    }
  } catch {
    // ended meanwhile
  }
  return out;
}

function processorSince(before) {
  const now = processorByName();
  const out = [...now].map(([name, s]) => [name, s - (before.get(name) ?? 0)]).filter(([, s]) => s >= 0.01);
  return out.sort((a, b) => b[1] - a[1]);
}

// A reader of the core's own event stream beside the page, in this process:
// when the end mark left the core, whatever the page does with it.
function readCoreStream(server) {
  let resolveArrived;
  const arrived = new Promise((r) => (resolveArrived = r));
  const mark = Buffer.from(MARK);
  let tail = Buffer.alloc(0);
  let from = 0;
  const req = http.get(`${server.origin}/events?token=${encodeURIComponent(server.token)}`, { headers: { Accept: 'text/event-stream' } }, (res) => {
    res.on('data', (chunk) => {
      const seen = Buffer.concat([tail, chunk]);
      if (from && seen.indexOf(mark) >= 0) resolveArrived(performance.now());
      tail = seen.subarray(Math.max(0, seen.length - mark.length));
    });
  });
  req.on('error', () => {});
  return {
    // Marks seen from now on count.
    arm: () => (from = performance.now()),
    arrived,
    close: () => req.destroy(),
  };
}

// The core alone: a terminal opened through its commands, the same command
// typed, the events read by this process with no browser at all. What the
// shell, sshd and the core take to hand out the stream bounds every page.
async function coreAlone(server, serverId, size) {
  const opened = await core(server, 'open_terminal', { serverId, size });
  if (!opened.ok) throw new Error(`open_terminal: ${JSON.stringify(opened.value)}`);
  const sessionId = opened.value;
  // Acknowledged as the page would, or the core holds the terminal at its bound.
  const reader = fleetReader(server, 1);
  try {
    // The prompt first, so the clock starts on a ready shell.
    await new Promise((r) => setTimeout(r, 1000));
    const t0 = performance.now();
    const sent = await core(server, 'write_terminal', { sessionId, data: 'clear; seq 1 2000000; echo mv-end-$((6*7))\r' });
    if (!sent.ok) throw new Error(`write_terminal: ${JSON.stringify(sent.value)}`);
    const done = await Promise.race([reader.all.then(() => true), new Promise((r) => setTimeout(() => r(false), 60_000))]);
    return done ? (reader.state.get(sessionId).at - t0) / 1000 : null;
  } finally {
    reader.close();
    await core(server, 'close_terminal', { sessionId });
  }
}

// Twenty terminals printing at once, through the core and its browser
// shell, against twenty OpenSSH clients: every line must arrive in order, and
// the page must stay responsive while they drain.
const FLEET = Number(process.env.MORVANE_BENCH_FLEET ?? 20);
const FLEET_LINES = Number(process.env.MORVANE_BENCH_FLEET_LINES ?? 500_000);
const FLEET_GOAL_RATIO = 1.5;
const FLEET_GOAL_CLICK_MS = 200;
// Acknowledged as the page does (web/src/lib/terminalFeed.ts): a step taken in, or all that came.
const ACK_STEP = 128 * 1024;

// What `seq 1 n` through a pseudo-terminal shows: its lines, in order, once each.
function linesInOrder(text, n) {
  let at = text.indexOf('1\r\n2\r\n3\r\n');
  if (at <= 0 || !'\r\n'.includes(text[at - 1])) return false;
  for (let i = 1; i <= n; i++) {
    const line = `${i}\r\n`;
    if (!text.startsWith(line, at)) return false;
    at += line.length;
  }
  return text.startsWith(MARK, at);
}

// Reads the core's event stream for the terminals in `sessions`, checks each
// event follows the one before it, and acknowledges as the page would.
// Opened before the terminals, so that their first bytes are read too.
function fleetReader(server, count) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });
  const state = new Map();
  let resolveAll;
  const all = new Promise((r) => (resolveAll = r));
  let left = count;
  const ack = (id, t) => {
    if (t.acking || t.acked >= t.next) return;
    const through = t.next;
    t.acking = true;
    const body = JSON.stringify({ sessionId: id, through });
    const req = http.request(`${server.origin}/ipc/ack_terminal`, { method: 'POST', agent, headers: { Authorization: `Bearer ${server.token}`, 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) } }, (res) => {
      res.resume();
      res.on('end', () => {
        t.acked = through;
        t.acking = false;
        if (t.next - t.acked >= ACK_STEP || t.done) ack(id, t);
      });
    });
    req.on('error', () => (t.acking = false));
    req.end(body);
  };
  let rest = '';
  const req = http.get(`${server.origin}/events?token=${encodeURIComponent(server.token)}`, { headers: { Accept: 'text/event-stream' } }, (res) => {
    res.setEncoding('utf8');
    res.on('data', (chunk) => {
      rest += chunk;
      let end;
      while ((end = rest.indexOf('\n\n')) >= 0) {
        const block = rest.slice(0, end);
        rest = rest.slice(end + 2);
        if (!block.startsWith('event: term://data\ndata: ')) continue;
        const e = JSON.parse(block.slice('event: term://data\ndata: '.length));
        if (!state.has(e.sessionId)) state.set(e.sessionId, { next: 0, acked: 0, acking: false, parts: [], done: false, gap: false });
        const t = state.get(e.sessionId);
        if (t.done) continue;
        if (e.from !== t.next) t.gap = true;
        t.next = e.to;
        t.parts.push(e.data);
        if (e.data.includes(MARK)) {
          t.done = true;
          t.at = performance.now();
          if (--left === 0) resolveAll();
        }
        if (t.next - t.acked >= ACK_STEP || t.done) ack(e.sessionId, t);
      }
    });
  });
  req.on('error', () => {});
  // Whatever waits unacknowledged after a quiet spell is acknowledged too.
  const idle = setInterval(() => {
    for (const [id, t] of state) ack(id, t);
  }, 50);
  return {
    all,
    state,
    close: () => {
      clearInterval(idle);
      req.destroy();
      agent.destroy();
    },
  };
}

async function fleetDrain(server, serverId, sshd, page, clickAt) {
  const sessions = [];
  const reader = fleetReader(server, FLEET);
  try {
    await new Promise((r) => setTimeout(r, 500)); // the stream's head first
    for (let i = 0; i < FLEET; i++) {
      const opened = await core(server, 'open_terminal', { serverId, size: { cols: 80, rows: 24 } });
      if (!opened.ok) throw new Error(`open_terminal: ${JSON.stringify(opened.value)}`);
      sessions.push(opened.value);
    }
    await new Promise((r) => setTimeout(r, 1500)); // the prompts first
    await page.evaluate(() => Object.assign(window.__bench, { clicks: [], counting: true, started: 0, drained: 0 }));
    const cpuBefore = processorByName();
    const t0 = performance.now();
    await Promise.all(sessions.map((sessionId) => core(server, 'write_terminal', { sessionId, data: `stty -echo; seq 1 ${FLEET_LINES}; echo mv-end-$((6*7))\r` })));
    const done = Promise.race([reader.all, new Promise((r) => setTimeout(r, 300_000))]);
    await Promise.all([done, clickWhile(page, clickAt, done)]);
    const cpu = processorSince(cpuBefore);
    const mine = sessions.map((id) => reader.state.get(id) ?? { parts: [] });
    const seconds = (Math.max(...mine.map((t) => t.at ?? Infinity)) - t0) / 1000;
    const clicks = await page.evaluate(() => {
      window.__bench.counting = false;
      return window.__bench.clicks;
    });
    const whole = mine.filter((t) => t.done && !t.gap && linesInOrder(t.parts.join(''), FLEET_LINES)).length;
    if (process.env.MORVANE_BENCH_DEBUG)
      for (const t of mine) {
        const text = t.parts.join('');
        console.log(`debug: done ${t.done} gap ${t.gap} bytes ${t.next} chars ${text.length} head ${JSON.stringify(text.slice(0, 300))} tail ${JSON.stringify(text.slice(-80))}`);
      }
    return { seconds, clicks, whole, cpu };
  } finally {
    reader.close();
    for (const sessionId of sessions) await core(server, 'close_terminal', { sessionId });
  }
}

// The same command through twenty OpenSSH clients at once, to /dev/null.
async function opensshDrain(sshd) {
  const t0 = performance.now();
  const runs = [];
  for (let i = 0; i < FLEET; i++)
    runs.push(
      new Promise((done, fail) => {
        const child = spawn('ssh', ['-i', join(sshd.dir, 'client'), '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null', '-o', 'LogLevel=ERROR', '-o', 'BatchMode=yes', '-p', String(sshd.port), `${sshd.user}@127.0.0.1`, `seq 1 ${FLEET_LINES}`], { stdio: ['ignore', 'ignore', 'pipe'] });
        let err = '';
        child.stderr.on('data', (d) => (err += d));
        child.once('exit', (code) => (code === 0 ? done() : fail(new Error(`ssh: ${code} ${err.trim()}`))));
      }),
    );
  await Promise.all(runs);
  return (performance.now() - t0) / 1000;
}

function printFleet(fleet, openssh) {
  const f = (v, d = 2) => (Number.isFinite(v) ? v.toFixed(d) : 'n/a');
  console.log(
    `terminal fleet: ${FLEET} terminals x seq 1 ${FLEET_LINES} through the core and its browser shell drained in ${f(fleet.seconds)} s; ${FLEET} OpenSSH clients to /dev/null ${f(openssh)} s; ratio ${f(fleet.seconds / openssh)}x (goal <= ${FLEET_GOAL_RATIO}x); every line in order in ${fleet.whole} of ${FLEET} (goal ${FLEET})`,
  );
  console.log(`  processor while they drain: ${fleet.cpu.slice(0, 10).map(([name, sec]) => `${name} ${f(sec)} s`).join(', ')}`);
  console.log(`terminal fleet click while they drain, input to next frame: p99 ${f(percentile(fleet.clicks, 99), 1)} ms over ${fleet.clicks.length} clicks (median ${f(percentile(fleet.clicks, 50), 1)} ms); goal p99 <= ${FLEET_GOAL_CLICK_MS} ms`);
}

function percentile(values, p) {
  if (!values.length) return NaN;
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
}

// Clicks at one point every CLICK_EVERY_MS until `done` settles.
async function clickWhile(page, at, done) {
  let over = false;
  void done.then(
    () => (over = true),
    () => (over = true),
  );
  while (!over) {
    await page.mouse.click(at.x, at.y);
    await new Promise((r) => setTimeout(r, CLICK_EVERY_MS));
  }
}

async function measure(page, rowsSelector, start, clickAt) {
  await page.evaluate(() => {
    const b = window.__bench;
    Object.assign(b, { msgs: 0, events: 0, chars: 0, clicks: [], longTasks: 0, longTaskMs: 0, frames: 0, arrived: 0, drained: 0, counting: true, started: Infinity });
  });
  const drained = page.evaluate(([sel, mark]) => watchForMark(sel, mark), [rowsSelector, MARK]);
  await start();
  await Promise.all([drained, clickWhile(page, clickAt, drained)]);
  return page.evaluate(() => {
    const b = window.__bench;
    b.counting = false;
    return { msgs: b.msgs, events: b.events, chars: b.chars, seconds: (b.drained - b.started) / 1000, arrived: b.arrived ? (b.arrived - b.started) / 1000 : null, clicks: b.clicks, longTasks: b.longTasks, longTaskMs: b.longTaskMs, frames: b.frames };
  });
}

/** A server with the stream's events all ready: a bare page at `/`, the events at `/events`. */
async function readyStream() {
  const text = seqText(LINES);
  const blocks = [];
  for (let i = 0; i < text.length; i += EVENT_CHARS) blocks.push(`event: term://data\ndata: ${JSON.stringify({ sessionId: 'term-1', data: text.slice(i, i + EVENT_CHARS) })}\n\n`);
  const server = http.createServer((req, res) => {
    if (req.url !== '/events') return res.writeHead(200, { 'Content-Type': 'text/html' }).end('<!doctype html><title>stream</title>');
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
    let i = 0;
    const pump = () => {
      while (i < blocks.length) if (!res.write(blocks[i++])) return void res.once('drain', pump);
    };
    pump();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => {
      server.closeAllConnections();
      server.close();
    },
  };
}

// The same events from a server that has them all ready, through an
// EventSource into a bare page: what the event stream alone costs the page.
async function streamAlone(context) {
  const server = await readyStream();
  const page = await context.newPage();
  try {
    await page.goto(server.url);
    return await page.evaluate(
      (mark) =>
        new Promise((done) => {
          const t0 = performance.now();
          const source = new EventSource('/events');
          source.addEventListener('term://data', (m) => {
            if (!JSON.parse(m.data).data.includes(mark)) return;
            source.close();
            done((performance.now() - t0) / 1000);
          });
        }),
      MARK,
    );
  } finally {
    await page.close();
    server.close();
  }
}

// The same events through an EventSource from a ready server into xterm.js
// in a bare page, each written as it comes: the stream and the emulator with
// nothing of the interface, which no page reading the stream can beat.
async function streamIntoXterm(context, size, font) {
  const server = await readyStream();
  const page = await context.newPage();
  try {
    await page.goto(server.url);
    await page.setContent('<!doctype html><html><body style="margin:0;background:#0a0d11"><div id="t" style="width:100vw;height:100vh"></div></body></html>');
    await page.addStyleTag({ path: join(repo, 'web/node_modules/@xterm/xterm/css/xterm.css') });
    await page.addScriptTag({ path: join(repo, 'web/node_modules/@xterm/xterm/lib/xterm.js') });
    return await page.evaluate(
      ([cols, rows, font, mark]) =>
        new Promise((done) => {
          const term = new window.Terminal({ cols, rows, fontFamily: font.family, fontSize: font.size, cursorBlink: true });
          term.open(document.getElementById('t'));
          const t0 = performance.now();
          const source = new EventSource('/events');
          source.addEventListener('term://data', (m) => {
            const data = JSON.parse(m.data).data;
            if (!data.includes(mark)) return term.write(data);
            source.close();
            term.write(data, () => requestAnimationFrame(() => done((performance.now() - t0) / 1000)));
          });
        }),
      [size.cols, size.rows, font, MARK],
    );
  } finally {
    await page.close();
    server.close();
  }
}

// What the shell prints for `clear; seq 1 n; echo mark`, as the terminal shows it.
function seqText(n) {
  const parts = ['\x1b[H\x1b[2J'];
  for (let i = 1; i <= n; i++) parts.push(`${i}\r\n`);
  parts.push(`${MARK}\r\n$ `);
  return parts.join('');
}

// The page's run again with the terminal's screen-reader mode on.
async function readerRun(page, terminal, keys, run, clickAt) {
  const clear = async () => {
    await keys.focus();
    await page.keyboard.type('clear');
    await page.keyboard.press('Enter');
    await terminal.locator('.xterm-rows', { hasText: MARK }).waitFor({ state: 'detached', timeout: 30_000 });
  };
  await keys.focus();
  await page.keyboard.press('Control+Shift+S');
  await terminal.locator('.xterm-accessibility').waitFor({ state: 'attached', timeout: 10_000 });
  try {
    await clear();
    return await measure(page, '[data-testid=terminal] .xterm-rows', run(LINES), clickAt);
  } finally {
    await keys.focus();
    await page.keyboard.press('Control+Shift+S');
    await terminal.locator('.xterm-accessibility').waitFor({ state: 'detached', timeout: 10_000 });
    await clear();
  }
}

function printReader(off, on, size) {
  const f = (v, d = 2) => (Number.isFinite(v) ? v.toFixed(d) : 'n/a');
  console.log(
    `terminal ${size.cols}x${size.rows} screen-reader mode: seq 1 ${LINES} drained in the page with it off ${f(off.seconds)} s, on ${f(on.seconds)} s; on/off ${f(on.seconds / off.seconds)}x; click p99 off ${f(percentile(off.clicks, 99), 1)} ms, on ${f(percentile(on.clicks, 99), 1)} ms over ${on.clicks.length} clicks`,
  );
}

async function main() {
  const root = mkdtempSync(join(tmpdir(), 'morvane-terminal-bench-'));
  cleanups.push(() => rmSync(root, { recursive: true, force: true }));
  const sshd = await startSshPeer();
  cleanups.push(() => sshd.stop());
  const server = await startCore(root);
  const context = await chromium.launchPersistentContext(join(root, 'profile'), { executablePath: CHROMIUM, headless: true, args: FLAGS, viewport: { width: 1320, height: 860 } });
  cleanups.push(() => context.close());
  if (process.env.MORVANE_WEB_DIST) await serveDist(context, server.origin, process.env.MORVANE_WEB_DIST);
  await context.addInitScript(probes);
  await context.addInitScript(`window.watchForMark = ${watchForMark.toString()};`);
  const page = context.pages()[0] ?? (await context.newPage());
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));

  if (!(await signInAsAdmin(page, server))) throw new Error('the core signs nobody in');
  const auth = await core(server, 'add_auth', { input: { name: 'bench sshd', kind: 'password', hint: sshd.user, secret: sshd.password } });
  if (!auth.ok) throw new Error(`add_auth: ${JSON.stringify(auth.value)}`);
  const added = await core(server, 'add_server', {
    input: { name: 'bench-sshd', host: '127.0.0.1', tags: [], group: null, os: 'linux', source: 'manual', isSandbox: false, access: [{ protocol: 'ssh', port: sshd.port, authId: auth.value.id }], metricSource: 'none', pollIntervalSec: 15 },
  });
  if (!added.ok) throw new Error(`add_server: ${JSON.stringify(added.value)}`);

  // MORVANE_BENCH_CORE_RUNS=n: only the core alone, n times, at the page's usual size.
  const coreRuns = Number(process.env.MORVANE_BENCH_CORE_RUNS ?? 0);
  if (coreRuns > 0) {
    for (let i = 0; i < coreRuns; i++) console.log(`the core alone, run ${i + 1}: the end mark after ${(await coreAlone(server, added.value?.id ?? added.value, { cols: 75, rows: 25 }))?.toFixed(2) ?? 'n/a'} s`);
    return;
  }
  let size = null;
  page.on('request', (r) => {
    if (r.url().endsWith('/ipc/resize_terminal')) size = JSON.parse(r.postData() ?? '{}').size ?? size;
  });
  await page.getByRole('complementary', { name: 'Main menu' }).getByRole('button', { name: /^Servers/ }).click();
  await page.getByRole('button', { name: /^bench-sshd(, |$)/ }).first().click();
  await page.getByRole('tab', { name: /^Terminal/ }).click();
  const terminal = page.getByTestId('terminal');
  await terminal.locator('.xterm-rows', { hasText: '$' }).waitFor({ timeout: 30_000 });
  await terminal.click();
  const keys = terminal.locator('textarea.xterm-helper-textarea');
  await keys.focus();
  // A short run first, so both sides measure warm code.
  const run = (n) => async () => {
    await keys.focus();
    await page.keyboard.type(`clear; seq 1 ${n}; echo mv-end-$((6*7))`);
    await page.keyboard.press('Enter');
  };
  const box = await terminal.boundingBox();
  const clickAt = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  await measure(page, '[data-testid=terminal] .xterm-rows', run(20_000), clickAt);
  // MORVANE_BENCH_FLEET_ONLY=1: only the twenty terminals against OpenSSH.
  if (process.env.MORVANE_BENCH_FLEET_ONLY) {
    await opensshDrain(sshd);
    const openssh = await opensshDrain(sshd);
    const fleet = await fleetDrain(server, added.value?.id ?? added.value, sshd, page, clickAt);
    printFleet(fleet, openssh);
    return;
  }
  await page.keyboard.type('clear');
  await page.keyboard.press('Enter');
  await terminal.locator('.xterm-rows', { hasText: MARK }).waitFor({ state: 'detached', timeout: 10_000 });
  const cdp = process.env.MORVANE_BENCH_TRACE ? await context.newCDPSession(page) : null;
  const stopTrace = cdp ? await startTrace(cdp) : null;
  const stopCpu = cdp && process.env.MORVANE_BENCH_TRACE !== 'trace' ? await startCpuProfile(cdp, 40) : null;
  // MORVANE_BENCH_SHOTS=dir: the page during the stream and after it, for looking at (the shots cost the figures).
  const shots = process.env.MORVANE_BENCH_SHOTS;
  if (shots) {
    void page
      .waitForFunction(() => /\b\d{6,}\b/.test(document.querySelector('[data-testid=terminal] .xterm-rows')?.textContent ?? ''), null, { timeout: 120_000, polling: 50 })
      .then(() => page.screenshot({ path: join(shots, 'terminal-during.png') }))
      .catch((e) => console.error(`${NAME}: no shot during the stream: ${e.message}`));
  }
  const coreStream = readCoreStream(server);
  const cpuBefore = processorByName();
  const wallBefore = performance.now();
  let enterAt = 0;
  const ours = await measure(
    page,
    '[data-testid=terminal] .xterm-rows',
    async () => {
      coreStream.arm();
      enterAt = performance.now();
      await run(LINES)();
    },
    clickAt,
  );
  const cpuDuring = processorSince(cpuBefore);
  if (shots) await page.screenshot({ path: join(shots, 'terminal-after.png') });
  const wallDuring = (performance.now() - wallBefore) / 1000;
  const leftCore = await Promise.race([coreStream.arrived, new Promise((r) => setTimeout(() => r(null), 1000))]);
  coreStream.close();
  if (stopCpu) for (const line of ['JS functions by self time', ...(await stopCpu())]) console.log(line);
  if (stopTrace) {
    const events = await stopTrace();
    if (process.env.MORVANE_BENCH_TRACE_FILE) writeFileSync(process.env.MORVANE_BENCH_TRACE_FILE, JSON.stringify(events));
    for (const line of ['main thread by self time', ...traceLines(events), 'main thread by phase', ...phaseLines(events)]) console.log(line);
  }
  if (!size) throw new Error('the page never told the core its terminal size');
  // The same run with screen-reader mode on, switched as a user would; then off again.
  const reader = await readerRun(page, terminal, keys, run, clickAt);
  if (process.env.MORVANE_BENCH_READER_ONLY) {
    printReader(ours, reader, size);
    return;
  }
  const font = await terminal.locator('.xterm-rows').evaluate((el) => ({ family: getComputedStyle(el).fontFamily, size: parseFloat(getComputedStyle(el).fontSize) }));

  // xterm.js alone: a bare page of the same size, the same bytes in the
  // pieces the core sends, every piece written at once.
  const bare = await context.newPage();
  await bare.setContent('<!doctype html><html><body style="margin:0;background:#0a0d11"><div id="t" style="width:100vw;height:100vh"></div></body></html>');
  await bare.addStyleTag({ path: join(repo, 'web/node_modules/@xterm/xterm/css/xterm.css') });
  await bare.addScriptTag({ path: join(repo, 'web/node_modules/@xterm/xterm/lib/xterm.js') });
  await bare.evaluate(probes);
  await bare.evaluate(`window.watchForMark = ${watchForMark.toString()};`);
  await bare.evaluate(
    ([cols, rows, font]) => {
      const term = new window.Terminal({ cols, rows, fontFamily: font.family, fontSize: font.size, cursorBlink: true });
      term.open(document.getElementById('t'));
      window.__term = term;
    },
    [size.cols, size.rows, font],
  );
  // The text is made before the clock starts; only the writes are timed.
  const feed = (n, ready = async () => {}) => async () => {
    await bare.evaluate(([text, chunk]) => {
      window.__pieces = [];
      for (let i = 0; i < text.length; i += chunk) window.__pieces.push(text.slice(i, i + chunk));
    }, [seqText(n), EVENT_CHARS]);
    await ready();
    await bare.evaluate(() => {
      window.__bench.started = performance.now();
      for (const p of window.__pieces) window.__term.write(p);
      window.__pieces = null;
    });
  };
  const bareClick = { x: 300, y: 300 };
  await measure(bare, '.xterm-rows', feed(20_000), bareClick);
  await bare.evaluate(() => window.__term.write('\x1b[H\x1b[2J'));
  await bare.locator('.xterm-rows', { hasText: MARK }).waitFor({ state: 'detached', timeout: 10_000 });
  // Traced from the first write on: making the pieces is not xterm's work.
  const bareCdp = cdp ? await context.newCDPSession(bare) : null;
  let stopBareTrace = null;
  const alone = await measure(
    bare,
    '.xterm-rows',
    feed(LINES, async () => {
      if (bareCdp) stopBareTrace = await startTrace(bareCdp);
    }),
    bareClick,
  );
  if (stopBareTrace) {
    const events = await stopBareTrace();
    if (process.env.MORVANE_BENCH_TRACE_FILE) writeFileSync(`${process.env.MORVANE_BENCH_TRACE_FILE}.alone`, JSON.stringify(events));
    for (const line of ['xterm.js alone, main thread by phase', ...phaseLines(events)]) console.log(line);
  }

  // Twenty at once, with the page clicked meanwhile; OpenSSH's first, so neither finds a cold sshd.
  await opensshDrain(sshd);
  const openssh = await opensshDrain(sshd);
  const fleet = await fleetDrain(server, added.value?.id ?? added.value, sshd, page, clickAt);
  const coreOnly = await coreAlone(server, added.value?.id ?? added.value, size);
  const stream = await streamAlone(context);
  const streamed = await streamIntoXterm(context, size, font);
  const ratio = ours.seconds / alone.seconds;
  const p99 = percentile(ours.clicks, 99);
  const p99Alone = percentile(alone.clicks, 99);
  const f = (v, d = 2) => (Number.isFinite(v) ? v.toFixed(d) : 'n/a');
  console.log(`terminal ${size.cols}x${size.rows}: seq 1 ${LINES} drained in the page ${f(ours.seconds)} s; xterm.js alone fed the same bytes ${f(alone.seconds)} s; ratio ${f(ratio)}x (goal <= ${GOAL_RATIO}x)`);
  console.log(`  bounds: the same events from a ready server through an EventSource into a bare page take ${f(stream)} s; here the end mark reached the page after ${f(ours.arrived)} s (${ours.events} terminal events in ${ours.msgs} messages from the events worker, ${ours.chars} characters)`);
  console.log(
    `  the core's stream: a second reader of the core's events (in the bench's own process) got the end mark ${leftCore ? f((leftCore - enterAt) / 1000) : 'n/a'} s after Enter; the page drains ${leftCore ? f(ours.seconds - (leftCore - enterAt) / 1000) : 'n/a'} s after that`,
  );
  console.log(`  the core alone: the same command through its commands, the events read by the bench's process with no browser: the end mark after ${f(coreOnly)} s, ${f(coreOnly / alone.seconds)}x xterm.js alone`);
  console.log(
    `  processor during the page's run (${f(wallDuring)} s wall on the bench's cores): ${cpuDuring
      .slice(0, 12)
      .map(([name, sec]) => `${name} ${f(sec)} s`)
      .join(', ')}; ${f(cpuDuring.reduce((a, [, sec]) => a + sec, 0))} s in all`,
  );
  console.log(`  floor: the same events from a ready server through an EventSource into xterm.js in a bare page, written as they come: drained in ${f(streamed)} s, ${f(streamed / alone.seconds)}x xterm.js alone; the page ${f(ours.seconds / streamed)}x that`);
  console.log(`  ${ours.frames} frames in the page, ${alone.frames} alone; long tasks ${ours.longTasks} (${f(ours.longTaskMs, 0)} ms) in the page, ${alone.longTasks} (${f(alone.longTaskMs, 0)} ms) alone`);
  console.log(
    `terminal click during the stream, input to next frame: p99 ${f(p99, 1)} ms over ${ours.clicks.length} clicks (median ${f(percentile(ours.clicks, 50), 1)} ms); xterm.js alone p99 ${f(p99Alone, 1)} ms over ${alone.clicks.length}; ratio ${f(p99 / p99Alone)}x; goal p99 <= ${GOAL_CLICK_MS} ms`,
  );
  printFleet(fleet, openssh);
  printReader(ours, reader, size);
  if (errors.length) console.log(`  page errors: ${errors.join(' | ')}`);
}

main()
  .then(cleanUp, async (e) => {
    console.error(`${NAME}: ${e?.stack ?? e}`);
    await cleanUp();
    process.exit(1);
  })
  .then(() => process.exit(0));
