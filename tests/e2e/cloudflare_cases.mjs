// The Cloudflare page against the real core and the Cloudflare API stand-in.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { core, signInAsAdmin } from './helpers.mjs';
import { startCloudflareFake } from './service.mjs';

async function toastSaying(page, text) {
  await page.locator('.toast', { hasText: text }).first().waitFor({ timeout: 15_000 });
}

async function shoot(page, name) {
  const shots = process.env.MORVANE_E2E_SHOTS;
  if (shots) await page.screenshot({ path: join(shots, `cloudflare-${name}.png`) });
}

const zone = (id, name, status = 'active', plan = 'Free Website') => ({ id, name, status, plan: { name: plan } });
const inDays = (d) => new Date(Date.now() + d * 86_400_000).toISOString();

function seed() {
  const hours = Array.from({ length: 24 }, (_, i) => {
    const ts = new Date(Date.now() - (23 - i) * 3_600_000);
    ts.setUTCMinutes(0, 0, 0);
    return { dimensions: { datetime: ts.toISOString().replace('.000', '') }, sum: { requests: 1000 + i * 40, bytes: 5_000_000 + i * 1000, threats: i % 6 === 0 ? 3 : 0, pageViews: 300 + i, cachedRequests: 600 + i * 10, cachedBytes: 3_000_000 } };
  });
  return {
    zones: [zone('z1', 'one.example'), zone('z2', 'two.example', 'pending', 'Pro Website')],
    records: {
      z1: [
        { id: 'r1', type: 'A', name: 'www.one.example', content: '192.0.2.10', ttl: 1, proxied: true },
        { id: 'r2', type: 'MX', name: 'one.example', content: 'mail.one.example', ttl: 3600, proxied: false, priority: 10 },
      ],
    },
    rulesets: { z1: [{ id: 'rs1', name: 'Cloudflare Managed Ruleset', phase: 'http_request_firewall_managed', kind: 'managed', last_updated: '2024-05-01T00:00:00Z', rules: [{}, {}, {}] }] },
    cert_packs: { z1: [{ id: 'p1', type: 'universal', hosts: ['one.example', '*.one.example'], status: 'active', certificates: [{ id: 'c1', issuer: 'LetsEncrypt', expires_on: inDays(10) }] }] },
    analytics: { z1: hours },
  };
}

