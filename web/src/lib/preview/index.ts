// The in-browser preview: the same commands and argument shapes as the core,
// answered from demo data in memory. Where pages rely on a rule the core
// enforces, the rule is mirrored here with the same kind of sentence.
import { demoDb, nowIso, previewId, type DemoDb, type DemoUser } from './data';
import { terminalOps } from './terminal';

type Args = Record<string, unknown>;
type Op = (args: Args, db: DemoDb) => unknown;

export interface PreviewOptions {
  fresh: boolean;
  emit: (event: string, payload: unknown) => void;
}

export interface Preview {
  invoke(cmd: string, args: Args): Promise<unknown>;
  db: DemoDb;
  stop(): void;
}

/** The commands the core lets through without a signed-in session. */
export const OPEN_COMMANDS: ReadonlySet<string> = new Set([
  'login',
  'logout',
  'register',
  'join_team',
  'auth_state',
  'ft_supported',
  'apple_sign_in',
  'resume_session',
  'apple_sign_in_available',
]);

export const NOTIFICATION_LIMIT = 200;

const DELAY_MS: Record<string, number> = { unread_count: 30 };
const LISTING_DELAY_MS = 120;
const OTHER_DELAY_MS = 60;

function delayFor(cmd: string): number {
  if (cmd in DELAY_MS) return DELAY_MS[cmd];
  return cmd.startsWith('list_') || cmd.endsWith('_status') || cmd.startsWith('get_') ? LISTING_DELAY_MS : OTHER_DELAY_MS;
}

function text(args: Args, key: string): string {
  const value = args[key];
  return typeof value === 'string' ? value : '';
}

function signedInUser(db: DemoDb): DemoUser | null {
  return db.users.find((u) => u.id === db.signedIn) ?? null;
}

function requireAdmin(db: DemoDb): void {
  if (signedInUser(db)?.role !== 'admin') throw 'administrator permission required';
}

function addNotification(db: DemoDb, n: Record<string, unknown>): Record<string, unknown> {
  const record = { id: previewId('n'), kind: 'info', title: '', body: '', severity: 'info', ...n, addedAt: nowIso(), readAt: null };
  db.notifications.unshift(record);
  db.notifications.length = Math.min(db.notifications.length, NOTIFICATION_LIMIT);
  return record;
}

function wander(value: number, step: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, value + (Math.random() * 2 - 1) * step));
}

