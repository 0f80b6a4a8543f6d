// The core's records as the interface reads them, described once. Answers are
// checked where they enter (the `as…` readers below): a listing that is not a
// list, or an entry that is not an object with an id, never reaches a page.

// ---- accounts -----------------------------------------------------------------

export interface User {
  id: string;
  username: string;
  role: string;
  addedAt?: string;
  displayName?: string;
  email?: string;
  appleUserId?: string | null;
}

export interface UserAccess {
  userId: string;
  serverIds: string[];
  level: string;
  features: string[];
}

/** What the signed-in member may do on one server (get_my_permissions). */
/** One local or remote directory entry. */
export interface FsEntry {
  name: string;
  path: string;
  isDir: boolean;
  isSymlink: boolean;
  size: number;
  modified: number;
}

/** How far one transfer has come ("sftp://progress"). */
export interface TransferProgress {
  serverId: string;
  remotePath: string;
  localPath: string;
  bytes: number;
  total: number;
}

export interface ServerPermissions {
  serverId: string;
  features: string[];
  writable: boolean;
}

export interface AuthState {
  hasUsers: boolean;
  currentUser: User | null;
  orgName?: string | null;
  dataDir?: string | null;
}

// ---- inventory ----------------------------------------------------------------

export interface AccessMethod {
  protocol: string;
  port: number;
  authId: string | null;
  container?: string | null;
}

export interface ServerNote {
  id: string;
  text: string;
  addedAt: string;
  updatedAt: string;
}

export interface Server {
  id: string;
  name: string;
  host: string;
  tags: string[];
  group: string | null;
  os: string;
  source: string;
  isSandbox: boolean;
  access: AccessMethod[];
  metricSource: string;
  pollIntervalSec: number;
  status: string;
  cloudProvider?: string | null;
  instanceType?: string | null;
  patchIntervalHours?: number | null;
  sourceIntegrationId?: string | null;
  sourceVmid?: number | null;
  sourceNode?: string | null;
  jumpServerId?: string | null;
  fromQuorvel?: boolean;
  dbEngine?: string | null;
  notes?: ServerNote[];
}

export interface Authentication {
  id: string;
  name: string;
  kind: string;
  hint: string;
  addedAt: string;
  fromQuorvel?: boolean;
}

export interface Integration {
  id: string;
  kind: string;
  name: string;
  status: string;
  detail: string;
  config: Record<string, string>;
}

/** One target's answer of `bulk_run`. */
export interface BulkRunResult {
  serverId: string;
  serverName: string;
  exitCode: number | null;
  ok: boolean;
  output: string;
  ms: number;
}

/** Counts of the fleet the Servers page publishes for the side menu. */
export interface FleetSummary {
  total: number;
  up: number;
  down: number;
  unknown: number;
}

// ---- event log, mail rules, notifications ----------------------------------------

export interface AppEvent {
  id: string;
  ts: string;
  category: string;
  severity: string;
  title: string;
  body: string;
  meta?: unknown;
}

export interface LogPage {
  events: AppEvent[];
  total: number;
  retentionMonths: number;
}

export interface MailRule {
  id: string;
  name: string;
  enabled: boolean;
  categories: string[];
  minSeverity: string;
  recipients: string[];
  throttleMin: number;
  addedAt: string;
}

export interface Notification {
  id: string;
  kind?: string;
  title: string;
  body: string;
  severity: string;
  addedAt: string;
  readAt?: string | null;
}

// ---- team network -------------------------------------------------------------

export interface MemberDevice {
  id: string;
  userId: string;
  name: string;
  enrolledAt: string;
  lastSeenAt: string | null;
  revoked: boolean;
}

export interface Invite {
  code: string;
  userId: string;
  addedAt: string;
  expiresAt: string;
  usedAt: string | null;
}

export interface QuorvelStatus {
  enabled: boolean;
  running: boolean;
  port: number;
  advertiseHost: string;
  certFingerprint: string;
  devices: MemberDevice[];
  invites: Invite[];
  access: UserAccess[];
}

/** This installation's membership of a team host; `host` empty means not a member. */
export interface MemberStatus {
  host: string;
  offlineFile: boolean;
  port: number;
  certFingerprint: string;
  username: string;
  ownerUserId: string;
  deviceId: string;
  snapshotVersion: string;
  lastSyncAt: string | null;
  accessLevel: string;
  features: string[];
  snapshotExpiresAt: string;
}

