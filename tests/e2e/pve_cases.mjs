// Proxmox VE through the interface: the real OpenSSH peer with its fake pvesh
// answering from a state folder (tests/peers/sshd.sh).
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { core, signInAsAdmin } from './helpers.mjs';
import { startSshPeer } from './sshd.mjs';

const UPID = 'UPID:pve1:0000ABCD:0001:6578:qmstart:104:root@pam:';

function guest(status) {
  return { type: 'qemu', vmid: 104, name: 'web-guest', node: 'pve1', status, cpu: 0.02, maxcpu: 2, mem: 1073741824, maxmem: 2147483648, maxdisk: 34359738368, uptime: 0 };
}

/** A container nobody imported yet: the host view shows it as a placeholder until it is. */
const container = { type: 'lxc', vmid: 105, name: 'db-guest', node: 'pve1', status: 'running', cpu: 0.1, maxcpu: 1, mem: 268435456, maxmem: 536870912, disk: 1073741824, maxdisk: 8589934592, uptime: 7200 };

/** The fake's state: a stopped guest that runs once it was started, and a task that succeeds. */
function seedPvesh(peerDir) {
  // The peer's sessions run as its test user, who must reach the fake program.
  chmodSync(dirname(peerDir), 0o755);
  const state = join(peerDir, 'fakes', 'pve');
  mkdirSync(state, { recursive: true });
  chmodSync(state, 0o777);
  const put = (name, value) => {
    writeFileSync(join(state, name), typeof value === 'string' ? value : JSON.stringify(value));
    chmodSync(join(state, name), 0o666);
  };
  put('inventory.out', [guest('stopped'), container]);
  put('running.json', [guest('running'), container]);
  put('overview.out', [
    { type: 'node', node: 'pve1', status: 'online', cpu: 0.05, mem: 4294967296, maxmem: 17179869184 },
    guest('stopped'),
    container,
    { type: 'storage', node: 'pve1', storage: 'local-lvm', plugintype: 'lvmthin', content: 'images,rootdir', status: 'available', disk: 10737418240, maxdisk: 107374182400 },
  ]);
  put('power.out', `${UPID}\n`);
  put('power.then', 'running.json');
  put('task.out', { status: 'running' });
  return { state, put };
}

