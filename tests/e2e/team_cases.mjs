// The Team page against the real core's team host: the administrator starts
// the listener, invites a teammate, a device enrols over the team protocol
// (TLS pinned to the invitation's fingerprint, framed JSON), pushes an event,
// and the Overview and the devices table show it.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import tls from 'node:tls';
import { fileURLToPath } from 'node:url';
import { core, signInAsAdmin } from './helpers.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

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

/**
 * A second installation beside the runner's: its own data folder, keyring and
 * token, on the same binary. `stop()` ends it and removes everything it had.
 */
async function startInstallation() {
  const root = mkdtempSync(join(tmpdir(), 'morvane-e2e-member-'));
  const keyring = join(root, 'keyring');
  const token = randomBytes(24).toString('hex');
  const started = spawnSync('bash', [join(repo, 'tests/peers/keyring.sh'), 'start', keyring], { stdio: 'ignore', timeout: 20_000 });
  if (started.status !== 0) throw new Error('no private Secret Service for the second installation');
  const env = { ...process.env, XDG_DATA_HOME: join(root, 'data'), HOME: join(root, 'home'), MORVANE_SERVE_TOKEN: token, DBUS_SESSION_BUS_ADDRESS: `unix:path=${keyring}/bus`, XDG_RUNTIME_DIR: join(keyring, 'run') };
  const child = spawn(resolve(process.argv[2] ?? join(repo, 'build/morvane')), ['--serve', '--port', '0'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await exited;
    }
    spawnSync('bash', [join(repo, 'tests/peers/keyring.sh'), 'stop', keyring], { stdio: 'ignore', timeout: 20_000 });
    rmSync(root, { recursive: true, force: true });
  };
  const url = await new Promise((resolveLine, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolveLine(out.slice(0, out.indexOf('\n')).trim());
    });
    child.once('exit', (code) => reject(new Error(`the second installation ended (status ${code})`)));
  }).catch(async (err) => {
    await stop();
    throw err;
  });
  const origin = new URL(url).origin;
  return { url, origin, token, stop };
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
      // An earlier case may have left the host switched on, on another port.
      if (await host.getByRole('button', { name: 'Stop' }).isVisible()) {
        await host.getByRole('button', { name: 'Stop' }).click();
        await page.getByText('Team server stopped.').waitFor();
      }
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
      // The person's row may be drawn before their presence is read: wait for it.
      await kimRow.locator('.team-dot[title="Active now"]').waitFor({ timeout: 15_000 });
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
  {
    name: 'a second installation joins the team host from the Team page, syncs, leaves, imports a team file, and a fresh one joins from the Team login screen',
    timeoutMs: 120_000,
    async run({ page, problems, server }) {
      if (!(await signInAsAdmin(page, server))) throw new Error('the core cannot sign anybody in yet');
      const probe = await core(server, 'member_status');
      const joinProbe = await core(server, 'sync_member');
      if (!probe.ok || (typeof joinProbe.value === 'string' && NOT_BUILT.test(joinProbe.value))) {
        console.log('    skipped: the core has no member side yet');
        return;
      }
      // The host: listening on a free port, with a teammate granted one server.
      const port = await freePort();
      const started = await core(server, 'set_quorvel_config', { enabled: true, port, advertiseHost: '127.0.0.1' });
      assert.ok(started.ok, JSON.stringify(started.value));
      let kim = (await core(server, 'list_users')).value.find((u) => u.username === TEAMMATE.username);
      if (!kim) kim = (await core(server, 'add_user', { input: { ...TEAMMATE, role: 'member' } })).value;
      const added = await core(server, 'add_server', { input: { ...SERVER, name: 'team-e2e-joined' } });
      await core(server, 'set_user_access', { userId: kim.id, serverIds: [added.value.id], level: 'read', features: ['metrics'] });
      const invite = async () => {
        const issued = await core(server, 'issue_invite', { userId: kim.id });
        assert.ok(issued.ok, JSON.stringify(issued.value));
        const i = issued.value;
        return `Address:     ${i.host}\nPort:        ${i.port}\nInvite code: ${i.code}\nFingerprint: ${i.fingerprint}`;
      };

      let other = await startInstallation();
      let memberPage = await page.context().newPage();
      memberPage.on('pageerror', (err) => problems.push(`member page error: ${err.message}`));
      try {
        // Its administrator joins on the Team page.
        const registered = await core(other, 'register', { input: { username: 'owner', password: 'e2e-owner-pw-4', displayName: 'Olu Owner', email: '', org: { name: 'Branch Ops', contactEmail: '', website: '', phone: '', address: '' } } });
        assert.ok(registered.ok, JSON.stringify(registered.value));
        await memberPage.setViewportSize({ width: 1320, height: 860 });
        await memberPage.goto(other.url);
        await memberPage.getByRole('complementary', { name: 'Main menu' }).getByRole('button', { name: /^SSH Server & Teams/ }).click();
        await memberPage.getByRole('tab', { name: /^Server/ }).click();
        await cardOf(memberPage, "Join a teammate's Quorvel").getByRole('button', { name: 'Join' }).click();
        const dialog = memberPage.getByRole('dialog', { name: 'Join a Quorvel' });
        await dialog.getByLabel('Paste everything they sent you').fill(await invite());
        assert.equal(await dialog.getByLabel('Address', { exact: true }).inputValue(), '127.0.0.1');
        assert.equal(await dialog.getByLabel('Port', { exact: true }).inputValue(), String(port));
        await dialog.getByLabel('Username', { exact: true }).fill(TEAMMATE.username);
        await dialog.getByLabel('Password', { exact: true }).fill(TEAMMATE.password);
        await dialog.getByRole('button', { name: 'Join this Quorvel' }).click();
        await memberPage.getByText('Joined. Syncing…').waitFor({ timeout: 30_000 });
        const member = cardOf(memberPage, 'Connected to a Quorvel');
        await member.getByText(`127.0.0.1:${port} — signed in as ${TEAMMATE.username}`).waitFor();
        await member.getByText(/^1 server · read only · last synced /).waitFor();
        assert.deepEqual(await memberPage.locator('.card-title').allInnerTexts(), ['Connected to a Quorvel', 'Import an offline team snapshot']);
        await shot(memberPage, 'team-member');
        await member.getByRole('button', { name: 'Sync now' }).click();
        await memberPage.getByText('Up to date.').waitFor({ timeout: 30_000 });
        await member.getByRole('button', { name: 'Leave' }).click();
        await memberPage.getByRole('dialog', { name: 'Leave this Quorvel?' }).getByRole('button', { name: 'Leave' }).click();
        await memberPage.getByText('Left.').waitFor();
        await cardOf(memberPage, "Join a teammate's Quorvel").waitFor();

        // The offline road: the host exports a team file for the teammate, and
        // this installation imports it.
        const file = join(mkdtempSync(join(tmpdir(), 'morvane-e2e-teamfile-')), 'kim.mvteam');
        const passphrase = 'e2e team file phrase';
        await page.bringToFront();
        await page.getByRole('complementary', { name: 'Main menu' }).getByRole('button', { name: /^SSH Server & Teams/ }).click();
        await page.getByRole('tab', { name: /^Server/ }).click();
        const share = cardOf(page, 'Share a team file');
        await share.getByLabel('Member').selectOption({ label: TEAMMATE.username });
        await share.getByPlaceholder('Passphrase (12+ characters)').fill(passphrase.slice(0, 11));
        assert.equal(await share.getByRole('button', { name: 'Export encrypted file' }).isDisabled(), true);
        await share.getByPlaceholder('Passphrase (12+ characters)').fill(passphrase);
        await share.getByRole('button', { name: 'Export encrypted file' }).click();
        const where = page.getByRole('dialog', { name: 'Save encrypted team snapshot' });
        assert.equal(await where.getByLabel('File path').inputValue(), 'morvane-team.mvteam');
        await where.getByLabel('File path').fill(file);
        await where.getByRole('button', { name: 'Save' }).click();
        await page.getByText(/^Encrypted snapshot saved; expires .+\.$/).waitFor({ timeout: 30_000 });

        await memberPage.bringToFront();
        const imp = cardOf(memberPage, 'Import an offline team snapshot');
        await imp.getByPlaceholder('Team file passphrase').fill(passphrase);
        await imp.getByRole('button', { name: 'Choose file and import' }).click();
        const open = memberPage.getByRole('dialog', { name: 'Open encrypted team snapshot' });
        await open.getByLabel('File path').fill(file);
        await open.getByRole('button', { name: 'Open' }).click();
        await memberPage.getByText(/^Imported team snapshot; expires .+\.$/).waitFor({ timeout: 30_000 });
        const offline = cardOf(memberPage, 'Connected to a Quorvel');
        await offline.getByText('Offline team file', { exact: true }).waitFor();
        assert.equal(await offline.getByRole('button', { name: 'Offline snapshot' }).isDisabled(), true);
        await shot(memberPage, 'team-member-offline');
        rmSync(dirname(file), { recursive: true, force: true });

        // Signed out, the Team login screen may not take over an installation
        // that has accounts of its own; on a fresh one it joins and signs in.
        const teamLogin = async (url) => {
          await memberPage.goto(url);
          await memberPage.getByRole('button', { name: 'Team login' }).first().click();
          await memberPage.getByLabel('Paste what they sent you').fill(await invite());
          await memberPage.getByLabel('Username', { exact: true }).fill(TEAMMATE.username);
          await memberPage.getByLabel('Password', { exact: true }).fill(TEAMMATE.password);
          await memberPage.getByRole('button', { name: 'Connect' }).click();
        };
        await core(other, 'logout');
        await teamLogin(other.url);
        await memberPage.getByRole('alert').getByText('Sign in as an administrator to join a team with an account this installation does not have yet.').waitFor({ timeout: 30_000 });
        await memberPage.close();
        await other.stop();

        other = await startInstallation();
        memberPage = await page.context().newPage();
        await memberPage.setViewportSize({ width: 1320, height: 860 });
        await teamLogin(other.url);
        await memberPage.getByRole('complementary', { name: 'Main menu' }).waitFor({ timeout: 30_000 });
        assert.equal((await core(other, 'auth_state')).value.currentUser?.username, TEAMMATE.username);
        await memberPage.getByText('team-e2e-joined').first().waitFor({ timeout: 15_000 });
        await shot(memberPage, 'team-joined-servers');
        // The account that joined is a member and owns the membership: the
        // Team page is there for it, with the member side only.
        await memberPage.getByRole('complementary', { name: 'Main menu' }).getByRole('button', { name: /^SSH Server & Teams/ }).click();
        const owned = cardOf(memberPage, 'Connected to a Quorvel');
        await owned.getByText(`127.0.0.1:${port} — signed in as ${TEAMMATE.username}`).waitFor({ timeout: 15_000 });
        assert.deepEqual(await memberPage.locator('.card-title').allInnerTexts(), ['Connected to a Quorvel', 'Import an offline team snapshot']);
        assert.equal(await memberPage.getByRole('tab').count(), 0);
        await owned.getByRole('button', { name: 'Sync now' }).click();
        await memberPage.getByText('Up to date.').waitFor({ timeout: 30_000 });
        await shot(memberPage, 'team-member-owner');
      } catch (err) {
        await shot(memberPage, 'team-member-failed');
        throw err;
      } finally {
        await memberPage.close().catch(() => {});
        await other.stop();
        await core(server, 'set_quorvel_config', { enabled: false, port, advertiseHost: '127.0.0.1' });
      }
      assert.deepEqual(problems, []);
    },
  },
];
