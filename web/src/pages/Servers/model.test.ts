// @vitest-environment node
// The Servers page's rules that need no view: the form's record, fresh metrics, filters, rights.
import { describe, expect, it } from 'vitest';
import {
  NO_FILTERS,
  UNSPECIFIED_PROVIDER,
  cardRights,
  conditionHolds,
  dryRunCommand,
  fleetSummary,
  formFor,
  formRecord,
  jumpCandidates,
  mainVolume,
  matchesFilters,
  METRIC_OPTIONS,
  metricValue,
  metricsFresh,
  nearlyFullCount,
  newCondition,
  figuresUsable,
  needsAuthentication,
  filesReachable,
  newNoteId,
  normalisePermissions,
  noteTitle,
  sshAddress,
  subtitle,
  type Metrics,
  type Server,
} from './model';
import { NOW, at, metrics, server } from './fixtures';

const defaults = { sshPort: '2222', pollInterval: '30' };

describe('the server form', () => {
  it('starts a new server with SSH ticked on the default port and builds the record in the form order', () => {
    const f = formFor(null, defaults);
    expect(f.rows).toEqual({ ssh: { on: true, port: '2222', authId: '' }, vnc: { on: false, port: '5900', authId: '' }, rdp: { on: false, port: '3389', authId: '' } });
    const record = formRecord({ ...f, name: ' web-02 ', host: ' 203.0.113.40 ', group: '  ', tags: ' prod, ,nginx ,', instanceType: ' ' }, null);
    expect(Object.keys(record)).toEqual(['name', 'host', 'group', 'os', 'tags', 'source', 'isSandbox', 'access', 'metricSource', 'pollIntervalSec', 'jumpServerId', 'dbEngine', 'cloudProvider', 'instanceType']);
    expect(record).toEqual({
      name: 'web-02',
      host: '203.0.113.40',
      group: null,
      os: 'linux',
      tags: ['prod', 'nginx'],
      source: 'manual',
      isSandbox: false,
      access: [{ protocol: 'ssh', port: 2222, authId: null }],
      metricSource: 'ssh-poll',
      pollIntervalSec: 30,
      jumpServerId: null,
      dbEngine: null,
      cloudProvider: null,
      instanceType: null,
    });
  });

  it.each([
    ['', '', 22, 15],
    ['0', '0', 22, 15],
    ['abc', 'x', 22, 15],
    ['2200', '60', 2200, 60],
    ['65536', '7.5', 65536, 7.5],
  ])('port %j and interval %j are sent as %j and %j', (port, interval, sentPort, sentInterval) => {
    const f = formFor(null, defaults);
    const record = formRecord({ ...f, name: 'a', host: 'b', pollIntervalSec: interval, rows: { ...f.rows, ssh: { on: true, port, authId: '' } } }, null);
    expect((record.access as { port: number }[])[0].port).toBe(sentPort);
    expect(record.pollIntervalSec).toBe(sentInterval);
  });

  it('keeps the access methods it does not show when it saves an edit', () => {
    const edited = server({
      access: [
        { protocol: 'rdp', port: 3390, authId: 'auth-2' },
        { protocol: 'docker', port: 0, authId: null, container: 'web' },
        { protocol: 'ssh', port: 22, authId: 'auth-1', container: 'jail' },
        { protocol: 'ssh', port: 2222, authId: null },
      ],
    });
    const f = formFor(edited, defaults);
    expect(f.rows.rdp).toEqual({ on: true, port: '3390', authId: 'auth-2' });
    expect(f.rows.vnc.on).toBe(false);

    const unchanged = formRecord(f, edited).access;
    expect(unchanged).toEqual([
      { protocol: 'ssh', port: 22, authId: 'auth-1', container: 'jail' },
      { protocol: 'rdp', port: 3390, authId: 'auth-2' },
      { protocol: 'docker', port: 0, authId: null, container: 'web' },
      { protocol: 'ssh', port: 2222, authId: null },
    ]);

    // Unticking SSH drops every SSH entry; the docker method stays whatever the rows say.
    const noSsh = formRecord({ ...f, rows: { ...f.rows, ssh: { ...f.rows.ssh, on: false }, rdp: { ...f.rows.rdp, on: false } } }, edited).access;
    expect(noSsh).toEqual([{ protocol: 'docker', port: 0, authId: null, container: 'web' }]);
  });

  it.each([
    [{ isSandbox: true }, 'manual', 'sandbox'],
    [{ isSandbox: false }, 'sandbox', 'sandbox'],
    [{ isSandbox: false }, 'pve', 'pve'],
  ])('sandbox box %o on a server from %s sends source %s', (change, source, sent) => {
    const edited = server({ source, isSandbox: source === 'sandbox' });
    expect(formRecord({ ...formFor(edited, defaults), ...change }, edited).source).toBe(sent);
  });

  it('clears the jump host and the engine when none is chosen, and keeps an unlisted provider', () => {
    const edited = server({ jumpServerId: 'srv-2', dbEngine: 'redis', cloudProvider: 'Linode' });
    const f = formFor(edited, defaults);
    expect(f.cloudProvider).toBe('Linode');
    const record = formRecord({ ...f, jumpServerId: '', dbEngine: '' }, edited);
    expect(record).toMatchObject({ jumpServerId: null, dbEngine: null, cloudProvider: 'Linode' });
  });

  it('offers as jump hosts only other servers with SSH and no jump host of their own', () => {
    const list = [server({ id: 'a' }), server({ id: 'b', jumpServerId: 'a' }), server({ id: 'c', access: [{ protocol: 'rdp', port: 3389, authId: null }] }), server({ id: 'd' })];
    expect(jumpCandidates(list, 'a').map((s) => s.id)).toEqual(['d']);
    expect(jumpCandidates(list, null).map((s) => s.id)).toEqual(['a', 'd']);
  });
});

