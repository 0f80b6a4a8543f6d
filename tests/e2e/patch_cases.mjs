// The Patches tab against the real core and a real sshd whose sessions find
// a fake apt on their PATH (tests/peers/pm_sshd.sh).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { core, signInAsAdmin } from './helpers.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const SCRIPT = resolve(here, '../peers/pm_sshd.sh');

function startPackageHosts() {
  const root = mkdtempSync(join(tmpdir(), 'morvane-e2e-pm-'));
  // The sessions run as the test user, who must reach the fakes inside.
  chmodSync(root, 0o755);
  const dir = join(root, 'peer');
  execFileSync('bash', [SCRIPT, 'start', dir], { stdio: 'pipe', timeout: 60_000 });
  const env = Object.fromEntries(
    readFileSync(join(dir, 'env'), 'utf8')
      .split('\n')
      .filter(Boolean)
      .map((l) => l.split('=')),
  );
  return {
    env,
    /** What the fake answers to one command line. */
    answer(scenario, line, output, status = 0) {
      const key = line.replace(/[^A-Za-z0-9.-]/g, '_');
      writeFileSync(join(dir, 'pm', scenario, 'answers', `${key}.out`), output);
      writeFileSync(join(dir, 'pm', scenario, 'answers', `${key}.exit`), String(status));
    },
    stop() {
      execFileSync('bash', [SCRIPT, 'stop', dir], { stdio: 'pipe' });
      rmSync(dirname(dir), { recursive: true, force: true });
    },
  };
}

export const patchCases = [
  {
    name: 'the Patches tab scans a server over SSH, lists its updates and records a dry run',
    timeoutMs: 120_000,
    async run({ page, problems, server }) {
      const hosts = startPackageHosts();
      try {
        if (!(await signInAsAdmin(page, server))) throw new Error('the core cannot sign anybody in yet');
        hosts.answer(
          'apt',
          'apt list --upgradable',
          'Listing...\nopenssl/stable-security 3.0.11-1 amd64 [upgradable from: 3.0.9-1]\ncurl/stable 7.88.1-10+deb12u8 amd64 [upgradable from: 7.88.1-10+deb12u5]\n',
        );
        hosts.answer('apt', 'apt-get -s upgrade', 'Inst openssl [3.0.9-1] (3.0.11-1 Debian-Security:12/stable-security [amd64])\nInst curl [7.88.1-10+deb12u5] (7.88.1-10+deb12u8 Debian:12/stable [amd64])\n');
        const auth = await core(server, 'add_auth', { input: { name: 'e2e patch host', kind: 'password', hint: hosts.env.USER, secret: hosts.env.PASSWORD } });
        assert.ok(auth.ok, JSON.stringify(auth.value));
        const added = await core(server, 'add_server', {
          input: {
            name: 'e2e-debian', host: '127.0.0.1', tags: [], group: null, os: 'linux', source: 'manual', isSandbox: false,
            access: [{ protocol: 'ssh', port: Number(hosts.env.PORT_apt), authId: auth.value.id }], metricSource: 'none', pollIntervalSec: 15,
          },
        });
        assert.ok(added.ok, JSON.stringify(added.value));
        await page.setViewportSize({ width: 1320, height: 860 });
        await page.getByRole('complementary', { name: 'Main menu' }).getByRole('button', { name: /^Servers/ }).click();
        const card = page.getByRole('article', { name: 'e2e-debian', exact: true });
        await card.getByText('patch status unknown').click();
        await page.getByText('No scan yet — use Scan now, or set an auto-scan interval below.').waitFor();
        await page.getByRole('button', { name: 'Scan now' }).click();
        // A scan ends in a notice, or in the core's sentence on the error line.
        await page.locator('.toast', { hasText: 'Scan complete — 2 updates.' }).or(page.locator('.patches-error')).first().waitFor({ timeout: 60_000 });
        assert.equal(await page.locator('.patches-error').count(), 0, await page.locator('.patches-error').allInnerTexts().then((t) => t.join()));
        await page.getByRole('cell', { name: 'openssl', exact: true }).waitFor();
        assert.equal(await page.getByText('! 2 updates (1 security)').count(), 1);
        await page.getByRole('button', { name: 'Apply (dry run)' }).click();
        await page.getByText('Dry-run output').waitFor({ timeout: 30_000 });
        await page.locator('.toast', { hasText: 'Dry run finished on e2e-debian.' }).first().waitFor();
        await page.locator('.patches-history-row').first().waitFor();
        if (process.env.MORVANE_E2E_SHOTS) await page.screenshot({ path: join(process.env.MORVANE_E2E_SHOTS, 'patches.png') });
        const history = await core(server, 'list_patch_history', { serverId: added.value.id });
        assert.equal(history.value.length, 1);
        assert.equal(history.value[0].dryRun, true);
        await core(server, 'remove_server', { id: added.value.id });
        await core(server, 'remove_auth', { id: auth.value.id });
        assert.deepEqual(problems, []);
      } finally {
        hosts.stop();
      }
    },
  },
];
