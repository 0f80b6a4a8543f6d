// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { acceptable, dbText, gbText, identityKey, kbpsText, loadText, panelNumber, pctText, pingText, pollIntervalMs, polled } from './metrics';
import type { Metrics, Server } from './model';

const server = (over: Partial<Server> = {}): Server =>
  ({ id: 's1', name: 'one', host: 'h', tags: [], group: null, os: 'linux', source: 'manual', isSandbox: false, access: [], metricSource: 'ssh-poll', pollIntervalSec: 15, status: 'unknown', notes: [], ...over }) as Server;

const figures = (over: Partial<Metrics> = {}): Metrics => ({
  serverId: 's1',
  loadAvg: [0, 0, 0],
  uptimeSec: 0,
  procCount: 0,
  cpuPct: 10,
  memPct: 50,
  memUsedGb: 1,
  memTotalGb: 2,
  netRxKbps: 0,
  netTxKbps: 0,
  networkAvailable: true,
  disks: [{ mount: '/', usedGb: 1, totalGb: 2, pct: 50 }],
  updatedAt: new Date(1_000_000).toISOString(),
  ...over,
});

describe('fleet polling rules', () => {
  it.each([
    [2, 5000],
    [0, 15000],
    [undefined, 15000],
    [20, 20000],
  ])('polls a server with interval %s every %s ms', (interval, ms) => {
    expect(pollIntervalMs({ pollIntervalSec: interval as number })).toBe(ms);
  });

  it('takes an answer only for its own server while valid and fresh', () => {
    const now = 1_000_000;
    expect(acceptable(server(), figures(), now)).toBe(true);
    expect(acceptable(server(), figures({ serverId: 's2' }), now)).toBe(false);
    expect(acceptable(server({ status: 'down' }), figures(), now)).toBe(false);
    expect(acceptable(server(), figures({ updatedAt: new Date(now + 6000).toISOString() }), now)).toBe(false);
    expect(acceptable(server(), figures({ memUsedGb: 3 }), now)).toBe(false);
    expect(acceptable(server(), figures({ disks: [{ mount: '/', usedGb: 0, totalGb: 0, pct: 0 }] }), now)).toBe(false);
    // Fresh for 30 s, or three intervals when longer.
    expect(acceptable(server({ pollIntervalSec: 5 }), figures(), now + 31_000)).toBe(false);
    expect(acceptable(server({ pollIntervalSec: 5 }), figures(), now + 29_000)).toBe(true);
    expect(acceptable(server({ pollIntervalSec: 20 }), figures(), now + 59_000)).toBe(true);
  });

  it('polls only servers with metrics on and the right to see them; identity follows what changes the road', () => {
    const list = [server(), server({ id: 's2', metricSource: 'none' }), server({ id: 's3' })];
    expect(polled(list, null).map((s) => s.id)).toEqual(['s1', 's3']);
    expect(polled(list, [{ serverId: 's3', features: ['metrics'], writable: false }]).map((s) => s.id)).toEqual(['s3']);
    expect(identityKey(server())).not.toBe(identityKey(server({ host: 'h2' })));
    expect(identityKey(server())).toBe(identityKey(server({ name: 'renamed' })));
  });
});

describe('number formats and result texts', () => {
  it('formats figures', () => {
    expect([pctText(49.6), gbText(123.4), gbText(7.25), gbText(2), kbpsText(150.2), kbpsText(3), kbpsText(Infinity)]).toEqual(['50%', '123', '7.3', '2', '150', '3.0', '—']);
    expect([pctText(Number.NaN), gbText(null as unknown as number), gbText(Number.POSITIVE_INFINITY)]).toEqual(['—', '—', '—']);
    expect([panelNumber(5), panelNumber(0.045), panelNumber(2.0), panelNumber(null)]).toEqual(['5', '0', '2', '—']);
  });

  it('writes the rows’ results', () => {
    expect(pingText({ serverId: 's', sent: 5, received: 4, lossPct: 20, minMs: 10, avgMs: 11.25, maxMs: 12 })).toBe('4/5 received · 20% loss · avg 11.3ms (min 10 / max 12)');
    expect(loadText({ serverId: 's', kind: 'cpu', score: 812.345, unit: 'MB/s', detail: 'hashed', ms: 1 })).toBe('812.3 MB/s — hashed');
    expect(dbText({ serverId: 's', engine: 'Redis', queries: 100, qps: 250, avgMs: 4, detail: '' })).toBe('Redis · 100 queries · 250 qps · avg 4ms');
  });
});
