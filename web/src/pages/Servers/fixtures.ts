// Small records for the Servers page's tests.
import type { Metrics, Server } from './model';

export function server(over: Partial<Server> = {}): Server {
  return {
    id: 'srv-1',
    name: 'web-01',
    host: '10.0.0.1',
    tags: [],
    group: null,
    os: 'linux',
    source: 'manual',
    isSandbox: false,
    access: [{ protocol: 'ssh', port: 22, authId: 'auth-1' }],
    metricSource: 'ssh-poll',
    pollIntervalSec: 15,
    status: 'unknown',
    ...over,
  };
}

export const NOW = Date.parse('2026-03-01T12:00:00Z');
export const at = (offsetMs: number) => new Date(NOW + offsetMs).toISOString();

export function metrics(over: Partial<Metrics> = {}): Metrics {
  return {
    serverId: 's1',
    loadAvg: [0, 0, 0],
    uptimeSec: 0,
    procCount: 0,
    cpuPct: 20,
    memPct: 50,
    memUsedGb: 2,
    memTotalGb: 4,
    cpuCores: 4,
    netRxKbps: 100,
    netTxKbps: 50,
    networkAvailable: true,
    disks: [{ mount: '/', usedGb: 10, totalGb: 40, pct: 25 }],
    updatedAt: at(-1_000),
    ...over,
  };
}