const accounts: Record<string, Op> = {
  auth_state: (_a, db) => ({ hasUsers: db.users.length > 0, currentUser: signedInUser(db), orgName: db.org.name || null, dataDir: '(preview — nothing is stored)' }),
  resume_session: (_a, db) => {
    const user = db.users.find((u) => u.id === db.remembered) ?? null;
    if (user) db.signedIn = user.id;
    return user;
  },
  remember_session: (_a, db) => {
    if (!db.signedIn) throw 'sign in to continue';
    db.remembered = db.signedIn;
    return null;
  },
  login: (args, db) => {
    const user = db.users.find((u) => u.username === text(args, 'username'));
    if (!user || db.passwords.get(user.id) !== text(args, 'password')) throw 'invalid username or password';
    db.signedIn = user.id;
    return user;
  },
  logout: (_a, db) => {
    db.signedIn = null;
    db.remembered = null;
    return null;
  },
  register: (args, db) => {
    if (db.users.length > 0) throw 'This installation has already been registered.';
    const input = (args.input ?? {}) as Record<string, unknown>;
    const org = (input.org ?? {}) as Record<string, string>;
    const user: DemoUser = {
      id: previewId('u'),
      username: String(input.username ?? ''),
      role: 'admin',
      addedAt: nowIso(),
      displayName: String(input.displayName ?? ''),
      email: String(input.email ?? '').trim().toLowerCase(),
    };
    db.users.push(user);
    db.passwords.set(user.id, String(input.password ?? ''));
    db.org = { name: org.name ?? '', contactEmail: org.contactEmail ?? '', website: org.website ?? '', phone: org.phone ?? '', address: org.address ?? '', addedAt: nowIso() };
    db.signedIn = user.id;
    return user;
  },
  join_team: (args, db) => {
    const username = text(args, 'username');
    let user = db.users.find((u) => u.username === username);
    if (!user) {
      user = { id: previewId('u'), username, role: 'member', addedAt: nowIso(), displayName: username, email: '' };
      db.users.push(user);
      db.passwords.set(user.id, text(args, 'password'));
    }
    db.signedIn = user.id;
    return user;
  },
  apple_sign_in_available: () => false,
  apple_sign_in: () => {
    throw 'Sign in with Apple only runs in the Morvane app.';
  },
  get_current_user: (_a, db) => signedInUser(db),
  get_my_permissions: (_a, db) => {
    const user = signedInUser(db);
    const everything = ['metrics', 'terminal', 'files', 'commands', 'patch', 'logs'];
    if (user?.role === 'admin') return db.servers.map((s) => ({ serverId: s.id, features: everything, writable: true }));
    const grant = db.userAccess.find((g) => g.userId === db.signedIn);
    if (!grant) return [];
    const order = grant.level === 'write' ? everything : everything.filter((f) => !READ_REFUSED.has(f));
    const features = order.filter((f) => grant.features.includes(f));
    return features.length === 0 ? [] : grant.serverIds.map((serverId) => ({ serverId, features, writable: grant.level === 'write' }));
  },
  update_user_profile: (args, db) => {
    if (text(args, 'id') !== db.signedIn) throw 'you may change only your own account';
    const user = signedInUser(db)!;
    const patch = (args.patch ?? {}) as Record<string, unknown>;
    if (typeof patch.displayName === 'string') user.displayName = patch.displayName;
    if (typeof patch.email === 'string') user.email = patch.email;
    return user;
  },
  change_user_password: (args, db) => {
    if (text(args, 'id') !== db.signedIn) throw 'you may change only your own account';
    if (db.passwords.get(db.signedIn ?? '') !== text(args, 'oldPassword')) throw 'current password is incorrect';
    if (new TextEncoder().encode(text(args, 'newPassword')).length < 8) throw 'password must be at least 8 characters';
    db.passwords.set(db.signedIn!, text(args, 'newPassword'));
    return null;
  },
  list_users: (_a, db) => {
    requireAdmin(db);
    return db.users;
  },
  add_user: (args, db) => {
    requireAdmin(db);
    const input = (args.input ?? {}) as Record<string, unknown>;
    const username = text(input, 'username');
    if (db.users.some((u) => u.username.toLowerCase() === username.toLowerCase())) throw `username '${username}' is already taken`;
    if (new TextEncoder().encode(text(input, 'password')).length < 8) throw 'password must be at least 8 characters';
    const user: DemoUser = { id: previewId('user'), username, role: input.role === 'admin' ? 'admin' : 'member', addedAt: nowIso(), displayName: '', email: '' };
    db.users.push(user);
    db.passwords.set(user.id, text(input, 'password'));
    return user;
  },
  remove_user: (args, db) => {
    requireAdmin(db);
    const user = db.users.find((u) => u.id === text(args, 'id'));
    if (!user) throw 'user not found';
    if (user.role === 'admin' && db.users.filter((u) => u.role === 'admin').length < 2) throw 'cannot remove the last admin';
    db.users = db.users.filter((u) => u.id !== user.id);
    return null;
  },
  set_user_access: (args, db) => {
    requireAdmin(db);
    const level = args.level === 'write' ? 'write' : 'read';
    const features = Array.isArray(args.features) ? (args.features as string[]) : [];
    if (level === 'read' && features.some((f) => READ_REFUSED.has(f)))
      throw 'terminal, remote commands, and patch scans need Read + write access; Files remains available as a host-proxied read-only feature';
    const userId = text(args, 'userId');
    if (!db.users.some((u) => u.id === userId)) throw 'no such user';
    const serverIds = (Array.isArray(args.serverIds) ? (args.serverIds as string[]) : []).filter((id) => db.servers.some((s) => s.id === id));
    const grant = { userId, serverIds, level, features };
    const at = db.userAccess.findIndex((g) => g.userId === userId);
    if (at >= 0) db.userAccess[at] = grant;
    else db.userAccess.push(grant);
    return db.userAccess;
  },
  get_org_profile: (_a, db) => db.org,
  update_org_profile: (args, db) => {
    requireAdmin(db);
    const patch = args.patch;
    if (patch && typeof patch === 'object' && !Array.isArray(patch))
      for (const key of ['name', 'contactEmail', 'website', 'phone', 'address'] as const) {
        const value = (patch as Record<string, unknown>)[key];
        if (value !== undefined) db.org[key] = String(value);
      }
    return db.org;
  },
};