export const cloudflareCases = [
  {
    name: 'an administrator manages Cloudflare zones: records, import, batch, cache, settings, firewall, analytics and security',
    timeoutMs: 180_000,
    async run({ page, problems, server }) {
      const cf = await startCloudflareFake();
      try {
        await cf.control('setup', seed());
        await core(server, 'logout');
        await server.restart(null, cf.env);
        if (!(await signInAsAdmin(page, server))) throw new Error('the core cannot sign anybody in yet');
        const added = await core(server, 'add_auth', { input: { name: 'Cloudflare', kind: 'cf-token', hint: 'e2e', secret: 'cf-test-token' } });
        assert.ok(added.ok, JSON.stringify(added.value));

        await page.getByRole('complementary', { name: 'Main menu' }).getByRole('button', { name: /^Cloudflare/ }).click();
        await page.locator('#main-content').getByRole('heading', { name: 'Cloudflare', exact: true }).waitFor();
        const card = page.locator('.cf-card', { hasText: 'one.example' });
        await card.waitFor();
        await page.getByText('2 DNS records').waitFor();
        await shoot(page, 'domains');

        // The zone view: add a record, then delete it after a confirmation.
        await card.click();
        await page.getByRole('heading', { name: 'DNS records' }).waitFor();
        await page.getByRole('gridcell', { name: 'www.one.example', exact: true }).waitFor();
        assert.match(await page.getByRole('row', { name: /MX/ }).innerText(), /mail\.one\.example \(prio 10\)/);
        await shoot(page, 'zone');
        await page.getByRole('button', { name: 'Add record' }).click();
        let dialog = page.getByRole('dialog', { name: 'Add DNS record' });
        await dialog.getByRole('button', { name: 'Add record' }).click();
        await dialog.getByText('Name and content are required.').waitFor();
        await dialog.getByLabel('Name').fill(' api.one.example ');
        await dialog.getByLabel('Content').fill('192.0.2.77');
        await dialog.getByRole('button', { name: 'Add record' }).click();
        await toastSaying(page, 'Record added.');
        const row = page.getByRole('row', { name: /api\.one\.example/ });
        await row.waitFor();
        await row.click({ button: 'right' });
        await page.getByRole('menuitem', { name: 'Delete' }).click();
        dialog = page.getByRole('dialog', { name: 'Delete A api.one.example?' });
        await dialog.getByRole('button', { name: 'Cancel' }).click();
        assert.equal((await cf.control('records', { zone: 'z1' })).length, 3, 'nothing is deleted before the confirmation');
        await row.click({ button: 'right' });
        await page.getByRole('menuitem', { name: 'Delete' }).click();
        await page.getByRole('dialog', { name: 'Delete A api.one.example?' }).getByRole('button', { name: 'Delete record' }).click();
        await toastSaying(page, 'Deleted A api.one.example.');
        await row.waitFor({ state: 'detached' });

        // An import whose reply has errors but no parsed count keeps the dialog open.
        await cf.route('POST', '/client/v4/zones/z1/dns_records/import', [{ status: 200, body: { success: true, result: { recs_added: 1 }, errors: [], messages: [{ message: 'record outside the zone: www.other.example' }] } }]);
        await page.getByRole('button', { name: 'Import BIND' }).click();
        dialog = page.getByRole('dialog', { name: 'Import DNS — one.example' });
        await dialog.getByRole('textbox', { name: 'BIND zone file' }).fill('new.one.example.\t1\tIN\tA\t192.0.2.5\nwww.other.example.\t1\tIN\tA\t192.0.2.6\n');
        await dialog.getByRole('button', { name: 'Import records' }).click();
        await dialog.getByText('1 line skipped').waitFor();
        await dialog.getByText('record outside the zone: www.other.example').waitFor();
        await shoot(page, 'import');
        await dialog.getByRole('button', { name: 'Cancel' }).click();
        await page.getByRole('button', { name: 'Export BIND' }).click();
        dialog = page.getByRole('dialog', { name: 'Export DNS — one.example' });
        await dialog.getByText(/records? in standard BIND format/).waitFor();
        await dialog.locator('.modal-foot').getByRole('button', { name: 'Close' }).click();
        await page.getByRole('button', { name: '← Back' }).click();

        // Batch: a confirmed SSL change over both zones.
        await page.getByRole('tab', { name: 'Batch operations' }).click();
        await page.getByRole('button', { name: 'Select all' }).click();
        await page.getByLabel('Operation', { exact: true }).selectOption('ssl-strict');
        await page.getByRole('button', { name: 'Run on 2 domains' }).click();
        dialog = page.getByRole('dialog', { name: 'Run "SSL → Strict" on 2 domains?' });
        await dialog.getByRole('button', { name: 'Run on 2' }).click();
        await toastSaying(page, 'SSL → Strict: 2 applied, 0 skipped, 0 failed.');
        await page.getByRole('cell', { name: 'SSL set to Full (strict)', exact: true }).first().waitFor();
        await shoot(page, 'batch');

        // Cache: two URLs on one zone.
        await page.getByRole('tab', { name: 'Cache' }).click();
        await page.getByLabel('Purge mode', { exact: true }).selectOption('urls');
        await page.getByRole('button', { name: 'Purge 0 domains' }).click();
        await toastSaying(page, 'Select at least one domain.');
        await page.getByRole('checkbox', { name: /one\.example/ }).check();
        await page.getByLabel('URLs to purge', { exact: true }).fill('https://one.example/a.css, https://one.example/b.js');
        await page.getByText('2 items · Cloudflare accepts up to 30 per request.').waitFor();
        await page.getByRole('button', { name: 'Purge 1 domain' }).click();
        await toastSaying(page, 'Cache purged for 1 domain.');
        const purges = (await cf.control('state')).purges;
        assert.deepEqual(purges.at(-1), { zone: 'z1', body: { files: ['https://one.example/a.css', 'https://one.example/b.js'] } });

        // Settings: a toggle goes through; a read-only one cannot be pressed.
        await page.getByRole('tab', { name: 'Settings' }).click();
        const brotli = page.getByRole('switch', { name: 'Brotli Compression: on' });
        await brotli.click();
        await toastSaying(page, 'Brotli Compression → off.');
        await page.getByRole('switch', { name: 'Brotli Compression: off' }).waitFor();
        assert.equal(await page.getByRole('switch', { name: 'Always Online: off' }).isDisabled(), true);
        await shoot(page, 'settings');

        // Firewall: an account rule after its confirmation, then deleted.
        await page.getByRole('tab', { name: 'Firewall' }).click();
        await page.getByText('No access rules').waitFor();
        await page.getByLabel('Value', { exact: true }).fill(' 203.0.113.7 ');
        await page.getByRole('button', { name: 'Add rule' }).click();
        dialog = page.getByRole('dialog', { name: 'Add Block rule?' });
        await dialog.getByText('Real visitors matching it will get a 403.', { exact: false }).waitFor();
        await dialog.getByRole('button', { name: 'Add rule' }).click();
        await toastSaying(page, 'Block rule added for 203.0.113.7.');
        await page.getByRole('cell', { name: '203.0.113.7', exact: true }).waitFor();
        await shoot(page, 'firewall');
        await page.getByRole('button', { name: 'Delete rule for 203.0.113.7' }).click();
        await page.getByRole('dialog', { name: 'Delete access rule?' }).getByRole('button', { name: 'Delete rule' }).click();
        await toastSaying(page, 'Access rule for 203.0.113.7 deleted.');

        // Analytics and Security of the first zone.
        await page.getByRole('tab', { name: 'Analytics' }).click();
        await page.getByRole('img', { name: /Requests over time, peak 1920 requests/ }).waitFor();
        await page.getByText('24h · 24 buckets').waitFor();
        await shoot(page, 'analytics');
        await page.getByRole('tab', { name: 'Security' }).click();
        await page.getByRole('cell', { name: 'Cloudflare Managed Ruleset', exact: true }).waitFor();
        await page.getByText('10d left').waitFor();
        await shoot(page, 'security');
        assert.deepEqual(problems, []);
      } finally {
        await core(server, 'logout');
        await server.restart();
        cf.stop();
      }
    },
  },
];