describe('fresh metrics', () => {
  it.each<[string, Partial<Server>, Partial<Metrics> | null, boolean]>([
    ['a reading a second old', {}, {}, true],
    ['no reading', {}, null, false],
    ['older than three intervals of 15 s', {}, { updatedAt: at(-46_000) }, false],
    ['a short interval still allows 30 s', { pollIntervalSec: 2 }, { updatedAt: at(-29_000) }, true],
    ['a short interval counts as 5 s', { pollIntervalSec: 2 }, { updatedAt: at(-31_000) }, false],
    ['40 s old with a 20 s interval (window 60 s)', { pollIntervalSec: 20 }, { updatedAt: at(-40_000) }, true],
    ['an unset interval counts as 15 s', { pollIntervalSec: 0 }, { updatedAt: at(-40_000) }, true],
    ['6 s in the future', {}, { updatedAt: at(6_000) }, false],
    ['CPU above 100 %', {}, { cpuPct: 101 }, false],
    ['memory used above the total', {}, { memUsedGb: 5 }, false],
    ['a zero memory total', {}, { memTotalGb: 0, memUsedGb: 0 }, false],
    ['a negative upload rate', {}, { netTxKbps: -1 }, false],
    ['a disk with used above total', {}, { disks: [{ mount: '/', usedGb: 50, totalGb: 40, pct: 20 }] }, false],
    ['a server marked down', { status: 'down' }, {}, false],
    ['metrics switched off', { metricSource: 'none' }, {}, false],
  ])('%s', (_what, s, m, fresh) => {
    expect(metricsFresh(server(s), m ? metrics(m) : undefined, NOW)).toBe(fresh);
  });

  // The core writes a non-finite figure as null; `null >= 0` holds in JavaScript.
  const figures = ['cpuPct', 'memPct', 'memUsedGb', 'memTotalGb', 'netRxKbps', 'netTxKbps', 'disk usedGb', 'disk totalGb', 'disk pct'] as const;
  const odd: [string, unknown][] = [
    ['null', null],
    ['NaN', Number.NaN],
    ['Infinity', Number.POSITIVE_INFINITY],
    ['-Infinity', Number.NEGATIVE_INFINITY],
    ['a text', '5'],
  ];
  it.each(figures.flatMap((f) => odd.map(([what, v]) => [f, what, v] as const)))('refuses %s = %s', (figure, _what, value) => {
    const m = metrics() as unknown as Record<string, unknown>;
    if (figure.startsWith('disk ')) m.disks = [{ mount: '/', usedGb: 10, totalGb: 40, pct: 25, [figure.slice(5)]: value }];
    else m[figure] = value;
    expect(figuresUsable(m)).toBe(false);
    expect(metricsFresh(server(), m as unknown as Metrics, NOW)).toBe(false);
  });

  it('takes 1e308, which is finite, as far as the ranges allow', () => {
    expect(metricsFresh(server(), metrics({ netRxKbps: 1e308 }), NOW)).toBe(true);
    expect(metricsFresh(server(), metrics({ memUsedGb: 1e308 }), NOW)).toBe(false);
  });

  it('refuses answers without a disk list or with a disk that is not a record', () => {
    expect(figuresUsable({ ...metrics(), disks: null })).toBe(false);
    expect(figuresUsable({ ...metrics(), disks: [null] })).toBe(false);
    expect(figuresUsable({ ...metrics(), disks: [{ usedGb: 1, totalGb: 2, pct: 50 }] })).toBe(false);
    expect(figuresUsable(null)).toBe(false);
  });

  it('counts unknown servers with fresh metrics as up in the fleet summary, and only servers whose metrics the user may see', () => {
    const list = [server({ id: 'a' }), server({ id: 'b', status: 'down' }), server({ id: 'c', status: 'up' }), server({ id: 'd' })];
    const m = new Map([['a', metrics()]]);
    expect(fleetSummary(list, null, m, NOW)).toEqual({ total: 4, up: 2, down: 1, unknown: 1 });
    const member = normalisePermissions(false, [{ serverId: 'a', features: ['metrics'], writable: false }, { serverId: 'b', features: ['terminal'], writable: true }]);
    expect(fleetSummary(list, member, m, NOW)).toEqual({ total: 1, up: 1, down: 0, unknown: 0 });
  });
});

