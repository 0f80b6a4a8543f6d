// @vitest-environment node
// The Team page's text rules, apart from the views.
import { describe, expect, it } from 'vitest';
import { inviteLines, parseInvitation } from '../../lib/invitation';
import type { AppEvent, User } from '../../generated/commands';
import { asQuorvelStatus } from '../../lib/answers';
import { importedText, membershipHint, membershipLabel, passphraseLongEnough } from './logic';
import { hostFigures, isOnline, memberEvents, peopleRows, relativeTime, shortTime } from './overview';

const NOW = new Date(2026, 11, 16, 10, 0, 0).getTime();
const ago = (seconds: number) => new Date(NOW - seconds * 1000).toISOString();

describe('time texts', () => {
  it.each([
    [undefined, 'never'],
    ['', 'never'],
    ['not a date', 'never'],
    [ago(0), 'just now'],
    [ago(44), 'just now'],
    [ago(45), '1 min ago'],
    [ago(29 * 60 + 31), '30 min ago'],
    [ago(59 * 60 + 29), '59 min ago'],
    [ago(59 * 60 + 31), '1 h ago'],
    [ago(23 * 3600 + 29 * 60), '23 h ago'],
    [ago(23 * 3600 + 31 * 60), 'yesterday'],
    [ago(36 * 3600 - 1), 'yesterday'],
    [ago(36 * 3600), '2 days ago'],
    [ago(10 * 86_400), '10 days ago'],
    [new Date(NOW + 5000).toISOString(), 'just now'],
  ])('relative %j → %j', (text, expected) => expect(relativeTime(text, NOW)).toBe(expected));

  it.each([
    [new Date(2026, 11, 16, 9, 5).toISOString(), '09:05'],
    [new Date(2026, 11, 16, 0, 0).toISOString(), '00:00'],
    [new Date(2026, 11, 15, 23, 59).toISOString(), 'Dec 15 23:59'],
    [new Date(2025, 11, 16, 9, 5).toISOString(), 'Dec 16 09:05'],
    [new Date(2026, 0, 3, 14, 30).toISOString(), 'Jan 3 14:30'],
    ['garbage', '—'],
    [null, '—'],
  ])('short %j → %j', (text, expected) => expect(shortTime(text, NOW)).toBe(expected));
});

describe('who is online', () => {
  it.each([
    [ago(299), false, true],
    [ago(301), false, false],
    [ago(301), true, true],
    [null, true, true],
    [null, false, false],
    ['unreadable', false, false],
  ])('last contact %j, here %j → online %j', (lastSeen, here, online) => expect(isOnline(lastSeen, here, NOW)).toBe(online));

  const users = [
    { id: 'user-1', username: 'admin', role: 'admin', displayName: 'Alex Admin' },
    { id: 'user-2', username: 'dana', role: 'member', displayName: '' },
    { id: 'user-3', username: 'sam', role: 'member', displayName: 'Sam Reyes' },
    { id: 'user-4', username: 'kim', role: 'member' },
  ] as User[];
  const status = asQuorvelStatus({
    running: true,
    devices: [
      { id: 'dev-1', userId: 'user-2', name: 'dana-laptop', lastSeenAt: ago(299), revoked: false },
      { id: 'dev-2', userId: 'user-2', name: 'dana-old', lastSeenAt: ago(10), revoked: true },
      { id: 'dev-3', userId: 'user-3', name: 'sam-desk', lastSeenAt: ago(301) },
      { id: 'dev-4', userId: 'user-3', name: 'sam-laptop', lastSeenAt: null },
    ],
    access: [
      { userId: 'user-2', serverIds: ['a', 'b'], level: 'write', features: [] },
      { userId: 'user-3', serverIds: ['a'], level: 'read', features: [] },
    ],
  })!;

  it('rows: the signed-in account, a member online at 299 s, one offline at 301 s, one without devices', () => {
    const rows = peopleRows(status, users, 5, [], 'user-1', NOW).map((r) => [r.title, r.online, r.dotTitle, r.detail, r.lastSeen, r.lastSeenNote.replace(/\d\d:\d\d$/, 'hh:mm')]);
    expect(rows).toEqual([
      ['Alex Admin · admin', true, 'Signed in on this machine', 'Admin · works on this machine', 'here', 'signed in on this machine'],
      // the revoked device's newer contact does not count
      ['dana · dana', true, 'Active now', 'Member · read + write · 2 of 5 servers · 1 device', '5 min ago', 'last sign-in · hh:mm'],
      ['Sam Reyes · sam', false, 'Not connected', 'Member · read only · 1 of 5 servers · 2 devices', '5 min ago', 'last sign-in · hh:mm'],
      ['kim · kim', false, 'Not connected', 'Member · no device enrolled yet', 'never', 'last sign-in'],
    ]);
  });

  it('host figures count live devices, waiting invitations and the address', () => {
    const withInvites = asQuorvelStatus({
      ...status,
      port: 8443,
      devices: status.devices,
      invites: [
        { code: 'A', expiresAt: ago(-3600) },
        { code: 'B', expiresAt: ago(-3600), usedAt: ago(60) },
        { code: 'C', expiresAt: ago(60) },
      ],
    })!;
    expect(hostFigures(withInvites, 4, 2, NOW)).toEqual({ listening: true, address: { mono: false, text: 'port 8443, no address set' }, online: 2, devices: 3, members: 4, invitesWaiting: 1 });
    expect(hostFigures({ ...withInvites, advertiseHost: 'team.lan' }, 4, 2, NOW).address).toEqual({ mono: true, text: 'team.lan:8443' });
    expect(hostFigures({ ...withInvites, port: 0 }, 4, 2, NOW).address.text).toBe('port —, no address set');
  });
});

