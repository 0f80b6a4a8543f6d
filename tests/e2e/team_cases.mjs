// The Team page against the real core's team host: the administrator starts
// the listener, invites a teammate, a device enrols over the team protocol
// (TLS pinned to the invitation's fingerprint, framed JSON), pushes an event,
// and the Overview and the devices table show it.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import net from 'node:net';
import { join } from 'node:path';
import tls from 'node:tls';
import { core, signInAsAdmin } from './helpers.mjs';

const TEAMMATE = { username: 'kim', password: 'e2e-team-pw-3' };
const SERVER = { name: 'team-e2e', host: '203.0.113.41', tags: [], group: null, os: 'linux', source: 'manual', isSandbox: false, access: [{ protocol: 'ssh', port: 22, authId: null }], metricSource: 'none', pollIntervalSec: 15 };
const NOT_BUILT = / is not available in this build yet$/;

async function freePort() {
  const probe = net.createServer();
  await new Promise((r) => probe.listen(0, '127.0.0.1', r));
  const { port } = probe.address();
  await new Promise((r) => probe.close(r));
  return port;
}

/** One team request and its reply, over TLS pinned to the certificate's SHA-256. */
function teamRequest(port, fingerprint, body) {
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ host: '127.0.0.1', port, rejectUnauthorized: false }, () => {
      const der = socket.getPeerCertificate(false)?.raw;
      const seen = der ? createHash('sha256').update(der).digest('hex') : '';
      if (seen !== fingerprint) {
        socket.destroy();
        reject(new Error(`the team host presented ${seen}, not the invitation's ${fingerprint}`));
        return;
      }
      const text = Buffer.from(JSON.stringify(body));
      const head = Buffer.alloc(4);
      head.writeUInt32BE(text.length);
      socket.write(Buffer.concat([head, text]));
    });
    let got = Buffer.alloc(0);
    socket.on('data', (d) => {
      got = Buffer.concat([got, d]);
      if (got.length >= 4 && got.length >= 4 + got.readUInt32BE(0)) {
        socket.end();
        resolve(JSON.parse(got.subarray(4, 4 + got.readUInt32BE(0)).toString('utf8')));
      }
    });
    socket.on('error', reject);
    socket.setTimeout(15_000, () => socket.destroy(new Error('the team host did not answer')));
  });
}

async function shot(page, name, show) {
  if (!process.env.MORVANE_E2E_SHOTS) return;
  if (show) await show.scrollIntoViewIfNeeded();
  await page.screenshot({ path: join(process.env.MORVANE_E2E_SHOTS, `${name}.png`), fullPage: true });
}

const cardOf = (page, title) => page.locator('.card', { has: page.getByRole('heading', { name: title, exact: true }) });