describe('filters', () => {
  const ctx = { perms: null, metrics: new Map<string, Metrics>(), now: NOW };
  const s = server({ name: 'db-01', host: 'db.lan', group: 'Production', source: 'pve', tags: ['postgres', 'eu'], cloudProvider: 'Hetzner' });

  it.each<[string, Partial<typeof NO_FILTERS>, boolean]>([
    ['search in the host', { search: 'DB.L' }, true],
    ['search in the group', { search: 'product' }, true],
    ['search in the source', { search: 'pve' }, true],
    ['search in a tag', { search: 'postg' }, true],
    ['search that matches nothing', { search: 'web' }, false],
    ['any of the chosen tags', { tags: ['x', 'eu'] }, true],
    ['none of the chosen tags', { tags: ['x'] }, false],
    ['another group', { group: 'Staging' }, false],
    ['unspecified provider', { provider: UNSPECIFIED_PROVIDER }, false],
    ['its provider', { provider: 'Hetzner' }, true],
    ['a condition without metrics', { conditions: [{ metric: 'cpuPct', op: '>', value: '1' }] }, false],
  ])('%s', (_what, f, pass) => {
    expect(matchesFilters(s, { ...NO_FILTERS, ...f }, ctx)).toBe(pass);
  });

  it('passes a condition only on allowed, fresh metrics where every condition holds', () => {
    const m = new Map([['srv-1', metrics({ cpuPct: 80 })]]);
    const f = { ...NO_FILTERS, conditions: [{ metric: 'cpuPct' as const, op: '>=' as const, value: '80' }, { metric: 'diskPct' as const, op: '<' as const, value: '30' }] };
    expect(matchesFilters(server(), f, { ...ctx, metrics: m })).toBe(true);
    expect(matchesFilters(server(), f, { ...ctx, metrics: m, perms: normalisePermissions(false, [{ serverId: 'srv-1', features: ['terminal'], writable: true }]) })).toBe(false);
    expect(matchesFilters(server(), f, { ...ctx, metrics: m, now: NOW + 60_000 })).toBe(false);
  });

  it('offers the facts under their labels and starts a condition that every reachable server meets', () => {
    expect(METRIC_OPTIONS.map(([, label, unit]) => `${label} (${unit})`)).toEqual([
      'CPU cores (cores)',
      'CPU usage (%)',
      'RAM used (GB)',
      'RAM capacity (GB)',
      'RAM usage (%)',
      'Network download (kbit/s)',
      'Network upload (kbit/s)',
      'Disk max usage (any volume) (%)',
      'Disk usage (main volume) (%)',
    ]);
    expect(newCondition()).toEqual({ metric: 'cpuPct', op: '>=', value: '0' });
    const m = new Map([['srv-1', metrics({ cpuPct: 0 })]]);
    expect(matchesFilters(server(), { ...NO_FILTERS, conditions: [newCondition()] }, { ...ctx, metrics: m })).toBe(true);
  });

  it('refuses a condition on an unknown fact or operator', () => {
    expect(conditionHolds({ metric: 'cpu' as never, op: '>=', value: '0' }, metrics())).toBe(false);
    expect(conditionHolds({ metric: 'cpuPct', op: '=>' as never, value: '0' }, metrics())).toBe(false);
  });

  it('takes the largest disk usage among disks whose figure is a percentage', () => {
    const disks = [
      { mount: '/', usedGb: 1, totalGb: 2, pct: 40 },
      { mount: '/a', usedGb: 1, totalGb: 2, pct: 140 },
      { mount: '/b', usedGb: 1, totalGb: 2, pct: Number.NaN },
      { mount: '/c', usedGb: 1, totalGb: 2, pct: 70 },
    ];
    expect(metricValue(metrics({ disks }), 'diskMaxPct')).toBe(70);
    expect(metricValue(metrics({ disks: [] }), 'diskMaxPct')).toBeUndefined();
  });

  it('never passes Network download on a server whose network is unknown', () => {
    const m = new Map([['srv-1', metrics({ cpuPct: 80, networkAvailable: false })]]);
    const f = { ...NO_FILTERS, conditions: [{ metric: 'cpuPct' as const, op: '>' as const, value: '50' }, { metric: 'netRxKbps' as const, op: '>=' as const, value: '0' }] };
    expect(matchesFilters(server(), f, { ...ctx, metrics: m })).toBe(false);
  });

  it.each<[string, string[], string]>([
    ['the root first', ['D:', '/', 'C:'], '/'],
    ['the system drive, trimmed and in any case', ['D:\\', ' c:\\ '], ' c:\\ '],
    ['any drive letter after that', ['/boot/efi', 'allocated', ' e: '], ' e: '],
    ['a guest allocation in any case', ['tmpfs', 'Allocated'], 'Allocated'],
    ['else the first disk', ['/boot', '/var'], '/boot'],
    ['not a word with a colon', ['/srv', 'CD:'], '/srv'],
  ])('main volume: %s', (_what, mounts, main) => {
    expect(mainVolume(mounts.map((mount) => ({ mount, usedGb: 1, totalGb: 2, pct: 50 })))?.mount).toBe(main);
  });

  it('counts for the overview only fresh permitted figures with a disk at 80 % or more', () => {
    const full = [{ mount: '/', usedGb: 1, totalGb: 2, pct: 25 }, { mount: '/data', usedGb: 8, totalGb: 10, pct: 80 }];
    const list = [server({ id: 'a' }), server({ id: 'b' }), server({ id: 'c' }), server({ id: 'd' })];
    const m = new Map([
      ['a', metrics({ serverId: 'a', disks: full })],
      ['b', metrics({ serverId: 'b' })],
      ['c', metrics({ serverId: 'c', disks: full, updatedAt: at(-120_000) })],
      ['d', metrics({ serverId: 'd', disks: full })],
    ]);
    const perms = normalisePermissions(false, ['a', 'b', 'c'].map((serverId) => ({ serverId, features: ['metrics'], writable: false })));
    expect(nearlyFullCount(list, { perms, metrics: m, now: NOW })).toBe(1);
    expect(nearlyFullCount(list, { perms: null, metrics: m, now: NOW })).toBe(2);
  });

  it.each<[string, Partial<Metrics>, string, boolean]>([
    ['an empty value fails', {}, '', false],
    ['a rate when the network is unknown fails', { networkAvailable: false }, '1', false],
    ['a rate when the network is known', {}, '99', true],
  ])('%s', (_what, m, value, holds) => {
    expect(conditionHolds({ metric: 'netRxKbps', op: '>', value }, metrics(m))).toBe(holds);
  });
});

