// A fleet of a given size for the page bench. Credentials go through the core
// (their secrets belong in the Secret Service); servers, schedules, their run
// histories and the event files are written while the core is stopped, since
// 5,000 servers or a million events through the commands would take longer
// than the whole bench.
import { randomUUID } from 'node:crypto';
import { closeSync, existsSync, mkdirSync, openSync, readFileSync, writeFileSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { core } from '../../tests/e2e/helpers.mjs';

export const pad = (n, w = 4) => String(n).padStart(w, '0');

/** Every tenth server is a "quartz", the rest "app": one keystroke ("q") leaves a tenth. */
export const serverName = (i) => `${i % 10 === 3 ? 'quartz' : 'app'}-${pad(i)}`;
export const authName = (i) => `cred-${pad(i)}`;
export const scheduleName = (i) => `nightly-${pad(i)}`;
export const recordName = (i) => `r${pad(i)}.bench-zone.example`;
export const EVENT_TITLE = 'Bench event';
export const ZONE = { id: 'zbench', name: 'bench-zone.example' };

/** A command's answer, or the error that says which command refused. */
export async function ok(answer, what) {
  const a = await answer;
  if (!a.ok) throw new Error(`${what}: ${JSON.stringify(a.value)}`);
  return a.value;
}

/** Credentials through the core, a few at a time; answers in name order. */
export async function addAuths(server, count) {
  const out = new Array(count);
  const next = { i: 0 };
  const worker = async () => {
    for (let i = next.i++; i < count; i = next.i++)
      out[i] = await ok(core(server, 'add_auth', { input: { name: authName(i), kind: 'password', hint: `deploy-${pad(i)}`, secret: `bench-secret-${i}` } }), 'add_auth');
  };
  await Promise.all(Array.from({ length: 4 }, worker));
  return out;
}

/** The Cloudflare stand-in's zones: the bench's zone with `records` records, and a few others. */
export function cloudflareSeed(records) {
  const zones = [ZONE, ...Array.from({ length: 4 }, (_, i) => ({ id: `zo${i}`, name: `other-${i}.example` }))].map((z) => ({ ...z, status: 'active', plan: { name: 'Free Website' } }));
  return {
    zones,
    records: {
      [ZONE.id]: Array.from({ length: records }, (_, i) => ({ id: `rec${pad(i)}`, type: 'A', name: recordName(i), content: `192.0.2.${(i % 250) + 1}`, ttl: 1, proxied: i % 2 === 0 })),
    },
  };
}

const MONTHS = 12;
const CATEGORIES = ['server', 'cloudflare', 'schedule', 'patch', 'team', 'support', 'system'];
const SEVERITIES = ['info', 'info', 'info', 'warn', 'error'];

/**
 * Writes `servers` servers (one in a hundred at `silentPort`, when given), `schedules` schedules with `runs` runs each into
 * the stopped core's store, and `events` events over the last twelve monthly
 * files. Returns the sizes written.
 */
export function seedStore(dataDir, { servers, schedules, runs, events, auths, silentPort }) {
  const file = join(dataDir, 'quorvel-store.json');
  const store = JSON.parse(readFileSync(file, 'utf8'));
  const now = Date.now();
  const iso = (ms) => new Date(ms).toISOString();

  store.servers = Array.from({ length: servers }, (_, i) => ({
    id: `srv-${randomUUID()}`,
    name: serverName(i),
    host: '127.0.0.1',
    tags: ['fleet', `team-${i % 8}`],
    group: `group-${i % 5}`,
    os: 'linux',
    source: 'manual',
    isSandbox: false,
    // Port 9 on loopback refuses at once, so most metrics polls fail fast;
    // one server in a hundred answers at `silentPort`, which never speaks, so
    // its poll holds its request until the core gives up, as a slow server's does.
    access: [{ protocol: 'ssh', port: silentPort && i % 100 === 1 ? silentPort : 9, authId: auths[i % auths.length].id }],
    // MORVANE_BENCH_POLLS=off: no server is polled, to show what the polls themselves cost the other figures.
    metricSource: process.env.MORVANE_BENCH_POLLS === 'off' ? 'none' : 'ssh-poll',
    pollIntervalSec: 15,
    status: 'unknown',
  }));

  const day = 86_400_000;
  store.schedules = Array.from({ length: schedules }, (_, i) => {
    const targets = store.servers.slice(i % store.servers.length, (i % store.servers.length) + 1 + (i % 12));
    return {
      id: `sch-${randomUUID()}`,
      name: scheduleName(i),
      kind: 'server-command',
      enabled: i % 4 !== 0,
      serverIds: targets.map((s) => s.id),
      script: 'uptime',
      cadence: { kind: 'daily', time: '03:00' },
      nextRunAt: iso(now + day),
      lastRun: { at: iso(now - 3_600_000), ok: false, missed: false, message: `0/${targets.length} servers succeeded` },
      addedAt: iso(now - 400 * day),
      targets,
    };
  });
  // Newest first across every schedule, the order the core keeps them in.
  const history = [];
  for (let r = 0; r < runs; r++)
    for (const s of store.schedules) {
      const started = now - 3_600_000 - r * day;
      history.push({
        id: `run-${randomUUID()}`,
        scheduleId: s.id,
        startedAt: iso(started),
        finishedAt: iso(started + 1200),
        ok: false,
        missed: false,
        message: `0/${s.targets.length} servers succeeded`,
        results: s.targets.map((t) => ({ target: t.name, ok: false, detail: 'SSH connect to 127.0.0.1:9 failed: Connection refused' })),
      });
    }
  for (const s of store.schedules) delete s.targets;
  store.schedule_runs = history;
  store.log_retention_months = MONTHS;
  writeFileSync(file, JSON.stringify(store));

  writeEvents(join(dataDir, 'logs'), events, now);
  return { servers, schedules, runs: history.length, events };
}

/** `count` events spread evenly over the last twelve months, one file per month, oldest line first. */
function writeEvents(dir, count, now) {
  mkdirSync(dir, { recursive: true });
  const end = new Date(now);
  let written = 0;
  for (let m = MONTHS - 1; m >= 0; m--) {
    const first = Date.UTC(end.getUTCFullYear(), end.getUTCMonth() - m, 1);
    const last = m === 0 ? now - 3_600_000 : Date.UTC(end.getUTCFullYear(), end.getUTCMonth() - m + 1, 1) - 1000;
    const n = Math.floor((count * (MONTHS - m)) / MONTHS) - written;
    const month = new Date(first).toISOString().slice(0, 7);
    const path = join(dir, `events-${month}.jsonl`);
    // The core's own lines of this month stay after the older ones written here.
    const own = existsSync(path) ? readFileSync(path) : null;
    const fd = openSync(path, 'w');
    let chunk = '';
    for (let k = 0; k < n; k++) {
      const i = written + k;
      const line = {
        id: `evt-${randomUUID()}`,
        ts: new Date(first + Math.floor(((last - first) * k) / Math.max(1, n))).toISOString(),
        category: CATEGORIES[i % CATEGORIES.length],
        severity: SEVERITIES[i % SEVERITIES.length],
        title: `${EVENT_TITLE} ${pad(i, 7)}`,
        body: `metrics poll of ${serverName(i % 5000)} failed: connection refused`,
      };
      chunk += `${JSON.stringify(line)}\n`;
      if (chunk.length > 1 << 20) {
        writeSync(fd, chunk);
        chunk = '';
      }
    }
    writeSync(fd, chunk);
    if (own) writeSync(fd, own);
    closeSync(fd);
    written += n;
  }
}