export const pveCases = [
  {
    name: 'an administrator opens a Proxmox host, imports a guest from it, starts a guest with its typed confirmation and follows the task to succeeded',
    timeoutMs: 120_000,
    async run({ page, server }) {
      const sshd = await startSshPeer();
      try {
        const fake = seedPvesh(sshd.dir);
        if (!(await signInAsAdmin(page, server))) throw new Error('the core cannot sign anybody in yet');
        const connected = await core(server, 'connect_integration', {
          kind: 'pve',
          config: { host: '127.0.0.1', port: String(sshd.port), user: sshd.user, authMethod: 'password', password: sshd.password, name: 'Lab e2e' },
        });
        assert.ok(connected.ok, JSON.stringify(connected.value));
        const integrationId = connected.value.id;
        const found = await core(server, 'list_discovered_vms', { integrationId });
        assert.ok(found.ok, JSON.stringify(found.value));
        assert.equal(found.value[0].id, `pve-${integrationId}-pve1-104`);
        const imported = await core(server, 'import_vm', { vmId: found.value[0].id });
        assert.ok(imported.ok, JSON.stringify(imported.value));

        await page.setViewportSize({ width: 1320, height: 860 });
        // The page read the integrations before the host was connected behind its back.
        await page.reload();
        await page.getByRole('complementary', { name: 'Main menu' }).getByRole('button', { name: /^Servers/ }).click();
        const host = page.getByRole('listitem', { name: 'Lab e2e' });
        await host.getByText('1 node · 2 guests · 1 running').waitFor({ timeout: 20_000 });
        if (process.env.MORVANE_E2E_SHOTS) await page.screenshot({ path: join(process.env.MORVANE_E2E_SHOTS, 'pve-hosts.png') });

        // The host view: the imported guest as its server's card, the other as a placeholder.
        await host.click();
        await page.getByRole('heading', { name: 'Lab e2e' }).waitFor();
        await page.getByText('2 guests · 1 imported · 1 node').waitFor({ timeout: 20_000 });
        const webCard = page.getByRole('article', { name: 'web-guest' });
        assert.equal(await webCard.locator('.metric-tile', { hasText: 'RAM' }).locator('.metric-tile-value').innerText(), '1.0 / 2.0 GiB');
        const placeholder = page.getByRole('listitem', { name: 'db-guest' });
        await placeholder.getByText('pve1 · LXC 105').waitFor();
        if (process.env.MORVANE_E2E_SHOTS) await page.screenshot({ path: join(process.env.MORVANE_E2E_SHOTS, 'pve-host-view.png') });
        await placeholder.click();
        const facts = page.getByRole('dialog', { name: 'db-guest' });
        await facts.getByText('Import this guest explicitly from Integrations to add it to your server fleet.').waitFor();
        assert.equal(await facts.locator('.system-row', { hasText: 'Type / ID' }).locator('dd').innerText(), 'LXC / 105');
        assert.equal(await facts.locator('.system-row', { hasText: 'Memory' }).locator('dd').innerText(), '256.0 MiB / 512.0 MiB');
        if (process.env.MORVANE_E2E_SHOTS) await page.screenshot({ path: join(process.env.MORVANE_E2E_SHOTS, 'pve-guest-dialog.png') });
        await facts.getByRole('button', { name: 'Open explicit import' }).click();

        // The explicit import on the Integrations page, and back to the host view.
        const discovered = page.getByRole('dialog', { name: 'Discovered VMs — Lab e2e' });
        await discovered.locator('tr', { hasText: 'db-guest' }).getByRole('button', { name: 'Import to Servers' }).click();
        await page.getByRole('heading', { name: 'Lab e2e' }).waitFor({ timeout: 15_000 });
        await page.getByText('2 guests · 2 imported · 1 node').waitFor({ timeout: 20_000 });
        const dbCard = page.getByRole('article', { name: 'db-guest' });
        assert.equal(await dbCard.locator('.metric-tile', { hasText: 'Disk' }).locator('.metric-tile-value').innerText(), '1.0 / 8.0 GiB');
        const servers = await core(server, 'list_servers');
        assert.deepEqual(
          servers.value.filter((s) => s.source === 'pve').map((s) => [s.name, s.sourceVmid, s.sourceNode]),
          [
            ['web-guest', 104, 'pve1'],
            ['db-guest', 105, 'pve1'],
          ],
        );
        if (process.env.MORVANE_E2E_SHOTS) await page.screenshot({ path: join(process.env.MORVANE_E2E_SHOTS, 'pve-host-imported.png') });
        await page.getByRole('button', { name: 'Manage' }).click();
        const panel = page.getByRole('dialog', { name: 'Manage Lab e2e' });
        await panel.getByRole('tab', { name: 'Guests' }).click();
        const row = panel.locator('tr', { hasText: 'web-guest' });
        await row.getByRole('button', { name: 'Start' }).click();

        const confirm = page.getByRole('dialog', { name: 'Confirm start' });
        const send = confirm.getByRole('button', { name: 'Start' });
        await confirm.getByLabel('Confirmation').fill('start 104');
        assert.equal(await send.isDisabled(), true, 'a phrase in lower case must not send');
        await confirm.getByLabel('Confirmation').fill('START 104');
        if (process.env.MORVANE_E2E_SHOTS) await page.screenshot({ path: join(process.env.MORVANE_E2E_SHOTS, 'pve-confirm.png') });
        await send.click();

        // The task opens accepted, polls while Proxmox says running, then ends.
        await panel.getByRole('tab', { name: 'Tasks', selected: true }).waitFor({ timeout: 15_000 });
        const task = panel.locator('.pve-tasks tbody tr').first();
        await task.getByText(UPID).waitFor({ timeout: 15_000 });
        await task.getByText(/^running · Proxmox task is still running\.$/).waitFor({ timeout: 15_000 });
        fake.put('task.out', { status: 'stopped', exitstatus: 'OK' });
        await task.getByText('Completed successfully · exit status OK').waitFor({ timeout: 15_000 });
        await task.getByText('Completed successfully; Proxmox reported exit status OK.').waitFor({ timeout: 15_000 });
        if (process.env.MORVANE_E2E_SHOTS) await page.screenshot({ path: join(process.env.MORVANE_E2E_SHOTS, 'pve-tasks.png') });
        // The imported guest's own page shows what the host allocates to it.
        await panel.getByRole('tab', { name: 'Guests' }).click();
        // The table stays a table: every cell of a row shares its row's lines, the buttons keep to
        // one line and the node filter keeps to its content.
        const shape = await panel.locator('[role="tabpanel"]:not([hidden])').evaluate((tab) => {
          const rows = [...tab.querySelectorAll('tbody tr')].map((tr) => [...tr.children].map((td) => td.getBoundingClientRect()).map((r) => [Math.round(r.top), Math.round(r.bottom)]));
          const buttons = [...tab.querySelectorAll('tbody button')].map((b) => Math.round(b.getBoundingClientRect().height));
          return { rows, buttons, select: Math.round(tab.querySelector('.pve-filters select').getBoundingClientRect().width), width: tab.clientWidth };
        });
        for (const cells of shape.rows) assert.equal(new Set(cells.map(String)).size, 1, `cells out of line: ${JSON.stringify(cells)}`);
        assert.equal(new Set(shape.buttons).size, 1, `buttons of different heights (one wrapped): ${shape.buttons}`);
        assert.ok(shape.select < shape.width / 3, `the node filter is ${shape.select} of ${shape.width} px wide`);
        if (process.env.MORVANE_E2E_SHOTS) await page.screenshot({ path: join(process.env.MORVANE_E2E_SHOTS, 'pve-guests.png') });
        await panel.locator('tr', { hasText: 'web-guest' }).getByRole('button', { name: 'Server details' }).click();
        const card = page.locator('.hypervisor-card');
        await card.getByText('Data via the PVE host — no guest credential needed.').waitFor({ timeout: 20_000 });
        assert.equal(await card.locator('.system-row', { hasText: 'RAM allocation' }).locator('dd').innerText(), '2 GB');
        if (process.env.MORVANE_E2E_SHOTS) await page.screenshot({ path: join(process.env.MORVANE_E2E_SHOTS, 'pve-hypervisor.png') });
        const calls = readFileSync(join(fake.state, 'calls'), 'utf8');
        assert.match(calls, /^create \/nodes\/pve1\/qemu\/104\/status\/start$/m);
        assert.match(calls, new RegExp(`^get /nodes/pve1/tasks/${UPID}/status --output-format json$`, 'm'));
      } finally {
        sshd.stop();
      }
    },
  },
];