describe('who sees which card buttons', () => {
  it.each<[string, unknown[] | null, ReturnType<typeof cardRights>]>([
    ['an administrator', null, { protocols: true, files: true, tests: true, metrics: true }],
    ['a member without terminal', [{ serverId: 'srv-1', features: ['metrics', 'files'], writable: true }], { protocols: false, files: true, tests: true, metrics: true }],
    ['terminal on a read-only server', [{ serverId: 'srv-1', features: ['terminal'], writable: false }], { protocols: false, files: false, tests: false, metrics: false }],
    ['commands on a writable server', [{ serverId: 'srv-1', features: ['terminal', 'commands'], writable: true }], { protocols: true, files: false, tests: true, metrics: false }],
    ['a grant in the stored form', [{ userId: 'u', serverIds: ['srv-1'], level: 'write', features: ['terminal'] }], { protocols: true, files: false, tests: false, metrics: false }],
    ['a grant for another server', [{ serverId: 'srv-2', features: ['terminal'], writable: true }], { protocols: false, files: false, tests: false, metrics: false }],
  ])('%s', (_who, grants, rights) => {
    expect(cardRights(grants === null ? null : normalisePermissions(false, grants), 'srv-1')).toEqual(rights);
  });
});

describe('small texts', () => {
  it('writes the dry run as a base64 syntax check of the UTF-8 script', () => {
    const cmd = dryRunCommand('echo hé');
    expect(cmd).toBe("printf %s 'ZWNobyBow6k=' | base64 -d | sh -n && echo '[dry-run] syntax OK — nothing was executed'");
  });

  it.each([
    [[{ id: 'auth-1', name: 'k', kind: 'ssh-key' as const, hint: 'deploy · laptop', addedAt: '' }], 'deploy@10.0.0.1:22'],
    [[], 'unbound@10.0.0.1:22'],
  ])('shows the SSH address %#', (auths, text) => {
    expect(sshAddress(server(), auths)).toBe(text);
  });

  it.each([
    ['an SSH method without a credential', [{ protocol: 'ssh', port: 22, authId: null }], 'ssh-poll', true],
    ['a VNC method without a credential', [{ protocol: 'vnc', port: 5900, authId: null }], 'none', true],
    ['every method bound', [{ protocol: 'ssh', port: 22, authId: 'auth-1' }], 'ssh-poll', false],
    ['a docker method, which never takes one', [{ protocol: 'ssh', port: 22, authId: 'auth-1' }, { protocol: 'docker', port: 0, authId: null, container: 'web' }], 'ssh-poll', false],
    ['a Proxmox guest', [{ protocol: 'ssh', port: 22, authId: null }], 'pve', false],
  ])('flags authentication required for %s', (_, access, metricSource, flagged) => {
    expect(needsAuthentication(server({ access, metricSource }))).toBe(flagged);
  });

  it('a team server without its credential needs none here, and its files are reached through the host', () => {
    const team = server({ access: [{ protocol: 'ssh', port: 22, authId: null }], fromQuorvel: true });
    expect(needsAuthentication(team)).toBe(false);
    expect(filesReachable(team)).toBe(true);
    expect(filesReachable(server({ access: [{ protocol: 'ssh', port: 22, authId: null }] }))).toBe(false);
  });

  it('shows a server without SSH as not configured', () => {
    expect(sshAddress(server({ access: [] }), [])).toBe('10.0.0.1 · SSH not configured');
  });

  it.each([
    ['\n   \n  Disk full on /var  \nmore', 'Disk full on /var'],
    ['  \n\t', 'New note'],
    ['', 'New note'],
  ])('titles the note %j as %j', (text, title) => {
    expect(noteTitle(text)).toBe(title);
  });

  it('makes note ids from the time in base 36 and six random characters', () => {
    expect(newNoteId(NOW)).toMatch(new RegExp(`^note_${NOW.toString(36)}_[0-9a-z]{6}$`));
  });

  it.each([
    [1, 1, '1 saved server · 1 Proxmox integration'],
    [0, 2, '0 saved servers · 2 Proxmox integrations'],
  ])('subtitle for %i servers and %i instances', (n, p, text) => {
    expect(subtitle(n, p)).toBe(text);
  });
});
