// The demo installation the preview starts from. Everything is made anew at
// every page load; nothing here is ever written anywhere.

export interface DemoUser {
  id: string;
  username: string;
  role: 'admin' | 'member';
  addedAt: string;
  displayName: string;
  email: string;
  appleUserId?: string | null;
}

export interface DemoDb {
  users: DemoUser[];
  passwords: Map<string, string>;
  userAccess: { userId: string; serverIds: string[]; level: string; features: string[] }[];
  org: { name: string; contactEmail: string; website: string; phone: string; address: string; addedAt: string };
  servers: Record<string, unknown>[];
  auths: Record<string, unknown>[];
  integrations: Record<string, unknown>[];
  schedules: Record<string, unknown>[];
  scheduleRuns: Record<string, unknown>[];
  mailRules: Record<string, unknown>[];
  notifications: Record<string, unknown>[];
  events: Record<string, unknown>[];
  zones: Record<string, unknown>[];
  patchStatuses: Record<string, unknown>[];
  metrics: Map<string, Record<string, unknown>>;
  retentionMonths: number;
  signedIn: string | null;
  remembered: string | null;
}

export function previewId(prefix: string): string {
  let tail = '';
  for (let i = 0; i < 7; i++) tail += Math.floor(Math.random() * 36).toString(36);
  return `${prefix}_${tail}`;
}

export function nowIso(): string {
  return new Date().toISOString();
}

function ago(ms: number): string {
  return new Date(Date.now() - ms).toISOString();
}

const DAY = 86_400_000;

export function builtinIntegrations(): Record<string, unknown>[] {
  const catalog: [string, string][] = [
    ['pve', 'Proxmox VE'],
    ['vmware', 'VMware vSphere'],
    ['docker', 'Docker Engine'],
    ['gdrive', 'Google Drive'],
    ['mail', 'Mail (SMTP)'],
    ['ai', 'AI Providers'],
    ['sandbox', 'Sandbox'],
  ];
  return catalog.map(([kind, name]) => ({ id: `int-${kind}`, kind, name, status: 'disconnected', detail: 'Not connected', config: {} }));
}

function demoEvents(servers: Record<string, unknown>[]): Record<string, unknown>[] {
  const titles: [string, string, string][] = [
    ['server', 'info', 'Server added'],
    ['server', 'error', 'SSH connection failed — '],
    ['schedule', 'info', 'Schedule ran'],
    ['patch', 'warn', 'Updates pending'],
    ['cloudflare', 'info', 'Cache purged'],
    ['system', 'info', 'Morvane started'],
  ];
  const events: Record<string, unknown>[] = [];
  for (let i = 0; i < 180; i++) {
    const [category, severity, title] = titles[i % titles.length];
    const server = servers[i % servers.length];
    events.push({
      id: previewId('e'),
      ts: ago((i * 30 * DAY) / 180 + 60_000),
      category,
      severity,
      title: title.endsWith('— ') ? title + String(server?.name ?? '') : title,
      body: '',
      meta: server ? { serverId: server.id } : {},
    });
  }
  return events;
}

