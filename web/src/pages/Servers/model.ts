// The fixed tables of the server form and the rules of the Servers page that
// need no view.

import type { ArgsOf } from '../../lib/ipc';
import type { AccessMethod, Authentication, BulkRunResult, Integration, Server, ServerNote, ServerPermissions } from '../../generated/commands';
import type { TeamFeature } from '../../lib/answers';
import type { FleetSummary } from '../../lib/inventory';
import type { DiskUsage, Metrics } from '../../generated/commands';

export type { DiskUsage, Metrics };

export type { AccessMethod, Authentication, BulkRunResult, FleetSummary, Integration, Server, ServerNote, ServerPermissions };

export { normaliseServer, normaliseServers } from '../../lib/inventory';

// ---- fixed tables -----------------------------------------------------------

export const OS_CHOICES: readonly (readonly [string, string])[] = [
  ['linux', 'Linux'],
  ['windows', 'Windows'],
  ['unknown', 'Unknown'],
];

export const CLOUD_PROVIDERS: readonly string[] = ['AWS', 'Google Cloud', 'Azure', 'Yandex Cloud', 'DigitalOcean', 'Hetzner', 'OVH', 'Other'];

export const METRIC_SOURCES: readonly (readonly [string, string])[] = [
  ['ssh-poll', 'SSH poll'],
  ['agent', 'Agent'],
  ['none', 'None'],
];

const SOURCE_LABELS: Record<string, string> = { manual: 'Manual', pve: 'Proxmox VE', vmware: 'VMware', sandbox: 'Sandbox' };

export function sourceLabel(source: string): string {
  return SOURCE_LABELS[source] ?? source;
}

export function osLabel(os: string): string {
  return OS_CHOICES.find(([v]) => v === os)?.[1] ?? os;
}

export type FormProtocol = 'ssh' | 'vnc' | 'rdp';
export const FORM_PROTOCOLS: readonly FormProtocol[] = ['ssh', 'vnc', 'rdp'];
export const DEFAULT_PORTS: Record<FormProtocol, number> = { ssh: 22, vnc: 5900, rdp: 3389 };
export const KINDS_FOR: Record<FormProtocol, readonly string[]> = { ssh: ['ssh-key', 'password'], vnc: ['password'], rdp: ['password'] };

export function isFormProtocol(p: string): p is FormProtocol {
  return (FORM_PROTOCOLS as readonly string[]).includes(p);
}

export interface DbEngine {
  key: string;
  label: string;
  managed: boolean;
}

export const DB_ENGINES: readonly DbEngine[] = [
  { key: 'postgresql', label: 'PostgreSQL', managed: false },
  { key: 'mysql', label: 'MySQL', managed: false },
  { key: 'mariadb', label: 'MariaDB', managed: false },
  { key: 'mssql', label: 'Microsoft SQL Server', managed: false },
  { key: 'mongodb', label: 'MongoDB (NoSQL)', managed: false },
  { key: 'redis', label: 'Redis (NoSQL)', managed: false },
  { key: 'aws-rds', label: 'Amazon RDS', managed: true },
  { key: 'aws-aurora', label: 'Amazon Aurora', managed: true },
  { key: 'gcp-cloudsql', label: 'Google Cloud SQL', managed: true },
  { key: 'azure-sql', label: 'Azure SQL', managed: true },
  { key: 'cloud-other', label: 'Other managed / cloud DB', managed: true },
];

export const DB_ENGINE_NOTE =
  'Marks this as a DB server and adds the Database test (a ready per-engine query benchmark over SSH). Managed/cloud engines need an endpoint + credentials — coming in a later release.';

export const JUMP_NOTE =
  "SSH to this server first hops through the selected server (which needs its own SSH access + bound credential). Nested jump hosts aren't supported.";

export const SANDBOX_WARNING = 'Not a production server — commands may leave it completely unstable (that is the point).';

export const NEED_AUTH_TOAST = 'Bind a compatible authentication in Access before connecting';

// ---- small text rules -------------------------------------------------------

