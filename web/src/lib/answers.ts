// Where the core's answers enter the interface: a listing that is not a list,
// or an entry that is not an object with its key, never reaches a page. The
// records themselves are typed by the module generated from the core's
// command table.
import type { AppEvent, IssuedInvite, KnownHost, LogPage, MemberEnrollment, PatchStatus, QuorvelStatus, ServerPermissions } from '../generated/commands';

/** A feature a grant opens. */
export type TeamFeature = ServerPermissions['features'][number];

/** How far one transfer has come ("sftp://progress"): an event's payload, which the command table does not describe. */
export interface TransferProgress {
  serverId: string;
  remotePath: string;
  localPath: string;
  bytes: number;
  total: number;
}

/** This installation's membership of a team host as the interface reads it; `host` empty means not a member. */
export type MemberStatus = Omit<MemberEnrollment, 'logsCursor' | 'features'> & { features: string[] };

/** Patch statuses as they enter: entries without a server id are dropped. */
export function asPatchStatuses(value: unknown): PatchStatus[] {
  if (!Array.isArray(value)) return [];
  return value.filter((v): v is PatchStatus => !!v && typeof v === 'object' && typeof (v as PatchStatus).serverId === 'string' && Array.isArray((v as PatchStatus).updates));
}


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
    ...(typeof v.revokedHost === 'string' && v.revokedHost ? { revokedHost: v.revokedHost } : {}),
    ...(typeof v.revokedAt === 'string' ? { revokedAt: v.revokedAt } : {}),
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
      tokenHash: text(d.tokenHash),
      revoked: d.revoked === true,
    })),
    invites: objects(value.invites, 'code').map((i) => ({ code: i.code as string, userId: text(i.userId), addedAt: text(i.addedAt), expiresAt: text(i.expiresAt), usedAt: textOrNull(i.usedAt), usedByDevice: textOrNull(i.usedByDevice) })),
    access: objects(value.access, 'userId').map((a) => ({
      userId: a.userId as string,
      serverIds: asIds(a.serverIds),
      level: typeof a.level === 'string' ? a.level : 'read',
      // The core reads grants' features by name, so every one it lists is known.
      features: asIds(a.features) as TeamFeature[],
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

