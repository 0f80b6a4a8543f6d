// What the Overview tab shows, worked out from the core's answers without
// touching the view: time texts, who is online, and the members' events.
import { roleLabel } from '../../components/format';
import type { AppEvent, QuorvelStatus, User, UserAccess } from '../../generated/commands';
import { displayName, grantOf, levelLabel } from './logic';

/** A member's last device contact younger than this counts as online. */
export const ONLINE_MS = 300_000;

/** Milliseconds since the epoch, or null for a missing or unreadable text. */
export function parseTime(text: unknown): number | null {
  if (typeof text !== 'string' || text === '') return null;
  const t = Date.parse(text);
  return Number.isNaN(t) ? null : t;
}

/** "just now", "5 min ago", "3 h ago", "yesterday", "4 days ago", or "never". */
export function relativeTime(text: unknown, now: number): string {
  const t = parseTime(text);
  if (t === null) return 'never';
  const seconds = (now - t) / 1000;
  if (seconds < 45) return 'just now';
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${minutes} min ago`;
  const hours = Math.round(seconds / 3600);
  if (hours < 24) return `${hours} h ago`;
  const days = Math.round(seconds / 86_400);
  return days === 1 ? 'yesterday' : `${days} days ago`;
}

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const two = (n: number) => String(n).padStart(2, '0');

/** Local "09:05" on today's date, else "Dec 14 09:05"; "—" when unreadable. */
export function shortTime(text: unknown, now: number): string {
  const t = parseTime(text);
  if (t === null) return '—';
  const d = new Date(t);
  const today = new Date(now);
  const clock = `${two(d.getHours())}:${two(d.getMinutes())}`;
  const sameDay = d.getFullYear() === today.getFullYear() && d.getMonth() === today.getMonth() && d.getDate() === today.getDate();
  return sameDay ? clock : `${MONTHS[d.getMonth()]} ${d.getDate()} ${clock}`;
}

/** The local date and time, or "—". */
export function fullTime(text: unknown): string {
  const t = parseTime(text);
  return t === null ? '—' : new Date(t).toLocaleString();
}

/** A log event a member pushed to this host, with the time it happened on their machine. */
export interface MemberEvent {
  event: AppEvent;
  userId: string;
  device: string;
  /** `meta.memberTs` when it reads as a date, else the event's own `ts`. */
  at: string;
  atMs: number;
}

function metaOf(event: AppEvent): Record<string, unknown> | null {
  const meta = event.meta;
  return typeof meta === 'object' && meta !== null && !Array.isArray(meta) ? (meta as Record<string, unknown>) : null;
}

/** The members' events among `events`, newest first. */
export function memberEvents(events: readonly AppEvent[]): MemberEvent[] {
  const found: MemberEvent[] = [];
  for (const event of events) {
    const meta = metaOf(event);
    if (!meta || typeof meta.user !== 'string' || meta.user === '') continue;
    const memberTs = parseTime(meta.memberTs);
    const at = memberTs !== null ? (meta.memberTs as string) : event.ts;
    found.push({ event, userId: meta.user, device: typeof meta.device === 'string' ? meta.device : '', at, atMs: memberTs ?? parseTime(event.ts) ?? 0 });
  }
  return found.sort((a, b) => b.atMs - a.atMs);
}

export interface PersonRow {
  user: User;
  title: string;
  here: boolean;
  online: boolean;
  dotTitle: string;
  detail: string;
  lastSeen: string;
  lastSeenNote: string;
  recent: MemberEvent[];
}

/** Whether a person counts as online: on this machine, or a device reached us under 300 s ago. */
export function isOnline(lastSeen: string | null, here: boolean, now: number): boolean {
  if (here) return true;
  const t = parseTime(lastSeen);
  return t !== null && now - t < ONLINE_MS;
}

function grantedCount(grant: UserAccess | undefined): number {
  return grant?.serverIds.length ?? 0;
}

/** One row of "Who is on the team" for every user. */
export function peopleRows(status: QuorvelStatus, users: readonly User[], serverCount: number, events: readonly MemberEvent[], signedInId: string | null, now: number): PersonRow[] {
  return users.map((user) => {
    const devices = status.devices.filter((d) => !d.revoked && d.userId === user.id);
    // RFC 3339 texts from the host's one clock sort as text.
    const last = devices.reduce<string | null>((max, d) => (d.lastSeenAt && (max === null || d.lastSeenAt > max) ? d.lastSeenAt : max), null);
    const here = signedInId !== null && user.id === signedInId;
    const online = isOnline(last, here, now);
    const grant = grantOf(status.access, user.id);
    let detail = roleLabel(user.role);
    if (devices.length === 0) detail += here ? ' · works on this machine' : ' · no device enrolled yet';
    else {
      if (grant) detail += ` · ${levelLabel(grant.level)}`;
      detail += ` · ${grantedCount(grant)} of ${serverCount} servers · ${devices.length} device${devices.length === 1 ? '' : 's'}`;
    }
    return {
      user,
      title: `${displayName(user)} · ${user.username}`,
      here,
      online,
      dotTitle: here ? 'Signed in on this machine' : online ? 'Active now' : 'Not connected',
      detail,
      lastSeen: here && last === null ? 'here' : relativeTime(last, now),
      lastSeenNote: here ? 'signed in on this machine' : last !== null ? `last sign-in · ${shortTime(last, now)}` : 'last sign-in',
      recent: events.filter((e) => e.userId === user.id).slice(0, 5),
    };
  });
}

export interface HostFigures {
  listening: boolean;
  address: { mono: boolean; text: string };
  online: number;
  devices: number;
  members: number;
  invitesWaiting: number;
}

export function hostFigures(status: QuorvelStatus, users: number, online: number, now: number): HostFigures {
  return {
    listening: status.running,
    address: status.advertiseHost
      ? { mono: true, text: `${status.advertiseHost}:${status.port}` }
      : { mono: false, text: `port ${status.port ? status.port : '—'}, no address set` },
    online,
    devices: activeDevices(status),
    members: users,
    invitesWaiting: status.invites.filter((i) => !i.usedAt && (parseTime(i.expiresAt) ?? 0) > now).length,
  };
}

export function activeDevices(status: QuorvelStatus): number {
  return status.devices.filter((d) => !d.revoked).length;
}

/** The name the Activity table shows for a member's user id. */
export function whoText(userId: string, users: readonly User[]): string {
  const user = users.find((u) => u.id === userId);
  return user ? displayName(user) : userId;
}

export const ACTIVITY_ROWS = 40;
