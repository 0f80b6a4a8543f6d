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

export interface QuorvelStatus {
  enabled: boolean;
  running?: boolean;
  access: UserAccess[];
}

export interface MemberStatus {
  host?: string;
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