const READ_REFUSED = new Set(['terminal', 'commands', 'patch']);
function record(value: unknown): Record<string, unknown> {
  return value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

/** The core's shallow patch: named keys replace, null clears an optional field. */
function patched(target: Record<string, unknown>, patch: unknown): Record<string, unknown> {
  const next = { ...target, ...record(patch) };
  for (const [k, v] of Object.entries(next)) if (v === null && k !== 'group') delete next[k];
  return next;
}

const inventory: Record<string, Op> = {
  list_servers: (_a, db) => db.servers,
  add_server: (args, db) => {
    requireAdmin(db);
    const server = { ...record(args.input), id: previewId('srv'), status: 'unknown' };
    db.servers.push(server);
    return server;
  },
  update_server: (args, db) => {
    requireAdmin(db);
    const i = db.servers.findIndex((s) => s.id === text(args, 'id'));
    if (i < 0) throw 'server not found';
    const { id: _id, fromQuorvel: _team, ...patch } = record(args.patch);
    db.servers[i] = patched(db.servers[i], patch);
    return db.servers[i];
  },
  remove_server: (args, db) => {
    requireAdmin(db);
    const id = text(args, 'id');
    db.servers = db.servers.filter((s) => s.id !== id);
    for (const s of db.servers) if (s.jumpServerId === id) delete s.jumpServerId;
    return null;
  },
  list_auths: (_a, db) => db.auths,
  unreadable_secrets: () => [],
  add_auth: (args, db) => {
    requireAdmin(db);
    const input = record(args.input);
    const auth = { id: previewId('auth'), name: String(input.name ?? ''), kind: String(input.kind ?? ''), hint: String(input.hint ?? ''), addedAt: nowIso() };
    db.auths.push(auth);
    return auth;
  },
  update_auth: (args, db) => {
    requireAdmin(db);
    const auth = db.auths.find((a) => a.id === text(args, 'id'));
    if (!auth) throw 'authentication not found';
    const patch = record(args.patch);
    Object.assign(auth, { name: String(patch.name ?? ''), kind: String(patch.kind ?? ''), hint: String(patch.hint ?? '') });
    return auth;
  },
  remove_auth: (args, db) => {
    requireAdmin(db);
    db.auths = db.auths.filter((a) => a.id !== text(args, 'id'));
    return null;
  },
  list_integrations: (_a, db) => {
    requireAdmin(db);
    return db.integrations;
  },
  connect_integration: (args, db) => {
    requireAdmin(db);
    const kind = text(args, 'kind');
    const config = Object.fromEntries(Object.entries(record(args.config)).filter(([k]) => !['token', 'password', 'apiKey', 'secret', 'integrationId', 'name'].includes(k)));
    const detail = String(config.host ?? config.url ?? config.endpoint ?? 'connected');
    const given = String(record(args.config).name ?? '').trim();
    const target = text(record(args.config) as Args, 'integrationId');
    if (kind === 'pve' && target === '') {
      const added = { id: previewId('int'), kind, name: given || `Proxmox VE (${String(config.host ?? '')})`, status: 'connected', detail, config };
      db.integrations.push(added);
      return added;
    }
    const found = kind === 'pve' ? db.integrations.find((i) => i.id === target && i.kind === 'pve') : db.integrations.find((i) => i.kind === kind);
    if (!found) throw kind === 'pve' ? 'PVE instance not found — was it removed?' : 'unknown integration kind';
    Object.assign(found, { status: 'connected', detail, config, ...(kind === 'pve' && given ? { name: given } : {}) });
    return found;
  },
  disconnect_integration: (args, db) => {
    requireAdmin(db);
    const found = db.integrations.find((i) => i.id === text(args, 'id'));
    if (found?.kind === 'pve') db.integrations = db.integrations.filter((i) => i !== found);
    else if (found) Object.assign(found, { status: 'disconnected', detail: 'Not connected' });
    return null;
  },
  send_test_mail: (_a, db) => {
    const mail = db.integrations.find((i) => i.kind === 'mail');
    if (!mail) throw 'mail integration not found';
    if (mail.status !== 'connected') throw 'Mail integration is not connected — connect it under Integrations';
    const to = String(record(mail.config).to ?? '').split(/[,;]/).map((t) => t.trim()).filter(Boolean);
    if (to.length === 0) throw 'no recipients — set a default recipient on the integration or pass one';
    return `sent to ${to.join(', ')}`;
  },
  poll_metrics: (args, db) => {
    const serverId = text(args, 'serverId');
    if (!db.servers.some((s) => s.id === serverId)) throw 'server not found';
    const last = db.metrics.get(serverId) ?? { cpuPct: 20 + Math.random() * 30, memPct: 40 + Math.random() * 20, load1: 0.4 };
    const next = {
      serverId,
      takenAt: nowIso(),
      source: 'ssh',
      cpuPct: wander(Number(last.cpuPct), 8, 1, 99),
      memPct: wander(Number(last.memPct), 3, 5, 97),
      load1: wander(Number(last.load1), 0.2, 0, 8),
    };
    db.metrics.set(serverId, next);
    return next;
  },
};

const SEVERITY_RANK: Record<string, number> = { info: 0, warn: 1, error: 2 };

/** The core's log query: categories, minimum severity, search, person, server, then the page. */
function matchingEvents(db: DemoDb, filter: Record<string, unknown>): Record<string, unknown>[] {
  const categories = Array.isArray(filter.categories) ? (filter.categories as string[]) : [];
  const min = SEVERITY_RANK[String(filter.minSeverity ?? 'info')] ?? 0;
  const search = typeof filter.search === 'string' ? filter.search.toLowerCase() : '';
  const user = typeof filter.user === 'string' ? filter.user : '';
  const serverId = typeof filter.serverId === 'string' ? filter.serverId : '';
  return db.events.filter((e) => {
    const meta = (e.meta ?? {}) as Record<string, unknown>;
    if (categories.length > 0 && !categories.includes(String(e.category))) return false;
    if ((SEVERITY_RANK[String(e.severity)] ?? 0) < min) return false;
    if (search !== '' && !`${String(e.title)}\n${String(e.body)}`.toLowerCase().includes(search)) return false;
    if (user === 'local' && typeof meta.user === 'string') return false;
    if (user !== '' && user !== 'local' && meta.user !== user) return false;
    if (serverId !== '' && meta.serverId !== serverId) return false;
    return true;
  });
}

const logs: Record<string, Op> = {
  list_log_events: (args, db) => {
    const filter = (args.filter ?? {}) as Record<string, unknown>;
    const offset = Math.max(0, Number(filter.offset ?? 0));
    const limit = Math.max(0, Number(filter.limit ?? 100));
    const matching = matchingEvents(db, filter);
    return { events: matching.slice(offset, offset + limit), total: matching.length, retentionMonths: db.retentionMonths };
  },
  export_log_events: (args) => {
    const format = text(args, 'format');
    if (format === 'pdf') throw 'PDF export is not available on this platform yet — export CSV or JSON.';
    if (format !== 'csv' && format !== 'json') throw `unknown export format: ${format}`;
    // nothing is written in the preview; the answer is the core's, the chosen path
    return text(args, 'path');
  },
  purge_log_events: () => 0,
  set_log_retention: (args, db) => {
    const months = Number(args.months);
    if (!Number.isInteger(months) || months < 1 || months > 24) throw 'retention must be between 1 and 24 months';
    db.retentionMonths = months;
    return null;
  },
  list_notifications: (_a, db) => db.notifications,
  unread_count: (_a, db) => db.notifications.filter((n) => n.readAt == null).length,
  mark_notification_read: (args, db) => {
    const n = db.notifications.find((x) => x.id === text(args, 'id'));
    if (n && n.readAt == null) n.readAt = nowIso();
    return null;
  },
  mark_all_notifications_read: (_a, db) => {
    const now = nowIso();
    for (const n of db.notifications) if (n.readAt == null) n.readAt = now;
    return null;
  },
  push_notification: (args, db) => addNotification(db, (args.input ?? {}) as Record<string, unknown>),
  list_mail_rules: (_a, db) => db.mailRules,
  add_mail_rule: (args, db) => {
    const input = (args.input ?? {}) as Record<string, unknown>;
    const recipients = Array.isArray(input.recipients) ? input.recipients : [];
    if (recipients.length === 0) throw 'at least one recipient is required';
    const rule = { id: previewId('mr'), name: '', enabled: true, categories: [], minSeverity: 'info', recipients, throttleMin: 15, ...input, addedAt: nowIso() };
    db.mailRules.push(rule);
    return rule;
  },
  update_mail_rule: (args, db) => {
    const rule = db.mailRules.find((r) => r.id === text(args, 'id'));
    if (!rule) throw 'mail rule not found';
    const patch = args.patch && typeof args.patch === 'object' && !Array.isArray(args.patch) ? { ...(args.patch as Record<string, unknown>) } : {};
    delete patch.id;
    delete patch.addedAt;
    if (Array.isArray(patch.recipients) && patch.recipients.length === 0) throw 'at least one recipient is required';
    Object.assign(rule, patch);
    return rule;
  },
  remove_mail_rule: (args, db) => {
    db.mailRules = db.mailRules.filter((r) => r.id !== text(args, 'id'));
    return null;
  },
  test_mail_rule: (args, db) => {
    const rule = db.mailRules.find((r) => r.id === text(args, 'id'));
    if (!rule) throw 'mail rule not found';
    const mail = db.integrations.find((i) => i.kind === 'mail');
    if (!mail) throw 'mail integration not found';
    if (mail.status !== 'connected') throw 'Mail integration is not connected — connect it under Integrations';
    return `sent to ${(rule.recipients as string[]).join(', ')}`;
  },
};

const others: Record<string, Op> = {
  list_schedules: (_a, db) => db.schedules,
  list_schedule_runs: (args, db) => db.scheduleRuns.filter((r) => r.scheduleId === text(args, 'scheduleId')),
  list_patch_statuses: (_a, db) => db.patchStatuses,
  list_zones: (_a, db) => db.zones,
  gdrive_status: () => ({ configured: false, connected: false }),
  member_status: () => ({ host: '' }),
  quorvel_status: (_a, db) => ({ enabled: true, running: false, port: 8443, advertiseHost: '', certFingerprint: '', devices: [], invites: [], access: db.userAccess }),
  ft_supported: () => false,
  sftp_open: () => {
    throw 'The file browser only runs in the Morvane app.';
  },
};

const OPS: Record<string, Op> = { ...accounts, ...inventory, ...logs, ...others };

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** Scheduled runs keep happening while the preview is open, as they would in the app. */
function simulate(db: DemoDb, emit: PreviewOptions['emit']): () => void {
  const timer = setInterval(() => {
    const schedule = db.schedules.find((s) => s.enabled);
    if (!schedule || db.servers.length === 0) return;
    const run = { id: previewId('run'), scheduleId: schedule.id, startedAt: nowIso(), finishedAt: nowIso(), ok: true, missed: false, message: 'Finished', results: [] };
    db.scheduleRuns.unshift(run);
    db.events.unshift({ id: previewId('e'), ts: nowIso(), category: 'schedule', severity: 'info', title: 'Schedule ran', body: String(schedule.name), meta: {} });
    addNotification(db, { title: `${String(schedule.name)} finished`, kind: 'schedule_run', severity: 'info' });
    emit('schedule://run', structuredClone(run));
  }, 45_000);
  return () => clearInterval(timer);
}

export function createPreview(options: PreviewOptions): Preview {
  const db = demoDb(options.fresh);
  const stop = simulate(db, options.emit);
  const ops: Record<string, (args: Args, db: DemoDb) => unknown> = { ...OPS, ...terminalOps(options.emit, db) };
  return {
    db,
    stop,
    async invoke(cmd, args) {
      await sleep(delayFor(cmd));
      if (!OPEN_COMMANDS.has(cmd) && !signedInUser(db)) throw 'sign in to continue';
      const op = ops[cmd];
      if (!op) throw `${cmd} is not available in the preview`;
      // Answers are copies, so a page that edits what it got cannot edit the demo data.
      return structuredClone(await op(args ?? {}, db));
    },
  };
}
