// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { DnsRecord, DomainExpiry } from '../../generated/commands';
import { batchToast, byteFormat, cacheTtlLabel, checkExpiryToast, coverageDays, editedRecord, editProblem, expiryState, purgeItems, purgeToast, transferToast, type EditForm } from './logic';

const rec = (over: Partial<DnsRecord>): DnsRecord => ({ id: 'r', zoneId: 'z', type: 'A', name: 'a.example', content: '192.0.2.1', proxied: false, ttl: 1, ...over });
const form = (over: Partial<EditForm>): EditForm => ({ name: 'a.example', content: '192.0.2.1', priority: '', data: '', ttl: 1, proxied: false, ...over });

describe('Cloudflare page texts', () => {
  it('states and formats', () => {
    const cases: [number | undefined, string | undefined, string][] = [
      [30, undefined, 'warning'],
      [31, undefined, 'ok'],
      [7, undefined, 'critical'],
      [-2, undefined, 'critical'],
      [3, 'rdap down', 'none'],
      [undefined, undefined, 'none'],
    ];
    for (const [daysLeft, error, want] of cases) expect(expiryState({ zoneId: 'z', domain: 'd', daysLeft, error } as DomainExpiry)).toBe(want);
    expect([0, 30, 60, 7200, 86400, 4838400, 31536000].map((t) => cacheTtlLabel(String(t)))).toEqual([
      'Respect existing headers', '0.5 minutes', '1 minute', '2 hours', '1 day', '2 months', '1 year',
    ]);
    expect([512, 2048, 200 * 1024, 5 * 1024 ** 3].map(byteFormat)).toEqual(['512 B', '2.0 KB', '200 KB', '5.0 GB']);
    expect(purgeItems('a,b\n\nc,')).toEqual(['a', 'b', 'c']);
  });

  it('toasts', () => {
    expect(checkExpiryToast([{ zoneId: 'a', domain: 'a', daysLeft: 90 }, { zoneId: 'b', domain: 'b', daysLeft: 100 }, { zoneId: 'c', domain: 'c' }] as DomainExpiry[])).toEqual({ text: 'Checked 3 domains — 1 with no published expiry.', tone: 'ok' });
    expect(batchToast('WAF on', [{ ok: true, skipped: false }, { ok: false, skipped: true }, { ok: false, skipped: false }])).toEqual({ text: 'WAF on: 1 applied, 1 skipped, 1 failed.', tone: 'warn' });
    expect(batchToast('WAF on', [{ ok: true, skipped: false }, { ok: false, skipped: true }]).tone).toBe('ok');
    expect(purgeToast([{ ok: true }, { ok: false }])).toEqual({ text: 'Purged 1 of 2 domains, 1 failed.', tone: 'warn' });
    expect(transferToast([{ ok: true }, { ok: false }], 'cut')).toEqual({ text: 'Moved to 1, failed for 1.', tone: 'warn' });
    expect(transferToast([{ ok: true }], 'copy')).toEqual({ text: 'Copied to 1 domain.', tone: 'ok' });
  });

  it('edit checks and the record sent', () => {
    expect(editProblem(rec({ type: 'TXT', ttl: 45 }), form({ ttl: 45 }), false)).toBe('TTL must be Auto or an integer from 60 to 86400 seconds.');
    expect(editProblem(rec({ type: 'TXT', ttl: 45 }), form({ ttl: 45 }), true)).toBeNull();
    expect(editProblem(rec({ type: 'MX' }), form({ priority: '70000' }), false)).toBe('Priority must be an integer from 0 to 65535.');
    expect(editProblem(rec({ type: 'CAA', data: { flags: 0 } }), form({ data: '[1]' }), false)).toBe('Structured data must be a valid JSON object.');
    expect(editProblem(rec({}), form({ name: ' ' }), false)).toBe('Name and content are required.');
    // A proxied CNAME goes out with ttl 1 whatever was chosen before.
    expect(editedRecord(rec({ type: 'CNAME', ttl: 300 }), form({ ttl: 300, proxied: true })).ttl).toBe(1);
    expect(editedRecord(rec({ type: 'SRV', priority: 5 }), form({ priority: '9' })).priority).toBe(9);
  });

  it('coverage of the analytics series', () => {
    const hourly = Array.from({ length: 24 }, (_, i) => ({ ts: new Date(Date.UTC(2024, 4, 1, i)).toISOString() }));
    expect(coverageDays(hourly, 24)).toBeNull();
    expect(coverageDays(hourly, 168)).toBe(1);
    expect(coverageDays(hourly.slice(0, 1), 168)).toBeNull();
  });
});
