// @vitest-environment node
// Pure rules of the shell: who sees which section, readouts, small texts.
import { describe, expect, it } from 'vitest';
import type { ServerPermissions } from '../generated/commands';
import { initials, meterTone, uptimeText } from '../components/format';
import { sparklinePoints } from '../components/Sparkline';
import { nextTabIndex } from '../components/WorkspaceTabs';
import { parseInvitation, teamPort } from '../lib/invitation';
import { registrationProblem } from './account/Register';
import { canSee, pageTitle, resolvePage, visibleEntries, type Viewer } from './nav';
import { backupReadout, countServers, fleetReadout, hostReadout, preferredFleet, pushHistory } from './readouts';

const grant = (features: string[]): ServerPermissions => ({ serverId: 's1', features: features as ServerPermissions['features'], writable: false });

describe('navigation', () => {
  const keys = (viewer: Viewer, place: 'menu' | 'account') => visibleEntries(viewer, place).map((e) => e.key);

  it.each<{ name: string; viewer: Viewer; menu: string[]; account: string[] }>([
    {
      name: 'an administrator outside the desktop window',
      viewer: { isAdmin: true, grants: [], fileManagerSupported: true },
      menu: ['servers', 'auth', 'cloudflare', 'integrations', 'scheduler', 'logs', 'team', 'backup', 'files'],
      account: ['support', 'organization', 'settings'],
    },
    {
      name: 'an administrator in a window without the native file manager',
      viewer: { isAdmin: true, grants: [], fileManagerSupported: false },
      menu: ['servers', 'auth', 'cloudflare', 'integrations', 'scheduler', 'logs', 'team', 'backup'],
      account: ['support', 'organization', 'settings'],
    },
    { name: 'a member without the logs right', viewer: { isAdmin: false, grants: [grant(['metrics', 'terminal'])], fileManagerSupported: true }, menu: ['servers'], account: [] },
    { name: 'a member with the logs right on one grant', viewer: { isAdmin: false, grants: [grant(['metrics']), grant(['logs'])], fileManagerSupported: true }, menu: ['servers', 'logs'], account: [] },
    { name: 'the member who owns the membership', viewer: { isAdmin: false, grants: [grant(['metrics'])], fileManagerSupported: true, ownsMembership: true }, menu: ['servers', 'team'], account: [] },
  ])('$name', ({ viewer, menu, account }) => {
    expect(keys(viewer, 'menu')).toEqual(menu);
    expect(keys(viewer, 'account')).toEqual(account);
    expect(canSee('profile', viewer)).toBe(true);
  });

  it.each([
    ['servers', 'servers', 'Servers'],
    ['team', 'team', 'SSH Server & Teams'],
    ['profile', 'profile', 'Profile'],
    ['vms', 'integrations', 'Integrations'],
    ['', 'integrations', 'Integrations'],
  ])('key %j shows the %s page titled %j', (key, page, title) => {
    expect(resolvePage(key)).toBe(page);
    expect(pageTitle(key)).toBe(title);
  });
});

describe('menu readouts', () => {
  it.each([
    { statuses: ['up', 'down', 'unknown', undefined], status: '1 up · 1 down · 2 unchecked', tone: 'warn' },
    { statuses: ['up', 'up'], status: '2 up · 0 down · 0 unchecked', tone: 'ok' },
    { statuses: [], status: '0 up · 0 down · 0 unchecked', tone: undefined },
  ])('servers $statuses', ({ statuses, status, tone }) => {
    const r = fleetReadout(countServers(statuses.map((s) => ({ status: s }))));
    expect(r).toEqual({ value: statuses.length, status, tone });
  });

  it('keeps the Servers page last summary, however old, while it is about the same fleet', () => {
    const listed = { total: 3, up: 0, down: 0, unknown: 3 };
    const summary = { counts: { total: 3, up: 2, down: 1, unknown: 0 }, at: 1_000 };
    expect(preferredFleet(listed, summary)).toBe(summary.counts);
    expect(preferredFleet({ ...listed, total: 4 }, summary).total).toBe(4);
    expect(preferredFleet(listed, null)).toBe(listed);
  });

  it.each([
    [{ configured: true, connected: true }, { status: 'Drive connected · encrypted', tone: 'ok' }],
    [{ configured: true, connected: false }, { status: 'Drive disconnected' }],
    [{ configured: false, connected: false }, { status: 'Encrypted local bundles' }],
  ])('backup %j', (answer, readout) => {
    expect(backupReadout(answer)).toEqual(readout);
  });

  it.each([
    [{ running: true, devices: [{ revoked: false }, { revoked: true }, {}] }, { value: 2, status: 'Server running · enrolled devices', tone: 'ok' }],
    [{ running: false, devices: [] }, { value: 0, status: 'Server stopped · enrolled devices' }],
  ])('team host %j', (answer, readout) => {
    expect(hostReadout(answer)).toEqual(readout);
  });

  it('keeps the last 24 values of a history', () => {
    let history: number[] = [];
    for (let i = 1; i <= 30; i++) history = pushHistory(history, i);
    expect(history).toEqual(Array.from({ length: 24 }, (_, i) => i + 7));
  });

  it('draws the lowest value at the bottom of a 160 × 22 box', () => {
    expect(sparklinePoints([5])).toBe('');
    expect(sparklinePoints([0, 10, 5])).toBe('0,22 80,0 160,11');
    expect(sparklinePoints([3, 3])).toBe('0,22 160,22');
  });
});