/** What a teammate needs to enrol (issue_invite). */
export interface IssuedInvite {
  code: string;
  expiresAt: string;
  host: string;
  port: number;
  fingerprint: string;
}

// ---- remote support ------------------------------------------------------------

export interface SupportToken {
  id: string;
  label: string;
  targetServerId: string | null;
  host: string;
  port: number;
  addedAt: string;
  expiresAt: string;
  usedAt: string | null;
  status: string;
}

export interface MintedSupportToken {
  token: string;
  expiresAt: string;
}

export interface SupportSessionOpened {
  sessionId: string;
  tokenLabel: string;
}

// ---- SSH ------------------------------------------------------------------------

/** One pinned SSH host key. */
export interface KnownHost {
  host: string;
  port: number;
  algorithm: string;
  fingerprint: string;
  addedAt: string;
}

// ---- patching -----------------------------------------------------------------

export interface PatchUpdate {
  name: string;
  current: string;
  candidate: string;
  security: boolean;
}

/** A server's latest update scan. */
export interface PatchStatus {
  serverId: string;
  pm: string;
  updates: PatchUpdate[];
  rebootRequired: boolean;
  scannedAt: string;
  error?: string;
}

/** One update run. */
export interface PatchApplyResult {
  id: string;
  serverId: string;
  startedAt: string;
  finishedAt: string;
  ok: boolean;
  dryRun: boolean;
  securityOnly: boolean;
  exitCode?: number | null;
  output: string;
}

/** Patch statuses as they enter: entries without a server id are dropped. */
export function asPatchStatuses(value: unknown): PatchStatus[] {
  if (!Array.isArray(value)) return [];
  return value.filter((v): v is PatchStatus => !!v && typeof v === 'object' && typeof (v as PatchStatus).serverId === 'string' && Array.isArray((v as PatchStatus).updates));
}

// ---- where answers enter --------------------------------------------------------

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** A listing of records with ids: anything else in it is left out. */
export function asList<T extends { id: string }>(value: unknown): T[] {
  if (!Array.isArray(value)) return [];
  return value.filter((e): e is T => isObject(e) && typeof e.id === 'string');
}

/** One record with an id, or null. */
export function asRecord<T extends { id: string }>(value: unknown): T | null {
  return isObject(value) && typeof value.id === 'string' ? (value as T) : null;
}

/** A page of events; a malformed answer reads as an empty page. */
export function asLogPage(value: unknown): LogPage {
  if (!isObject(value)) return { events: [], total: 0, retentionMonths: 0 };
  return {
    events: asList<AppEvent>(value.events),
    total: typeof value.total === 'number' ? value.total : 0,
    retentionMonths: typeof value.retentionMonths === 'number' ? value.retentionMonths : 0,
  };
}

// ---- scheduler ----------------------------------------------------------------

export interface Cadence {
  kind: string;
  at?: string | null;
  everyMin?: number | null;
  time?: string | null;
  weekday?: number | null;
}

export type CfScheduleAction =
  | { kind: 'batch'; op: string; zoneIds: string[] }
  | { kind: 'ssl'; mode: string; zoneIds: string[] };

export interface ScheduleRunSummary {
  at: string;
  ok: boolean;
  missed: boolean;
  message: string;
}

export interface Schedule {
  id: string;
  name: string;
  kind: string;
  enabled: boolean;
  serverIds: string[];
  script: string;
  cfAction?: CfScheduleAction | null;
  cadence: Cadence;
  nextRunAt?: string | null;
  lastRun?: ScheduleRunSummary | null;
  addedAt: string;
}

export interface ScheduleInput {
  name: string;
  kind: string;
  enabled: boolean;
  serverIds: string[];
  script: string;
  cfAction?: CfScheduleAction;
  cadence: Cadence;
}

export interface ScheduleRunTargetResult {
  target: string;
  ok: boolean;
  detail: string;
}

export interface ScheduleRun {
  id: string;
  scheduleId: string;
  startedAt: string;
  finishedAt: string;
  ok: boolean;
  missed: boolean;
  message: string;
  results: ScheduleRunTargetResult[];
}

/** The pin listing; entries without a host and a port are left out. */
export function asKnownHosts(value: unknown): KnownHost[] {
  if (!Array.isArray(value)) return [];
  return value.filter((e): e is KnownHost => isObject(e) && typeof e.host === 'string' && typeof e.port === 'number');
}

