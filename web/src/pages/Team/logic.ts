// Text and grant rules of the Members and Server tabs, kept apart from the views.
import type { QuorvelStatus, User, UserAccess } from '../../generated/commands';
import type { MemberStatus, TeamFeature } from '../../lib/answers';

export type { MemberStatus, QuorvelStatus };

export interface ServerRow {
  id: string;
  name: string;
  host: string;
}

export type Feature = TeamFeature;

/** The six feature rights in their fixed order, with what the grant dialog shows. */
export const FEATURES: readonly { key: Feature; label: string; writeOnly: boolean }[] = [
  { key: 'metrics', label: 'Live metrics', writeOnly: false },
  { key: 'logs', label: 'Server logs', writeOnly: false },
  { key: 'terminal', label: 'SSH terminal', writeOnly: true },
  { key: 'files', label: 'File transfer', writeOnly: false },
  { key: 'commands', label: 'Remote commands', writeOnly: true },
  { key: 'patch', label: 'Patch management', writeOnly: true },
];

export function isFeature(key: string): key is Feature {
  return FEATURES.some((f) => f.key === key);
}

export function isWriteOnly(feature: string): boolean {
  return FEATURES.some((f) => f.key === feature && f.writeOnly);
}

/** The note beside a feature box, which depends on the chosen level. */
export function featureNote(feature: Feature, level: string): string | null {
  if (isWriteOnly(feature)) return 'write access';
  if (feature === 'files' && level === 'read') return 'read-only, host-proxied';
  return null;
}

export function userCountText(n: number): string {
  return `${n} user${n === 1 ? '' : 's'}`;
}

export function displayName(user: Pick<User, 'displayName' | 'username'>): string {
  return user.displayName || user.username;
}

export function levelLabel(level: string | undefined): string {
  return level === 'write' ? 'read + write' : 'read only';
}

export function grantOf(access: readonly UserAccess[], userId: string): UserAccess | undefined {
  return access.find((a) => a.userId === userId);
}

export function serversText(grant: UserAccess | undefined, inventory: number): string {
  const count = grant?.serverIds?.length ?? 0;
  return count === 0 ? 'none' : `${count} of ${inventory}`;
}

export function featuresText(grant: UserAccess | undefined): string {
  const features = grant?.features ?? [];
  return features.length === 0 ? 'no features granted' : features.join(', ');
}

/** Administrators never appear among the teammates. */
export function teammates(users: readonly User[]): User[] {
  return users.filter((u) => u.role !== 'admin');
}

/** A read grant keeps only the features read access can use. */
export function featuresForLevel<F extends string>(features: readonly F[], level: string): F[] {
  return level === 'read' ? features.filter((f) => !isWriteOnly(f)) : [...features];
}

/** Ticking appends (so the order sent is the order ticked), unticking removes. */
export function toggled<T>(list: readonly T[], item: T, on: boolean): T[] {
  const without = list.filter((x) => x !== item);
  return on ? [...without, item] : without;
}

/** The Add user form's own check; the password itself is sent as typed. */
export function checkNewUser(username: string, password: string): string | null {
  return username.trim() === '' || password.trim() === '' ? 'Username and password are required.' : null;
}

/** A team file passphrase is long enough at 12 characters, counted as the core counts them. */
export const PASSPHRASE_MIN = 12;
export function passphraseLongEnough(passphrase: string): boolean {
  return [...passphrase].length >= PASSPHRASE_MIN;
}

/** The toast after an import: what came in and until when it holds. */
export function importedText(result: { snapshotVersion?: string; snapshotExpiresAt?: string }, localDate: (t: string) => string): string {
  const what = result.snapshotVersion ? 'team snapshot' : 'team data';
  const until = result.snapshotExpiresAt ? localDate(result.snapshotExpiresAt) : 'in 14 days';
  return `Imported ${what}; expires ${until}.`;
}

/** The member card's row: where the fleet comes from. */
export function membershipLabel(m: MemberStatus): string {
  return m.offlineFile ? 'Offline team file' : `${m.host}:${m.port} — signed in as ${m.username}`;
}

/** The member card's hint: how much came, with what rights, and how fresh it is. */
export function membershipHint(m: MemberStatus, servers: number, fullTime: (t: string) => string): string {
  let fresh: string;
  if (m.offlineFile && m.snapshotExpiresAt) fresh = `expires ${fullTime(m.snapshotExpiresAt)}`;
  else if (m.lastSyncAt) fresh = `last synced ${fullTime(m.lastSyncAt)}`;
  else fresh = 'never synced';
  return `${servers} server${servers === 1 ? '' : 's'} · ${levelLabel(m.accessLevel)} · ${fresh}`;
}

/** The host card's status row label. */
export function hostStateLabel(status: Pick<QuorvelStatus, 'enabled' | 'running'>): string {
  if (status.running) return 'Listening';
  return status.enabled ? 'Enabled, not listening' : 'Off';
}