export const teamCases = [
  {
    name: 'the Team page starts the team host, invites a teammate whose device enrols, and shows the device and its activity',
    timeoutMs: 90_000,
    async run({ page, problems, server }) {
      if (!(await signInAsAdmin(page, server))) throw new Error('the core cannot sign anybody in yet');
      const probe = await core(server, 'quorvel_status');
      if (!probe.ok && NOT_BUILT.test(probe.value)) {
        console.log('    skipped: the core has no team host yet');
        return;
      }
      const users = (await core(server, 'list_users')).value;
      let kim = users.find((u) => u.username === TEAMMATE.username);
      if (!kim) kim = (await core(server, 'add_user', { input: { ...TEAMMATE, role: 'member' } })).value;
      const added = await core(server, 'add_server', { input: SERVER });
      assert.ok(added.ok, JSON.stringify(added.value));
      const granted = await core(server, 'set_user_access', { userId: kim.id, serverIds: [added.value.id], level: 'read', features: ['metrics', 'logs'] });
      assert.ok(granted.ok, JSON.stringify(granted.value));

      await page.setViewportSize({ width: 1320, height: 860 });
      await page.getByRole('complementary', { name: 'Main menu' }).getByRole('button', { name: /^SSH Server & Teams/ }).click();
      await page.getByRole('tab', { name: /^Server/ }).click();
      const host = cardOf(page, 'Serve this fleet to your team');
      await host.waitFor();
      const port = await freePort();
      await host.getByLabel('Address teammates connect to').fill('127.0.0.1');
      await host.getByLabel('Port').fill(String(port));
      await host.getByRole('button', { name: 'Start' }).click();
      await page.getByText('Team server is listening.').waitFor();
      await host.getByText('Listening', { exact: true }).waitFor();
      await page.getByRole('tab', { name: /^Server/ }).locator('.badge', { hasText: 'Running' }).waitFor();

      // The invitation carries where to connect and which certificate to expect.
      const row = cardOf(page, 'Who can reach what').getByRole('row', { name: new RegExp(TEAMMATE.username) });
      await row.getByRole('button', { name: 'Invite' }).click();
      const dialog = page.getByRole('dialog', { name: 'Invite a teammate' });
      const lines = (await dialog.locator('pre').innerText()).split('\n');
      assert.equal(lines.length, 4);
      assert.equal(lines[0], 'Address:     127.0.0.1');
      assert.equal(lines[1], `Port:        ${port}`);
      const code = lines[2].replace('Invite code: ', '');
      const fingerprint = lines[3].replace('Fingerprint: ', '');
      assert.match(fingerprint, /^[0-9a-f]{64}$/);
      await shot(page, 'team-invite');
      await dialog.getByRole('button', { name: 'Done' }).click();

      const enrolled = await teamRequest(port, fingerprint, { op: 'enroll', code, username: TEAMMATE.username, password: TEAMMATE.password, device: 'kim-laptop' });
      assert.equal(enrolled.ok, true, JSON.stringify(enrolled));
      const pushed = await teamRequest(port, fingerprint, {
        op: 'logs',
        token: enrolled.token,
        events: [{ id: 'evt-e2e-1', ts: new Date().toISOString(), category: 'server', severity: 'warn', title: 'Metrics opened', body: '<b>team-e2e</b>', meta: {} }],
      });
      assert.equal(pushed.ok, true, JSON.stringify(pushed));

      // The Overview shows the device's owner online and what they did, as text.
      await page.getByRole('tab', { name: /^Overview/ }).click();
      const people = cardOf(page, 'Who is on the team');
      await people.getByText(`${TEAMMATE.username} · ${TEAMMATE.username}`).waitFor();
      const kimRow = people.locator('.team-person', { hasText: `${TEAMMATE.username} · ${TEAMMATE.username}` });
      assert.equal(await kimRow.locator('.team-dot').getAttribute('title'), 'Active now');
      const activity = cardOf(page, 'Activity');
      await activity.getByText('Metrics opened').waitFor({ timeout: 15_000 });
      await activity.getByText('<b>team-e2e</b>').waitFor();
      // the badges follow on their own 15 s poll
      await page.getByRole('tab', { name: /^Overview/ }).locator('.badge', { hasText: '1 devices' }).waitFor({ timeout: 20_000 });
      await shot(page, 'team-overview');
      await shot(page, 'team-overview-activity', activity);

      // The devices table names it; revoking marks it.
      await page.getByRole('tab', { name: /^Server/ }).click();
      const devices = cardOf(page, 'Enrolled devices');
      const device = devices.getByRole('row', { name: /kim-laptop/ });
      await device.waitFor();
      assert.equal(await device.locator('td').nth(1).innerText(), TEAMMATE.username);
      await shot(page, 'team-server-host', host);
      await shot(page, 'team-server-devices', devices);
      await device.getByRole('button', { name: 'Revoke' }).click();
      await device.getByText('revoked', { exact: true }).waitFor();
      const refused = await teamRequest(port, fingerprint, { op: 'logs', token: enrolled.token, events: [] });
      assert.equal(refused.ok, false);

      await host.getByRole('button', { name: 'Stop' }).click();
      await page.getByText('Team server stopped.').waitFor();
      assert.deepEqual(problems, []);
    },
  },
];