export function plural(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? '' : 's'}`;
}

/** Tags as the form takes them: split at commas, trimmed, blanks dropped. */
export function splitTags(text: string): string[] {
  return text
    .split(',')
    .map((t) => t.trim())
    .filter((t) => t !== '');
}

export function blankToNull(text: string): string | null {
  const t = text.trim();
  return t === '' ? null : t;
}

/** A port field: digits give that number, anything else (and 0) the protocol's default. */
export function portOrDefault(text: string, fallback: number): number {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return fallback;
  const n = Number(t);
  return n === 0 ? fallback : n;
}

/** The interval as typed; only an empty, non-numeric or zero field becomes 15. A fraction goes to the core, which refuses it. */
export function intervalOrDefault(text: string): number {
  const t = text.trim();
  if (t === '') return 15;
  const n = Number(t);
  return !Number.isFinite(n) || n === 0 ? 15 : n;
}

export function sshMethod(server: Pick<Server, 'access'>): AccessMethod | undefined {
  return server.access.find((a) => a.protocol === 'ssh');
}

export function hasBoundSsh(server: Pick<Server, 'access'>): boolean {
  const ssh = sshMethod(server);
  return !!ssh && !!ssh.authId;
}

/** "user@host:port", where the user is the bound credential's hint up to the first " · ". */
export function sshAddress(server: Server, auths: readonly Authentication[]): string {
  const ssh = sshMethod(server);
  if (!ssh) return `${server.host} · SSH not configured`;
  const auth = ssh.authId ? auths.find((a) => a.id === ssh.authId) : undefined;
  const user = auth ? String(auth.hint ?? '').split(' · ')[0] : 'unbound';
  return `${user}@${server.host}:${ssh.port}`;
}

/**
 * The container whose shell the server's terminal opens: the first docker
 * method decides, as in the core; without a container there the terminal is SSH.
 */
export function terminalContainer(server: Pick<Server, 'access'>): string | null {
  const docker = server.access.find((a) => a.protocol === 'docker');
  return docker?.container ? docker.container : null;
}

/** The line under the server's name: the SSH login, or the container and the engine it runs on. */
export function terminalAddress(server: Server, auths: readonly Authentication[]): string {
  const container = terminalContainer(server);
  if (container === null) return sshAddress(server, auths);
  const engine = server.host === '' || server.host === 'local' ? 'local docker engine' : server.host;
  return `container ${container} · ${engine}`;
}

/** A docker method opens a shell in a container over the host's own access; it never takes a credential. */
export function needsAuthentication(server: Server): boolean {
  // A team server's sign-in is its host's business: a member without the credential reaches it through the host.
  return !server.fromQuorvel && server.metricSource !== 'pve' && server.access.some((a) => a.protocol !== 'docker' && !a.authId);
}

/** Whether files can be opened: over a bound SSH login, or through the team host that supplied the server. */
export function filesReachable(server: Pick<Server, 'access' | 'fromQuorvel'>): boolean {
  return hasBoundSsh(server) || server.fromQuorvel === true;
}

/** Candidates for a jump host: other servers with SSH access that do not hop themselves. */
export function jumpCandidates(servers: readonly Server[], selfId: string | null): Server[] {
  return servers.filter((s) => s.id !== selfId && !!sshMethod(s) && !s.jumpServerId);
}

export function jumpDependents(servers: readonly Server[], selfId: string): Server[] {
  return servers.filter((s) => s.id !== selfId && s.jumpServerId === selfId);
}

// ---- permissions ------------------------------------------------------------

/**
 * What the shell hands the page: null for an administrator, else the member's
 * per-server entries. Grants in the stored form ({serverIds, level}) are read too.
 */
export function normalisePermissions(isAdmin: boolean, grants: readonly unknown[]): ServerPermissions[] | null {
  if (isAdmin) return null;
  const out: ServerPermissions[] = [];
  for (const g of grants) {
    if (!g || typeof g !== 'object') continue;
    const e = g as Record<string, unknown>;
    // Grants come from the core, which reads their features by name: each one is known.
    const features = (Array.isArray(e.features) ? e.features.filter((f): f is string => typeof f === 'string') : []) as TeamFeature[];
    if (typeof e.serverId === 'string') out.push({ serverId: e.serverId, features, writable: e.writable === true, ...(typeof e.terminalRefused === 'string' ? { terminalRefused: e.terminalRefused } : {}) });
    else if (Array.isArray(e.serverIds))
      for (const id of e.serverIds) if (typeof id === 'string') out.push({ serverId: id, features, writable: e.level === 'write' });
  }
  return out;
}

export function featureAllowed(perms: readonly ServerPermissions[] | null, serverId: string, feature: string): boolean {
  if (perms === null) return true;
  return perms.some((p) => p.serverId === serverId && p.features.includes(feature as TeamFeature));
}

/** The core's sentence for a terminal it would refuse on this server, if it gave one. */
export function terminalRefusal(perms: readonly ServerPermissions[] | null, serverId: string): string | null {
  return perms?.find((p) => p.serverId === serverId)?.terminalRefused ?? null;
}

export function serverWritable(perms: readonly ServerPermissions[] | null, serverId: string): boolean {
  if (perms === null) return true;
  return perms.some((p) => p.serverId === serverId && p.writable);
}

export interface CardRights {
  protocols: boolean;
  files: boolean;
  tests: boolean;
  metrics: boolean;
}

export function cardRights(perms: readonly ServerPermissions[] | null, serverId: string): CardRights {
  const writable = serverWritable(perms, serverId);
  return {
    protocols: featureAllowed(perms, serverId, 'terminal') && writable,
    files: featureAllowed(perms, serverId, 'files'),
    tests: featureAllowed(perms, serverId, 'metrics') || (featureAllowed(perms, serverId, 'commands') && writable),
    metrics: featureAllowed(perms, serverId, 'metrics'),
  };
}

// ---- metrics ----------------------------------------------------------------

// JSON has no infinity: the core writes a non-finite figure as null, and
// `null >= 0` holds in JavaScript, so every figure is checked finite first.
export const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const pctOk = (v: unknown) => finite(v) && v >= 0 && v <= 100;
const sizeOk = (v: unknown) => finite(v) && v >= 0;

/**
 * Whether an answer has the shape the views draw from: the usage and size
 * figures finite numbers, every disk a record with a mount. Ranges and
 * freshness are the fleet rule's matter; the figures only shown in passing
 * (load, uptime, process count) are checked where they are shown.
 */
export function figuresUsable(m: unknown): m is Metrics {
  if (!m || typeof m !== 'object') return false;
  const r = m as Record<string, unknown>;
  if (typeof r.updatedAt !== 'string') return false;
  for (const k of ['cpuPct', 'memPct', 'memUsedGb', 'memTotalGb', 'netRxKbps', 'netTxKbps'] as const) if (!finite(r[k])) return false;
  if (!Array.isArray(r.disks)) return false;
  return r.disks.every((d: unknown) => {
    if (!d || typeof d !== 'object') return false;
    const e = d as Record<string, unknown>;
    return typeof e.mount === 'string' && finite(e.usedGb) && finite(e.totalGb) && finite(e.pct);
  });
}

export function metricsFresh(server: Pick<Server, 'status' | 'metricSource' | 'pollIntervalSec'>, m: Metrics | undefined, now: number): boolean {
  if (!m || server.status === 'down' || server.metricSource === 'none') return false;
  const at = Date.parse(m.updatedAt);
  if (!Number.isFinite(at)) return false;
  const interval = !server.pollIntervalSec ? 15 : Math.max(5, server.pollIntervalSec);
  const window = Math.max(30_000, 3 * interval * 1000);
  if (at - now > 5_000 || now - at > window) return false;
  if (!figuresUsable(m)) return false;
  if (!pctOk(m.cpuPct) || !pctOk(m.memPct)) return false;
  if (!(m.memTotalGb > 0) || !sizeOk(m.memUsedGb) || m.memUsedGb > m.memTotalGb) return false;
  if (!sizeOk(m.netRxKbps) || !sizeOk(m.netTxKbps)) return false;
  return m.disks.every((d) => d.totalGb > 0 && sizeOk(d.usedGb) && d.usedGb <= d.totalGb && pctOk(d.pct));
}

export type StatusWord = 'Up' | 'Down' | 'Unverified';

export function statusWord(server: Server, m: Metrics | undefined, now: number): StatusWord {
  if (server.status === 'up' || (server.status === 'unknown' && metricsFresh(server, m, now))) return 'Up';
  if (server.status === 'down') return 'Down';
  return 'Unverified';
}

/**
 * What of the fleet summary the records alone decide, and the servers whose
 * word hangs on their figures (an unknown status reads "Up" while fresh
 * figures say so): made when the list or the grants change, not at each tick.
 */
export interface SummaryBase {
  counts: FleetSummary;
  byFigures: ReadonlyMap<string, Server>;
}

export function summaryBase(servers: readonly Server[], perms: readonly ServerPermissions[] | null): SummaryBase {
  const counts = { total: 0, up: 0, down: 0, unknown: 0 };
  const byFigures = new Map<string, Server>();
  for (const s of servers) {
    if (!featureAllowed(perms, s.id, 'metrics')) continue;
    counts.total++;
    if (s.status === 'up') counts.up++;
    else if (s.status === 'down') counts.down++;
    else {
      counts.unknown++;
      if (s.status === 'unknown') byFigures.set(s.id, s);
    }
  }
  return { counts, byFigures };
}

/** The summary at `now`: the records' counts with each server turned "Up" by fresh figures; walks the shorter of the answers held and those servers. */
export function summaryAt(base: SummaryBase, metrics: ReadonlyMap<string, Metrics>, now: number): FleetSummary {
  const counts = { ...base.counts };
  const turn = (s: Server | undefined, m: Metrics | undefined) => {
    if (s && m && metricsFresh(s, m, now)) {
      counts.up++;
      counts.unknown--;
    }
  };
  if (metrics.size < base.byFigures.size) for (const [id, m] of metrics) turn(base.byFigures.get(id), m);
  else for (const [id, s] of base.byFigures) turn(s, metrics.get(id));
  return counts;
}

export function fleetSummary(servers: readonly Server[], perms: readonly ServerPermissions[] | null, metrics: ReadonlyMap<string, Metrics>, now: number): FleetSummary {
  return summaryAt(summaryBase(servers, perms), metrics, now);
}

// ---- filters ----------------------------------------------------------------

export type MetricKey = 'cpuCores' | 'cpuPct' | 'ramUsedGb' | 'ramCapacityGb' | 'ramPct' | 'netRxKbps' | 'netTxKbps' | 'diskMaxPct' | 'diskPct';
/** The facts a condition can test: key, label, unit. */
export const METRIC_OPTIONS: readonly (readonly [MetricKey, string, string])[] = [
  ['cpuCores', 'CPU cores', 'cores'],
  ['cpuPct', 'CPU usage', '%'],
  ['ramUsedGb', 'RAM used', 'GB'],
  ['ramCapacityGb', 'RAM capacity', 'GB'],
  ['ramPct', 'RAM usage', '%'],
  ['netRxKbps', 'Network download', 'kbit/s'],
  ['netTxKbps', 'Network upload', 'kbit/s'],
  ['diskMaxPct', 'Disk max usage (any volume)', '%'],
  ['diskPct', 'Disk usage (main volume)', '%'],
];

export function metricUnit(key: MetricKey): string {
  return METRIC_OPTIONS.find(([k]) => k === key)?.[2] ?? '';
}
export type Operator = '=' | '!=' | '>' | '>=' | '<' | '<=';
export const OPERATORS: readonly Operator[] = ['=', '!=', '>', '>=', '<', '<='];

export interface Condition {
  metric: MetricKey;
  op: Operator;
  value: string;
}

/** A condition as it is added: one that every reachable server meets until it is edited. */
export function newCondition(): Condition {
  return { metric: 'cpuPct', op: '>=', value: '0' };
}

export const ANY_PROVIDER = '';
export const UNSPECIFIED_PROVIDER = '\u0000unspecified';

export interface Filters {
  search: string;
  group: string;
  source: string;
  tags: string[];
  provider: string;
  conditions: Condition[];
}

export const NO_FILTERS: Filters = { search: '', group: '', source: '', tags: [], provider: ANY_PROVIDER, conditions: [] };

/** The volume a card shows: the root, else the Windows system drive, else any drive letter, else a Proxmox guest's allocation. */
export function mainVolume(disks: readonly DiskUsage[]): DiskUsage | undefined {
  const trimmed = (d: DiskUsage) => String(d.mount).trim();
  return (
    disks.find((d) => d.mount === '/') ??
    disks.find((d) => /^c:\\?$/i.test(trimmed(d))) ??
    disks.find((d) => /^[a-z]:\\?$/i.test(trimmed(d))) ??
    disks.find((d) => String(d.mount).toLowerCase() === 'allocated') ??
    disks[0]
  );
}

export function metricValue(m: Metrics, key: MetricKey): number | undefined {
  switch (key) {
    case 'cpuCores':
      return m.cpuCores;
    case 'cpuPct':
      return m.cpuPct;
    case 'ramUsedGb':
      return m.memUsedGb;
    case 'ramCapacityGb':
      return m.memTotalGb;
    case 'ramPct':
      return m.memPct;
    case 'netRxKbps':
      return m.networkAvailable ? m.netRxKbps : undefined;
    case 'netTxKbps':
      return m.networkAvailable ? m.netTxKbps : undefined;
    case 'diskMaxPct': {
      const pcts = m.disks.map((d) => d.pct).filter(pctOk);
      return pcts.length ? Math.max(...pcts) : undefined;
    }
    case 'diskPct':
      return mainVolume(m.disks)?.pct;
  }
}

function compare(a: number, op: Operator, b: number): boolean {
  switch (op) {
    case '=':
      return a === b;
    case '!=':
      return a !== b;
    case '>':
      return a > b;
    case '>=':
      return a >= b;
    case '<':
      return a < b;
    case '<=':
      return a <= b;
  }
}

export function conditionHolds(c: Condition, m: Metrics): boolean {
  if (!METRIC_OPTIONS.some(([k]) => k === c.metric) || !OPERATORS.includes(c.op)) return false;
  if (c.value.trim() === '') return false;
  const want = Number(c.value);
  if (!Number.isFinite(want) || want < 0) return false;
  const have = metricValue(m, c.metric);
  if (have === undefined || !Number.isFinite(have) || have < 0) return false;
  return compare(have, c.op, want);
}

// Records are never changed in place (a changed server is a new record), so
// each one's text is made once, at the first search that reads it.
const searchTexts = new WeakMap<Server, string>();

export function searchText(s: Server): string {
  let text = searchTexts.get(s);
  if (text === undefined) searchTexts.set(s, (text = [s.name, s.host, s.group ?? '', s.source, ...s.tags].join(' ').toLowerCase()));
  return text;
}

export interface FilterContext {
  perms: readonly ServerPermissions[] | null;
  metrics: ReadonlyMap<string, Metrics>;
  now: number;
}

/** The test of `f`, made once for a pass over the fleet (the search text is trimmed and lowered once, not per server). */
export function serverFilter(f: Filters, ctx: FilterContext): (s: Server) => boolean {
  const q = f.search.trim().toLowerCase();
  return (s) => {
    if (q !== '' && !searchText(s).includes(q)) return false;
    if (f.group !== '' && (s.group ?? '') !== f.group) return false;
    if (f.source !== '' && s.source !== f.source) return false;
    if (f.tags.length > 0 && !s.tags.some((t) => f.tags.includes(t))) return false;
    if (f.provider === UNSPECIFIED_PROVIDER ? !!s.cloudProvider : f.provider !== ANY_PROVIDER && s.cloudProvider !== f.provider) return false;
    if (f.conditions.length > 0) {
      if (!featureAllowed(ctx.perms, s.id, 'metrics')) return false;
      const m = ctx.metrics.get(s.id);
      if (!m || !metricsFresh(s, m, ctx.now)) return false;
      if (!f.conditions.every((c) => conditionHolds(c, m))) return false;
    }
    return true;
  };
}

export function matchesFilters(s: Server, f: Filters, ctx: FilterContext): boolean {
  return serverFilter(f, ctx)(s);
}

/**
 * The overview tile's count among the servers `shown` answers for: those whose
 * valid, fresh figures show a disk at 80 % or more. Only servers with figures
 * can count, so it walks the answers held, not the fleet.
 */
export function nearlyFullAmong(shown: (id: string) => Server | undefined, ctx: FilterContext): number {
  let n = 0;
  for (const [id, m] of ctx.metrics) {
    const s = shown(id);
    if (s && featureAllowed(ctx.perms, id, 'metrics') && metricsFresh(s, m, ctx.now) && m.disks.some((d) => d.pct >= 80)) n++;
  }
  return n;
}

/** The overview tile: servers whose valid, fresh figures show a disk at 80 % or more. */
export function nearlyFullCount(servers: readonly Server[], ctx: FilterContext): number {
  const byId = new Map(servers.map((s) => [s.id, s]));
  return nearlyFullAmong((id) => byId.get(id), ctx);
}

export function filtersActive(f: Filters): boolean {
  return f.search.trim() !== '' || f.group !== '' || f.source !== '' || f.tags.length > 0 || f.provider !== ANY_PROVIDER || f.conditions.length > 0;
}

const byText = (a: string, b: string) => a.localeCompare(b);

export function groupsOf(servers: readonly Server[]): string[] {
  return [...new Set(servers.map((s) => s.group).filter((g): g is string => !!g))].sort(byText);
}

export function sourcesOf(servers: readonly Server[]): string[] {
  return [...new Set(servers.map((s) => s.source))].sort(byText);
}

export function providersOf(servers: readonly Server[]): string[] {
  return [...new Set(servers.map((s) => s.cloudProvider).filter((p): p is string => !!p))].sort(byText);
}

export function tagCounts(servers: readonly Server[]): [string, number][] {
  const counts = new Map<string, number>();
  for (const s of servers)
    s.tags.forEach((t, i) => {
      // A tag a server carries twice counts once.
      if (s.tags.indexOf(t) === i) counts.set(t, (counts.get(t) ?? 0) + 1);
    });
  return [...counts.entries()].sort((a, b) => byText(a[0], b[0]));
}

/** The filter bar's choices of one list, made once per list (a page opened again finds them made). */
export interface Facets {
  groups: string[];
  sources: string[];
  tags: [string, number][];
  providers: string[];
}
const facetsOf = new WeakMap<readonly Server[], Facets>();
export function facets(servers: readonly Server[]): Facets {
  let f = facetsOf.get(servers);
  if (!f) facetsOf.set(servers, (f = { groups: groupsOf(servers), sources: sourcesOf(servers), tags: tagCounts(servers), providers: providersOf(servers) }));
  return f;
}

/** Servers that an integration card on the page shows are kept out of the main list; a list without any is itself. */
export function mainList(servers: readonly Server[], integrationCards: ReadonlySet<string>): readonly Server[] {
  const carded = (s: Server) => s.source === 'pve' && !!s.sourceIntegrationId && integrationCards.has(s.sourceIntegrationId);
  return servers.some(carded) ? servers.filter((s) => !carded(s)) : servers;
}

/** A Proxmox record counts once it names a host; the built-in record without one is only a catalogue entry. */
export function configuredPve(integrations: readonly Integration[]): Integration[] {
  return integrations.filter((i) => i.kind === 'pve' && !!i.config?.host);
}

export function subtitle(servers: number, pve: number): string {
  return `${servers} saved server${servers === 1 ? '' : 's'} · ${pve} Proxmox integration${pve === 1 ? '' : 's'}`;
}

// ---- the server form --------------------------------------------------------

export interface AccessRow {
  on: boolean;
  port: string;
  authId: string;
}

export interface ServerForm {
  name: string;
  host: string;
  group: string;
  os: string;
  tags: string;
  cloudProvider: string;
  instanceType: string;
  rows: Record<FormProtocol, AccessRow>;
  jumpServerId: string;
  metricSource: string;
  pollIntervalSec: string;
  dbEngine: string;
  isSandbox: boolean;
}

export function formFor(server: Server | null, defaults: { sshPort: string; pollInterval: string }): ServerForm {
  const row = (p: FormProtocol): AccessRow => {
    const m = server?.access.find((a) => a.protocol === p);
    if (m) return { on: true, port: String(m.port), authId: m.authId ?? '' };
    const port = p === 'ssh' ? defaults.sshPort : String(DEFAULT_PORTS[p]);
    return { on: !server && p === 'ssh', port, authId: '' };
  };
  return {
    name: server?.name ?? '',
    host: server?.host ?? '',
    group: server?.group ?? '',
    os: server?.os ?? 'linux',
    tags: server ? server.tags.join(', ') : '',
    cloudProvider: server?.cloudProvider ?? '',
    instanceType: server?.instanceType ?? '',
    rows: { ssh: row('ssh'), vnc: row('vnc'), rdp: row('rdp') },
    jumpServerId: server?.jumpServerId ?? '',
    metricSource: server?.metricSource ?? 'ssh-poll',
    pollIntervalSec: server ? String(server.pollIntervalSec) : defaults.pollInterval,
    dbEngine: server?.dbEngine ?? '',
    isSandbox: server?.isSandbox ?? false,
  };
}

export function formReady(f: ServerForm): boolean {
  return f.name.trim() !== '' && f.host.trim() !== '';
}

/**
 * The access list the form sends. The form shows one row each for SSH, VNC
 * and RDP and rebuilds the first method of those protocols from its rows;
 * every other method of the edited server (docker with its container, or a
 * second entry of a protocol whose row stays ticked) is kept after them, so
 * saving the form never drops what it cannot show.
 */
export function formAccess(f: ServerForm, edited: Server | null): AccessMethod[] {
  const stored = edited?.access ?? [];
  const rebuilt: AccessMethod[] = [];
  for (const p of FORM_PROTOCOLS) {
    const row = f.rows[p];
    if (!row.on) continue;
    const method: AccessMethod = { protocol: p, port: portOrDefault(row.port, DEFAULT_PORTS[p]), authId: row.authId === '' ? null : row.authId };
    const before = stored.find((a) => a.protocol === p);
    if (before?.container) method.container = before.container;
    rebuilt.push(method);
  }
  const kept = stored.filter((a, i) => {
    if (!isFormProtocol(a.protocol)) return true;
    const first = stored.findIndex((b) => b.protocol === a.protocol) === i;
    return !first && f.rows[a.protocol].on;
  });
  return [...rebuilt, ...kept];
}

export function formRecord(f: ServerForm, edited: Server | null): ArgsOf<'add_server'>['input'] {
  return {
    name: f.name.trim(),
    host: f.host.trim(),
    group: blankToNull(f.group),
    os: f.os,
    tags: splitTags(f.tags),
    source: f.isSandbox ? 'sandbox' : (edited?.source ?? 'manual'),
    isSandbox: f.isSandbox,
    access: formAccess(f, edited),
    metricSource: f.metricSource,
    pollIntervalSec: intervalOrDefault(f.pollIntervalSec),
    jumpServerId: f.jumpServerId === '' ? null : f.jumpServerId,
    dbEngine: f.dbEngine === '' ? null : f.dbEngine,
    cloudProvider: f.cloudProvider === '' ? null : f.cloudProvider,
    instanceType: blankToNull(f.instanceType),
  };
}

/** The provider choices, with a stored value outside the list offered too so an edit keeps it. */
export function providerChoices(current: string): string[] {
  return current !== '' && !CLOUD_PROVIDERS.includes(current) ? [...CLOUD_PROVIDERS, current] : [...CLOUD_PROVIDERS];
}

export function credentialsFor(protocol: FormProtocol, auths: readonly Authentication[]): Authentication[] {
  return auths.filter((a) => KINDS_FOR[protocol].includes(a.kind));
}

// ---- batch runs ---------------------------------------------------------------

function base64Utf8(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
}

/** The syntax check sent for a dry run: the script travels base64-encoded and only `sh -n` reads it. */
export function dryRunCommand(script: string): string {
  return `printf %s '${base64Utf8(script)}' | base64 -d | sh -n && echo '[dry-run] syntax OK — nothing was executed'`;
}

// ---- notes ------------------------------------------------------------------

function randomBase36(n: number): string {
  const bytes = new Uint8Array(n);
  crypto.getRandomValues(bytes);
  return [...bytes].map((b) => (b % 36).toString(36)).join('');
}

export function newNoteId(now: number = Date.now()): string {
  return `note_${now.toString(36)}_${randomBase36(6)}`;
}

export function noteTitle(text: string): string {
  const line = text.split(/\r?\n/).find((l) => l.trim() !== '');
  return line ? line.trim() : 'New note';
}

export function noteCount(n: number): string {
  return n === 1 ? '1 note' : `${n} notes`;
}