export function demoDb(fresh: boolean): DemoDb {
  const admin: DemoUser = { id: previewId('u'), username: 'admin', role: 'admin', addedAt: ago(90 * DAY), displayName: 'Alex Morgan', email: 'alex@example.com' };
  const member: DemoUser = { id: previewId('u'), username: 'dana', role: 'member', addedAt: ago(30 * DAY), displayName: 'Dana Reyes', email: 'dana@example.com' };

  const auths = [
    { id: previewId('auth'), name: 'ops key', kind: 'ssh-key', hint: 'ops', addedAt: ago(80 * DAY) },
    { id: previewId('auth'), name: 'backup password', kind: 'password', hint: 'backup', addedAt: ago(60 * DAY) },
  ];
  const server = (name: string, host: string, status: string, group: string, tags: string[]) => ({
    id: previewId('srv'),
    name,
    host,
    tags,
    group,
    os: 'linux',
    source: 'manual',
    isSandbox: false,
    access: [{ protocol: 'ssh', port: 22, authId: auths[0].id }],
    metricSource: 'ssh-poll',
    pollIntervalSec: 15,
    status,
  });
  const servers = [
    server('web-01', '10.0.0.11', 'up', 'Production', ['web', 'nginx']),
    server('web-02', '10.0.0.12', 'up', 'Production', ['web', 'nginx']),
    server('db-01', '10.0.0.21', 'down', 'Production', ['db']),
    server('pve-a', '10.0.0.5', 'unknown', 'Lab', ['hypervisor']),
  ];

  const integrations = builtinIntegrations();
  const pve = integrations.find((i) => i.kind === 'pve')!;
  Object.assign(pve, { status: 'connected', detail: 'pve-a · 3 guests', config: { host: '10.0.0.5', port: '8006' } });

  const schedules = [
    { id: previewId('sch'), name: 'Nightly apt update', kind: 'script', enabled: true, serverIds: [servers[0].id, servers[1].id], script: 'apt-get update', cfAction: null, cadence: { kind: 'daily', time: '03:00' }, nextRunAt: ago(-DAY / 2), lastRun: ago(DAY / 2), addedAt: ago(40 * DAY) },
    { id: previewId('sch'), name: 'Purge edge cache', kind: 'cloudflare', enabled: false, serverIds: [], script: '', cfAction: { kind: 'batch', op: 'purge', zoneIds: [] }, cadence: { kind: 'weekly', weekday: 1, time: '06:00' }, nextRunAt: null, lastRun: null, addedAt: ago(20 * DAY) },
  ];

  const db: DemoDb = {
    users: [admin, member],
    passwords: new Map([
      [admin.id, 'admin'],
      [member.id, 'dana'],
    ]),
    userAccess: [{ userId: member.id, serverIds: [servers[0].id], level: 'read', features: ['metrics', 'files'] }],
    org: { name: 'Acme Ops', contactEmail: 'ops@example.com', website: '', phone: '', address: '', addedAt: ago(90 * DAY) },
    servers,
    auths,
    integrations,
    schedules,
    scheduleRuns: [{ id: previewId('run'), scheduleId: schedules[0].id, startedAt: ago(DAY / 2), finishedAt: ago(DAY / 2 - 4_000), ok: true, missed: false, message: 'Finished on 2 servers', results: [] }],
    mailRules: [{ id: previewId('mr'), name: 'Errors to on-call', enabled: true, categories: ['server'], minSeverity: 'error', recipients: ['oncall@example.com'], throttleMin: 15, addedAt: ago(50 * DAY) }],
    notifications: [
      { id: previewId('n'), kind: 'patch_scan', title: 'Updates pending on db-01', body: '12 packages, 3 security', severity: 'warn', addedAt: ago(3_600_000), readAt: null },
      { id: previewId('n'), kind: 'schedule_run', title: 'Nightly apt update finished', body: '', severity: 'info', addedAt: ago(DAY / 2), readAt: ago(DAY / 3) },
    ],
    events: demoEvents(servers),
    zones: [
      { id: previewId('z'), name: 'example.com', status: 'active', plan: 'Free' },
      { id: previewId('z'), name: 'example.net', status: 'active', plan: 'Pro' },
    ],
    patchStatuses: [{ serverId: servers[2].id, pm: 'apt', updates: 12, rebootRequired: true, scannedAt: ago(3_600_000), error: null }],
    metrics: new Map(),
    retentionMonths: 6,
    signedIn: null,
    remembered: null,
  };

  if (fresh) {
    db.users = [];
    db.passwords.clear();
    db.userAccess = [];
    db.servers = [];
    db.auths = [];
    db.schedules = [];
    db.scheduleRuns = [];
    db.patchStatuses = [];
    db.events = [];
    db.notifications = [];
    db.org = { name: '', contactEmail: '', website: '', phone: '', address: '', addedAt: nowIso() };
  }
  return db;
}