/** A list of ids (or names); anything but text in it is left out. */
export function asIds(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((e): e is string => typeof e === 'string') : [];
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const textOrNull = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** Whether this installation is a member of someone else's team; anything odd reads as not a member. */
export function asMemberStatus(value: unknown): MemberStatus {
  const v = isObject(value) ? value : {};
  return {
    host: text(v.host),
    offlineFile: v.offlineFile === true,
    port: num(v.port),
    certFingerprint: text(v.certFingerprint),
    username: text(v.username),
    ownerUserId: text(v.ownerUserId),
    deviceId: text(v.deviceId),
    snapshotVersion: text(v.snapshotVersion),
    lastSyncAt: textOrNull(v.lastSyncAt),
    accessLevel: text(v.accessLevel),
    features: asIds(v.features),
    snapshotExpiresAt: text(v.snapshotExpiresAt),
  };
}

/** The team host's state; entries without their key are left out, missing lists read as empty. */
export function asQuorvelStatus(value: unknown): QuorvelStatus | null {
  if (!isObject(value)) return null;
  const objects = (list: unknown, key: string) => (Array.isArray(list) ? list.filter((a): a is Record<string, unknown> => isObject(a) && typeof a[key] === 'string') : []);
  return {
    enabled: value.enabled === true,
    running: value.running === true,
    port: num(value.port),
    advertiseHost: text(value.advertiseHost),
    certFingerprint: text(value.certFingerprint),
    devices: objects(value.devices, 'id').map((d) => ({
      id: d.id as string,
      userId: text(d.userId),
      name: text(d.name),
      enrolledAt: text(d.enrolledAt),
      lastSeenAt: textOrNull(d.lastSeenAt),
      revoked: d.revoked === true,
    })),
    invites: objects(value.invites, 'code').map((i) => ({ code: i.code as string, userId: text(i.userId), addedAt: text(i.addedAt), expiresAt: text(i.expiresAt), usedAt: textOrNull(i.usedAt) })),
    access: objects(value.access, 'userId').map((a) => ({
      userId: a.userId as string,
      serverIds: asIds(a.serverIds),
      level: typeof a.level === 'string' ? a.level : 'read',
      features: asIds(a.features),
    })),
  };
}

/** An issued invitation; null when the answer lacks its code. */
export function asIssuedInvite(value: unknown): IssuedInvite | null {
  if (!isObject(value) || typeof value.code !== 'string') return null;
  return { code: value.code, expiresAt: text(value.expiresAt), host: text(value.host), port: num(value.port), fingerprint: text(value.fingerprint) };
}

/** The signed-in account's id from auth_state, or null. */
export function currentUserId(value: unknown): string | null {
  if (!isObject(value) || !isObject(value.currentUser)) return null;
  return typeof value.currentUser.id === 'string' ? value.currentUser.id : null;
}

// ---- Cloudflare ------------------------------------------------------------

export interface CfZoneSummary { id: string; name: string; status: string; plan: string; sslMode: string; wafEnabled: boolean; alwaysHttps: boolean; recordCount: number }
export interface DomainExpiry { zoneId: string; domain: string; daysLeft?: number | null; expiresOn?: string | null; error?: string | null }
export interface DnsRecord { id: string; zoneId: string; type: string; name: string; content: string; proxied: boolean; ttl: number; priority?: number; data?: unknown }
export interface BindExport { zoneId: string; zoneName: string; bind: string; records: number }
export interface CfZoneResult { zoneId: string; zoneName: string; ok: boolean; message: string }
export interface CfBatchZoneResult extends CfZoneResult { skipped: boolean }
export interface CfSettingOption { id: string; label: string; value: string; editable: boolean; kind: string; options?: string[] }
export interface CfAccessRule { id: string; mode: string; target: string; value: string; notes: string; addedOn: string; scope: string }
export interface CfThreatCount { ts: string; requests: number; threats: number }
export interface CfAnalytics { zoneId: string; sinceHours: number; requests: number; bytes: number; threats: number; pageViews: number; cachedRequests: number; cachedBytes: number; series: CfThreatCount[] }
export interface CfWafRuleset { id: string; name: string; phase: string; kind: string; rules: number; lastUpdated: string }
export interface CfCertPack { id: string; hosts: string[]; issuer: string; status: string; expiresOn: string; type: string }