describe('member events', () => {
  const event = (id: string, ts: string, meta: unknown): AppEvent => ({ id, ts, category: 'team', severity: 'info', title: id, body: '', meta });
  it('keeps events with a member user, timed by the member clock when it reads, newest first', () => {
    const found = memberEvents([
      event('local', ago(1), null),
      event('no-user', ago(1), { user: '' }),
      event('old-ts-new-member', ago(500), { user: 'user-2', memberTs: ago(5), device: 'dev-1' }),
      event('bad-member-ts', ago(50), { user: 'user-2', memberTs: 'yesterday-ish' }),
      event('list-meta', ago(1), ['user']),
    ]);
    expect(found.map((e) => [e.event.id, e.device])).toEqual([
      ['old-ts-new-member', 'dev-1'],
      ['bad-member-ts', ''],
    ]);
    expect(found[1].at).toBe(ago(50));
  });
});

describe('server tab texts', () => {
  it.each([
    ['a'.repeat(11), false],
    ['a'.repeat(12), true],
    // counted as characters, not bytes or UTF-16 units
    ['🔑'.repeat(11), false],
    ['🔑'.repeat(12), true],
  ])('passphrase of %j is long enough: %j', (p, ok) => expect(passphraseLongEnough(p)).toBe(ok));

  it.each([
    [{ snapshotVersion: 'abcd', snapshotExpiresAt: '2026-12-30T10:00:00Z' }, `Imported team snapshot; expires ${new Date('2026-12-30T10:00:00Z').toLocaleDateString()}.`],
    [{ snapshotVersion: '', snapshotExpiresAt: '' }, 'Imported team data; expires in 14 days.'],
  ])('import result %j toasts %j', (result, text) => expect(importedText(result, (t) => new Date(t).toLocaleDateString())).toBe(text));

  const member = { host: 'team.lan', offlineFile: false, port: 8443, certFingerprint: '', username: 'dana', ownerUserId: '', deviceId: '', snapshotVersion: '', lastSyncAt: null, accessLevel: 'read', features: [], snapshotExpiresAt: '' };
  const full = (t: string) => `<${t}>`;
  it.each([
    [member, 1, 'team.lan:8443 — signed in as dana', '1 server · read only · never synced'],
    [{ ...member, lastSyncAt: 'S', accessLevel: 'write' }, 3, 'team.lan:8443 — signed in as dana', '3 servers · read + write · last synced <S>'],
    [{ ...member, offlineFile: true, snapshotExpiresAt: 'E', lastSyncAt: 'S' }, 0, 'Offline team file', '0 servers · read only · expires <E>'],
    [{ ...member, offlineFile: true, lastSyncAt: 'S' }, 2, 'Offline team file', '2 servers · read only · last synced <S>'],
  ])('membership %j', (m, servers, label, hint) => {
    expect([membershipLabel(m), membershipHint(m, servers, full)]).toEqual([label, hint]);
  });

  it('the invitation dialog lines read back into the same four values', () => {
    const lines = inviteLines({ host: 'team.example.lan', port: 9443, code: 'ABCD-EFGH-JKMN', fingerprint: 'ab'.repeat(32) });
    expect(lines).toBe(`Address:     team.example.lan\nPort:        9443\nInvite code: ABCD-EFGH-JKMN\nFingerprint: ${'ab'.repeat(32)}`);
    expect(parseInvitation(lines)).toEqual({ address: 'team.example.lan', port: '9443', code: 'ABCD-EFGH-JKMN', fingerprint: 'ab'.repeat(32) });
  });
});