describe('small texts', () => {
  it.each([
    ['Alex Morgan', 'admin', 'AM'],
    ['  ada   king  lovelace ', '', 'AL'],
    ['', 'root', 'RO'],
    [null, 'x', 'X'],
    ['   ', '   ', '?'],
    ['   ', 'root', '?'],
    ['Ada Mary King', 'ada', 'AK'],
    [undefined, undefined, '?'],
  ])('initials of %j / %j are %j', (display, user, expected) => {
    expect(initials(display, user)).toBe(expected);
  });

  it.each([
    [59, '0m'],
    [3_599, '59m'],
    [3_600, '1h 0m'],
    [86_399, '23h 59m'],
    [90_061, '1d 1h'],
  ])('uptime of %i s is %j', (seconds, text) => {
    expect(uptimeText(seconds)).toBe(text);
  });

  it.each([
    [74.9, 'ok'],
    [75, 'warn'],
    [89.9, 'warn'],
    [90, 'crit'],
  ])('a meter at %d %% is %s', (pct, tone) => {
    expect(meterTone(pct)).toBe(tone);
  });

  it.each([
    ['ArrowRight', 2, 3, 0],
    ['ArrowLeft', 0, 3, 2],
    ['Home', 2, 3, 0],
    ['End', 0, 3, 2],
    ['Enter', 1, 3, null],
  ])('%s on tab %i of %i moves to %s', (key, index, count, next) => {
    expect(nextTabIndex(key, index, count)).toBe(next);
  });
});

describe('team invitation lines', () => {
  it.each([
    {
      text: 'Address: team.example.lan\nPort: 9443\nInvite code: wxyz-1234\nFingerprint: 9F2C4E00B71A',
      found: { address: 'team.example.lan', port: '9443', code: 'wxyz-1234', fingerprint: '9F2C4E00B71A' },
    },
    { text: 'ADDRESS:10.0.0.2  \r\ninvite CODE:  AB-CD', found: { address: '10.0.0.2', code: 'AB-CD' } },
    { text: 'fingerprint: abcd\nPort: none', found: {} },
    { text: 'Fingerprint:  ab:cd', found: { fingerprint: 'ab' } },
    { text: 'Fingerprint: 00ffgg11', found: { fingerprint: '00ff' } },
    { text: 'Address:     h.lan\nPort:        8443\nInvite code: ABCD-EFGH\nFingerprint: 9f2c', found: { address: 'h.lan', port: '8443', code: 'ABCD-EFGH', fingerprint: '9f2c' } },
    { text: 'Address:\nPort: 1', found: { port: '1' } },
  ])('$text', ({ text, found }) => {
    expect(parseInvitation(text)).toEqual(found);
  });

  it.each([
    ['', 8443],
    ['0', 8443],
    ['9443', 9443],
  ])('port field %j joins on %i', (field, port) => {
    expect(teamPort(field)).toBe(port);
  });
});

describe('registration checks', () => {
  const form = { username: 'admin', displayName: '', email: '', password: 'longenough', confirm: 'longenough', orgName: 'Acme', contactEmail: '', phone: '', website: '', address: '' };
  it.each([
    [{ username: '  ', password: 'short' }, 'Username is required.'],
    [{ password: '1234567', confirm: '1234567' }, 'Password must be at least 8 characters.'],
    [{ confirm: 'different1' }, 'Passwords do not match.'],
    [{ orgName: ' ' }, 'Organization name is required.'],
    [{}, null],
  ])('%j → %j', (change, problem) => {
    expect(registrationProblem({ ...form, ...change })).toBe(problem);
  });
});
