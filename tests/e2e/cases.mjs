// The cases the runner drives. Where the answer depends on how much of the
// core is built (accounts may or may not answer yet), a case asks the core
// directly first and then checks that the page shows exactly that.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import net from 'node:net';
import { chownSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { ADMIN, core, firstScreen, signInAsAdmin } from './helpers.mjs';
import { startGoogleFake, startServiceFake } from './service.mjs';
import { cloudflareCases } from './cloudflare_cases.mjs';
import { logsCases } from './logs_cases.mjs';
import { schedulerCases } from './scheduler_cases.mjs';
import { patchCases } from './patch_cases.mjs';
import { startSmtpPeer } from './smtp.mjs';
import { startRdpPeer } from './rdp.mjs';
import { startSshPeer } from './sshd.mjs';
import { vncCases } from './vnc_cases.mjs';
import { pveCases } from './pve_cases.mjs';
import { teamCases } from './team_cases.mjs';
import { sweepCases } from './sweep_cases.mjs';
import { a11yCases } from './a11y_cases.mjs';
import { fleetCases } from './fleet_cases.mjs';
import { keyboardCases } from './keyboard_cases.mjs';

async function screenButtons(page) {
  return page.getByRole('navigation', { name: 'Account screens' }).getByRole('button').allInnerTexts();
}

async function cspViolations(page) {
  return page.evaluate(() => window.__cspViolations ?? []);
}

async function menuLabels(page) {
  return page.getByRole('complementary', { name: 'Main menu' }).locator('.menu-label').allInnerTexts();
}


const MEMBER = { username: 'dana', password: 'e2e-member-pw-2' };

/** The account menu's "Sign out", back to the sign-in screen. */
async function signOutThroughMenu(page) {
  await page.getByRole('button', { name: 'Account' }).click();
  await page.getByRole('menuitem', { name: 'Sign out' }).click();
  await page.getByRole('heading', { name: 'Sign in' }).waitFor({ timeout: 15_000 });
}

async function signInThroughForm(page, { username, password }) {
  await page.getByLabel('Username', { exact: true }).fill(username);
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  await page.getByRole('complementary', { name: 'Main menu' }).waitFor({ timeout: 15_000 });
}

/**
 * Switches the team host on in the store file while the core is stopped.
 * Switching it on through the interface would also start the team host's
 * listener on a fixed port; the grant table only needs the setting.
 */
function enableTeamHostInStore(dataDir) {
  const file = join(dataDir, 'quorvel-store.json');
  const text = readFileSync(file, 'utf8');
  const store = JSON.parse(text);
  store.quorvel = { ...(store.quorvel ?? {}), enabled: true };
  writeFileSync(file, JSON.stringify(store, null, 2));
  return text;
}

/** A server the way the Servers page's form sends one. */
const WEB_SERVER = { name: 'web-e2e', host: '203.0.113.40', tags: [], group: null, os: 'linux', source: 'manual', isSandbox: false, access: [{ protocol: 'ssh', port: 22, authId: null }], metricSource: 'none', pollIntervalSec: 15 };

const notBuilt = (answer) => !answer.ok && typeof answer.value === 'string' && answer.value.endsWith('is not available in this build yet');

const accountsCase = {
  name: 'a person registers, signs out, signs in, stays remembered across a restart, and grants a new member a server',
  timeoutMs: 150_000,
  async run({ page, problems, server }) {
    const state = await core(server, 'auth_state');
    assert.equal(state.ok, true, `auth_state: ${JSON.stringify(state.value)}`);
    assert.equal(state.value.hasUsers, false, 'this case registers the first account');

    // Register the administrator and arrive signed in.
    await page.goto(server.url);
    await page.getByRole('button', { name: 'Register this machine' }).click();
    await page.getByLabel('Username', { exact: true }).fill(ADMIN.username);
    await page.getByLabel('Display name', { exact: true }).fill('Erin Tester');
    await page.getByLabel('Password', { exact: true }).fill(ADMIN.password);
    await page.getByLabel('Confirm password', { exact: true }).fill(ADMIN.password);
    await page.getByLabel('Organization name', { exact: true }).fill('E2E Ops');
    await page.locator('form').getByRole('button', { name: 'Register', exact: true }).click();
    await page.getByRole('complementary', { name: 'Main menu' }).waitFor({ timeout: 15_000 });
    assert.equal(await page.getByRole('button', { name: 'Account' }).innerText(), 'ET');
    assert.equal(await page.evaluate(() => localStorage.getItem('mv.session')), null, 'a registration is not kept');

    // Out, and in again with "Keep me signed in" left ticked.
    await signOutThroughMenu(page);
    assert.deepEqual(await screenButtons(page), ['Login', 'Team login']);
    assert.equal(await page.getByLabel('Keep me signed in').isChecked(), true);
    await signInThroughForm(page, ADMIN);
    assert.equal(await page.evaluate(() => localStorage.getItem('mv.session')), '1');

    // A new process knows nobody until the page resumes the remembered sign-in.
    // The page is closed first, as a window would be, so nothing it polls meets a stopped server.
    await page.goto('about:blank');
    let storeText = '';
    await server.restart((dataDir) => {
      storeText = enableTeamHostInStore(dataDir);
    });
    assert.ok(!storeText.includes(ADMIN.password), 'the password never reaches the store file');
    const fresh = await core(server, 'auth_state');
    assert.equal(fresh.ok, true);
    assert.equal(fresh.value.currentUser, null, 'nobody is signed in after a restart');
    await page.goto(server.url);
    await page.getByRole('complementary', { name: 'Main menu' }).waitFor({ timeout: 15_000 });
    assert.equal(await page.getByRole('button', { name: 'Account' }).innerText(), 'ET');
    assert.equal((await core(server, 'auth_state')).value.currentUser?.username, ADMIN.username);

    // The administrator adds a member on the Team page.
    await page.getByRole('complementary', { name: 'Main menu' }).getByRole('button', { name: /^SSH Server & Teams/ }).click();
    await page.getByRole('tab', { name: /^Members/ }).click();
    await page.getByText('1 user', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Add user' }).first().click();
    const addDialog = page.getByRole('dialog', { name: 'Add user' });
    await addDialog.getByLabel('Username').fill(MEMBER.username);
    await addDialog.getByLabel('Password').fill(MEMBER.password);
    assert.equal(await addDialog.getByLabel('Role').inputValue(), 'member');
    await addDialog.getByRole('button', { name: 'Add user' }).click();
    await page.getByText(`Added ${MEMBER.username} (Member).`).waitFor();
    await page.getByText('2 users', { exact: true }).waitFor();
    const users = await core(server, 'list_users');
    const member = users.value.find((u) => u.username === MEMBER.username);
    assert.equal(member?.role, 'member');

    // A server to grant, added the way the Servers page adds one.
    const added = await core(server, 'add_server', { input: WEB_SERVER });
    const listed = await core(server, 'list_servers');
    if (notBuilt(added) || notBuilt(listed)) {
      const sentence = notBuilt(listed) ? listed.value : added.value;
      console.log(`    note: skipping the grant of a server: the core answers "${sentence}"`);
      // The Server tab reads the inventory, so it can only say what the core said.
      await page.getByRole('tab', { name: /Server/ }).click();
      await page.getByText('Team server unavailable').waitFor();
      assert.deepEqual(await page.getByRole('alert').allInnerTexts(), [listed.value]);
      assert.deepEqual(problems, []);
      return;
    }
    assert.equal(added.ok, true, `add_server: ${JSON.stringify(added.value)}`);
    const serverId = added.value.id;

    // The member starts with nothing; the administrator grants one server.
    await page.getByRole('tab', { name: /Server/ }).click();
    const card = page.locator('.card', { has: page.getByRole('heading', { name: 'Who can reach what' }) });
    const row = card.getByRole('row', { name: new RegExp(MEMBER.username) });
    await row.waitFor();
    assert.deepEqual(await row.locator('td').evaluateAll((tds) => tds.slice(0, 3).map((td) => td.innerText.replace(/\s+/g, ' ').trim())), [MEMBER.username, 'none', 'read only no features granted']);
    assert.equal(await row.getByRole('button', { name: 'Invite' }).isDisabled(), true);
    assert.equal(await card.getByRole('row', { name: /Erin Tester/ }).count(), 0, 'administrators are not teammates');

    await row.getByRole('button', { name: 'Grant' }).click();
    const grant = page.getByRole('dialog', { name: `What ${MEMBER.username} can reach` });
    await grant.getByLabel(/^Live metrics/).check();
    await grant.getByLabel(/^File transfer/).check();
    assert.equal(await grant.getByLabel(/^SSH terminal/).isDisabled(), true, 'a read grant cannot open terminals');
    await grant.getByLabel(new RegExp(`^${WEB_SERVER.name}`)).check();
    await grant.getByText('Servers (1 selected)').waitFor();
    await grant.getByRole('button', { name: 'Save' }).click();
    await page.getByText('Access updated.').waitFor();
    await grant.waitFor({ state: 'detached' });
    await row.getByText('metrics, files').waitFor();
    assert.equal(await row.locator('td').nth(1).innerText(), `1 of ${listed.value.length}`);
    assert.equal(await row.getByRole('button', { name: 'Invite' }).isDisabled(), false);
    const status = await core(server, 'quorvel_status');
    assert.deepEqual(status.value.access.find((a) => a.userId === member.id), { userId: member.id, serverIds: [serverId], level: 'read', features: ['metrics', 'files'] });

    // Signed in, the member sees the Servers section only, and may read the granted server.
    await signOutThroughMenu(page);
    await signInThroughForm(page, MEMBER);
    assert.deepEqual(await menuLabels(page), ['Servers']);
    assert.equal(await page.getByRole('group', { name: 'Account sections' }).count(), 0);
    assert.deepEqual((await core(server, 'get_my_permissions')).value, [{ serverId, features: ['metrics', 'files'], writable: false, terminalRefused: 'you do not have permission to access this server' }]);
    assert.equal((await core(server, 'list_users')).value, 'administrator permission required');

    // The administrator again, for the cases that follow.
    await signOutThroughMenu(page);
    await signInThroughForm(page, ADMIN);
    assert.deepEqual(problems, []);
  },
};
const NOT_BUILT = / is not available in this build yet$/;

/**
 * True when the core answers every probe with something other than its
 * not-built refusal; otherwise prints which step is skipped and why. Probes
 * are chosen to change nothing.
 */
async function commandsBuilt(server, step, probes) {
  for (const [command, args] of probes) {
    const answer = await core(server, command, args);
    if (!answer.ok && typeof answer.value === 'string' && NOT_BUILT.test(answer.value)) {
      console.log(`    skipped: ${step} — the core has no ${command} yet`);
      return false;
    }
  }
  return true;
}

async function openSection(page, label) {
  await page.getByRole('complementary', { name: 'Main menu' }).getByRole('button', { name: new RegExp(`^${label}`) }).click();
  await page.locator('.main-area h1', { hasText: label }).first().waitFor();
}

async function toastSaying(page, text) {
  await page.locator('.toast', { hasText: text }).first().waitFor({ timeout: 15_000 });
}

/** Screenshots of the main area scrolled to its top and to its end (for looking, not asserted). */
async function shootScrolled(page, base) {
  const area = page.locator('.main-area').first();
  await area.evaluate((el) => el.scrollTo(0, 0));
  await page.screenshot({ path: `${base}-top.png` });
  await area.evaluate((el) => el.scrollTo(0, el.scrollHeight));
  await page.screenshot({ path: `${base}-end.png` });
}

async function storeText(server) {
  const state = await core(server, 'auth_state');
  return readFileSync(join(state.value.dataDir, 'quorvel-store.json'), 'utf8');
}

async function listed(server, command, pick) {
  const answer = await core(server, command);
  assert.ok(answer.ok, `${command}: ${JSON.stringify(answer.value)}`);
  return answer.value.filter(pick);
}

// File Tirrel is listed only where the core hosts a native file manager; this one does not.
const MENU_FOR_ADMIN = ['Servers', 'Authentications', 'Cloudflare', 'Integrations', 'Scheduler', 'Logs', 'SSH Server & Teams', 'Backup & Transfer'];

export const cases = [
  {
    name: 'the page loads under the content security policy without console errors',
    async run({ page, problems, server, CSP }) {
      // Every request of the page but the event stream, until it has finished or failed.
      const pending = new Set();
      const settled = (r) => pending.delete(r);
      page.on('request', (r) => {
        if (r.resourceType() !== 'eventsource' && new URL(r.url()).pathname !== '/events') pending.add(r);
      });
      page.on('requestfinished', settled);
      page.on('requestfailed', settled);
      const response = await page.goto(server.url, { waitUntil: 'load' });
      assert.equal(response.status(), 200);
      assert.equal(response.headers()['content-security-policy'], CSP);
      await firstScreen(page);
      // The modules, styles, images and fonts the first screen fetched have all
      // arrived (or failed), however slowly: a violation of any is reported by now.
      for (let turn = 0; pending.size > 0; ++turn) {
        assert.ok(turn < 3000, `requests still open: ${[...pending].map((r) => r.url()).join(', ')}`);
        await new Promise((done) => setTimeout(done, 100));
      }
      await page.evaluate(async () => {
        await document.fonts.ready;
        await Promise.all([...document.images].map((i) => (i.complete ? null : new Promise((done) => { i.onload = i.onerror = done; }))));
        // The violation events are queued as tasks of their own.
        await new Promise((done) => setTimeout(done, 0));
      });
      assert.deepEqual(await cspViolations(page), []);
      assert.deepEqual(problems, []);
      const scripts = await page.evaluate(() => [...document.scripts].map((s) => ({ src: s.src, inline: !s.src && s.textContent.trim() !== '' })));
      assert.ok(scripts.length > 0 && scripts.every((s) => !s.inline), `inline script found: ${JSON.stringify(scripts)}`);
    },
  },
  {
    name: 'an empty installation opens on its first screen and shows the core’s own sentence',
    async run({ page, problems, server }) {
      const state = await core(server, 'auth_state');
      await page.goto(server.url);
      await firstScreen(page);
      if (!state.ok) {
        // auth_state is refused: the sign-in screen carries the sentence, unchanged, as its start-up error
        await page.getByRole('heading', { name: 'Sign in' }).waitFor();
        const alerts = await page.getByRole('alert').allInnerTexts();
        assert.ok(alerts.includes(state.value), `expected ${JSON.stringify(state.value)} among ${JSON.stringify(alerts)}`);
        assert.deepEqual(await screenButtons(page), ['Login', 'Team login']);
      } else {
        assert.equal(state.value.hasUsers, false, 'a fresh data folder has no users');
        await page.getByRole('button', { name: 'Register this machine' }).waitFor();
        assert.deepEqual(await screenButtons(page), ['Register', 'Login', 'Team login']);
      }
      assert.deepEqual(await cspViolations(page), []);
      assert.deepEqual(problems, []);
    },
  },
  {
    name: 'before sign-in only the account screens are reachable, and they lead to each other',
    async run({ page, problems, server }) {
      await page.goto(server.url);
      await firstScreen(page);
      assert.equal(await page.getByRole('complementary', { name: 'Main menu' }).count(), 0, 'no side menu before sign-in');
      assert.equal(await page.getByRole('group', { name: 'Account sections' }).count(), 0);

      await page.getByRole('button', { name: 'Team login' }).first().click();
      await page.getByRole('heading', { name: 'Connect to a team server' }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Team login' }).getAttribute('aria-current'), 'page');
      await page.getByRole('button', { name: 'Back' }).click();
      await firstScreen(page);

      await page.getByRole('button', { name: 'Login', exact: true }).first().click();
      await page.getByRole('heading', { name: 'Sign in' }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Login', exact: true }).getAttribute('aria-current'), 'page');
      // the form's own check runs before anything is sent
      await page.getByLabel('Username', { exact: true }).fill('   ');
      await page.getByRole('button', { name: 'Sign in', exact: true }).click();
      await page.getByRole('alert').filter({ hasText: 'Username and password are required.' }).waitFor();
      assert.deepEqual(problems, []);
    },
  },
  {
    name: 'team login fills its fields from the pasted lines and shows the core’s refusal unchanged',
    async run({ page, problems, server }) {
      await page.goto(server.url);
      await firstScreen(page);
      await page.getByRole('button', { name: 'Team login' }).first().click();
      await page.getByLabel('Paste what they sent you').fill('Address: 127.0.0.1\nport: 9\nInvite code: abcd-efgh-jkmn\nFingerprint: 00ff00ff');
      assert.equal(await page.getByLabel('Address', { exact: true }).inputValue(), '127.0.0.1');
      assert.equal(await page.getByLabel('Port', { exact: true }).inputValue(), '9');
      assert.equal(await page.getByLabel('Invite code', { exact: true }).inputValue(), 'abcd-efgh-jkmn', 'a pasted code stays as pasted');
      assert.equal(await page.getByLabel('Certificate fingerprint', { exact: true }).inputValue(), '00ff00ff');

      await page.getByLabel('Username', { exact: true }).fill(' member ');
      const connect = page.getByRole('button', { name: 'Connect' });
      assert.equal(await connect.isDisabled(), true, 'no password yet');
      await page.getByLabel('Password', { exact: true }).fill('secret');

      const answered = page.waitForResponse((r) => r.url().endsWith('/ipc/join_team'));
      await connect.click();
      const response = await answered;
      assert.deepEqual(JSON.parse(response.request().postData()), { host: '127.0.0.1', port: 9, fingerprint: '00ff00ff', code: 'abcd-efgh-jkmn', username: 'member', password: 'secret' });
      assert.notEqual(response.status(), 200, 'nothing listens on port 9, so joining must fail');
      const sentence = await response.json();
      await page.getByRole('alert').filter({ hasText: sentence }).waitFor();
      assert.deepEqual(await page.getByRole('alert').allInnerTexts(), [sentence]);
      assert.deepEqual(problems, []);
    },
  },
  accountsCase,
  {
    name: 'a theme choice survives a reload',
    async run({ page, problems, server }) {
      if (!(await signInAsAdmin(page, server))) throw new Error('the core cannot sign anybody in yet');
      const applied = () => page.evaluate(() => [document.documentElement.dataset.theme, getComputedStyle(document.body).backgroundColor]);
      // Settings is an administrator's section: reach it the way a person would.
      await page.getByRole('button', { name: 'Settings' }).click();
      await page.getByRole('radio', { name: /Nord/ }).click();
      assert.deepEqual(await applied(), ['nord', 'rgb(46, 52, 64)']);
      assert.equal(await page.getByRole('radio', { name: /Nord/ }).getAttribute('aria-checked'), 'true');
      await page.reload();
      await page.locator('#root *').first().waitFor();
      assert.deepEqual(await applied(), ['nord', 'rgb(46, 52, 64)']);
      assert.equal(await page.evaluate(() => localStorage.getItem('mv.theme')), 'nord');
      assert.deepEqual(problems, []);
    },
  },
  {
    name: 'a signed-in administrator sees every section, and signing out returns to the sign-in screen',
    async run({ page, problems, server }) {
      if (!(await signInAsAdmin(page, server))) throw new Error('the core cannot sign anybody in yet');
      assert.deepEqual(await menuLabels(page), MENU_FOR_ADMIN);
      const sections = page.getByRole('group', { name: 'Account sections' }).getByRole('button');
      assert.deepEqual(await sections.evaluateAll((b) => b.map((x) => x.getAttribute('aria-label'))), ['Support', 'Organization', 'Settings']);
      assert.equal(await page.locator('.page-name').innerText(), 'Servers');
      assert.equal(await page.getByRole('button', { name: 'Account' }).innerText(), 'ET');

      // every section's page arrives lazily and names itself in the top bar
      for (const label of MENU_FOR_ADMIN.slice(1)) {
        await page.getByRole('complementary', { name: 'Main menu' }).getByRole('button', { name: new RegExp(`^${label.replace(/[&]/g, '\\$&')}`) }).click();
        await page.locator('.page-name', { hasText: label }).waitFor();
        await page.locator('.main-area h1', { hasText: label }).waitFor();
      }

      await page.getByRole('button', { name: 'About Morvane' }).click();
      const about = page.getByRole('dialog', { name: 'About' });
      await about.getByText('Version 1.1.34').waitFor();
      assert.equal(await about.getByText(/nothing is sent anywhere/).count(), 0);
      await page.keyboard.press('Escape');
      assert.equal(await about.count(), 0);

      await page.getByRole('button', { name: 'Account' }).click();
      await page.getByRole('menuitem', { name: 'Sign out' }).click();
      await page.getByRole('heading', { name: 'Sign in' }).waitFor();
      assert.deepEqual(await screenButtons(page), ['Login', 'Team login'], 'no registration once a user exists');
      assert.equal(await page.evaluate(() => localStorage.getItem('mv.session')), null);
      assert.deepEqual(problems, []);
    },
  },
  {
    name: 'an administrator adds a server, edits it in the form and adds an access method in its view',
    async run({ page, problems, server }) {
      if (!(await signInAsAdmin(page, server))) throw new Error('the core cannot sign anybody in yet');
      if (!(await commandsBuilt(server, 'adding and editing a server', [['list_servers'], ['update_server', { id: 'srv-none', patch: {} }]]))) return;
      await openSection(page, 'Servers');
      await page.getByRole('button', { name: 'Add server' }).first().click();
      let dialog = page.getByRole('dialog', { name: 'Add server' });
      await dialog.getByLabel('Name', { exact: true }).fill(' e2e-web ');
      await dialog.getByLabel('Host', { exact: true }).fill('127.0.0.1');
      await dialog.getByLabel('Group', { exact: true }).fill('E2E');
      await dialog.getByLabel('Tags (comma separated)').fill('e2e, web,');
      await dialog.getByRole('checkbox', { name: 'VNC' }).check();
      await dialog.getByRole('button', { name: 'Add server' }).click();
      await toastSaying(page, 'Added e2e-web.');
      await page.getByRole('article', { name: 'e2e-web', exact: true }).waitFor();
      const [added] = await listed(server, 'list_servers', (s) => s.name === 'e2e-web');
      assert.ok(/^srv-[0-9a-f-]{36}$/.test(added.id), added.id);
      assert.deepEqual(
        { host: added.host, group: added.group, tags: added.tags, source: added.source, status: added.status, access: added.access },
        { host: '127.0.0.1', group: 'E2E', tags: ['e2e', 'web'], source: 'manual', status: 'unknown', access: [{ protocol: 'ssh', port: 22, authId: null }, { protocol: 'vnc', port: 5900, authId: null }] },
      );
      // Earlier cases may have added servers of their own.
      const count = (await listed(server, 'list_servers', () => true)).length;
      await page.getByText(`${count} saved server${count === 1 ? '' : 's'} · 0 Proxmox integrations`).waitFor();

      await page.getByRole('article', { name: 'e2e-web', exact: true }).click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'Edit server…' }).click();
      dialog = page.getByRole('dialog', { name: 'Edit server — e2e-web' });
      await dialog.getByLabel('Name', { exact: true }).fill('e2e-web-2');
      await dialog.getByRole('checkbox', { name: 'VNC' }).uncheck();
      await dialog.getByLabel('Database engine (optional)').selectOption('postgresql');
      await dialog.getByRole('button', { name: 'Save changes' }).click();
      await toastSaying(page, 'Server updated.');
      await page.getByRole('article', { name: 'e2e-web-2', exact: true }).waitFor();
      const [edited] = await listed(server, 'list_servers', (s) => s.id === added.id);
      assert.deepEqual({ name: edited.name, dbEngine: edited.dbEngine, access: edited.access }, { name: 'e2e-web-2', dbEngine: 'postgresql', access: [{ protocol: 'ssh', port: 22, authId: null }] });

      await page.getByRole('article', { name: 'e2e-web-2', exact: true }).click();
      await page.getByText('unbound@127.0.0.1:22').waitFor();
      await page.getByLabel('Protocol', { exact: true }).selectOption('rdp');
      await page.getByRole('button', { name: 'Add access method' }).click();
      await toastSaying(page, 'RDP access added — bind a credential to make it connectable.');
      const [withRdp] = await listed(server, 'list_servers', (s) => s.id === added.id);
      assert.deepEqual(withRdp.access, [{ protocol: 'ssh', port: 22, authId: null }, { protocol: 'rdp', port: 3389, authId: null }]);
      assert.deepEqual(problems, []);
    },
  },
  {
    name: 'an administrator adds a credential and binds it; the secret never reaches the store file',
    async run({ page, problems, server }) {
      if (!(await signInAsAdmin(page, server))) throw new Error('the core cannot sign anybody in yet');
      if (!(await commandsBuilt(server, 'adding a credential', [['list_auths'], ['update_auth', { id: 'auth-none', patch: { name: '', kind: '', hint: '', secret: '' } }]]))) return;
      const secret = `e2e-secret-${randomBytes(12).toString('hex')}`;
      await openSection(page, 'Authentications');
      await page.getByRole('button', { name: 'Add authentication' }).first().click();
      const dialog = page.getByRole('dialog', { name: 'Add authentication' });
      await dialog.getByLabel('Name', { exact: true }).fill('e2e password');
      await dialog.getByLabel('Kind', { exact: true }).selectOption('password');
      await dialog.getByLabel('SSH username').fill('deploy');
      await dialog.getByLabel('Password', { exact: true }).fill(secret);
      await dialog.getByRole('button', { name: 'Save to vault' }).click();
      await toastSaying(page, 'Authentication "e2e password" saved to vault.');
      const row = page.getByRole('row').filter({ hasText: 'e2e password' });
      await row.waitFor();
      assert.equal(await row.locator('.kind-pill').innerText(), 'Password');
      const [record] = await listed(server, 'list_auths', (a) => a.name === 'e2e password');
      assert.ok(/^auth-[0-9a-f-]{36}$/.test(record.id), record.id);
      assert.deepEqual(Object.keys(record).sort(), ['addedAt', 'hint', 'id', 'kind', 'name']);
      assert.equal((await core(server, 'unreadable_secrets')).value.includes(record.id), false, 'the secret reads back from the credential store');
      assert.equal((await storeText(server)).includes(secret), false, 'the secret is in the store file');

      // Bound to the server of the previous case, when that one ran.
      const [target] = await listed(server, 'list_servers', (s) => s.name === 'e2e-web-2');
      if (target) {
        await openSection(page, 'Servers');
        await page.getByRole('article', { name: 'e2e-web-2', exact: true }).click();
        await page.getByLabel('SSH credential').selectOption({ label: 'e2e password' });
        await toastSaying(page, 'Credential bound.');
        await page.getByText('deploy@127.0.0.1:22').waitFor();
        const [bound] = await listed(server, 'list_servers', (s) => s.id === target.id);
        assert.equal(bound.access[0].authId, record.id);
      }
      assert.deepEqual(problems, []);
    },
  },
  {
    name: 'an administrator connects the mail integration to a real SMTP server and sends a test mail',
    async run({ page, problems, server }) {
      if (!(await signInAsAdmin(page, server))) throw new Error('the core cannot sign anybody in yet');
      if (!(await commandsBuilt(server, 'connecting the mail integration', [['list_integrations'], ['connect_integration', { kind: 'e2e-none', config: {} }]]))) return;
      const password = `smtp-${randomBytes(10).toString('hex')}`;
      const peer = await startSmtpPeer({ user: 'mailer', password });
      try {
        await openSection(page, 'Integrations');
        const card = page.getByRole('region', { name: 'Mail (SMTP)' });
        await card.getByRole('button', { name: 'Connect', exact: true }).click();
        const dialog = page.getByRole('dialog', { name: 'Connect Mail (SMTP)' });
        await dialog.getByLabel('Mode', { exact: true }).selectOption('smtp');
        await dialog.getByLabel('Host', { exact: true }).fill('127.0.0.1');
        await dialog.getByLabel('Port', { exact: true }).fill(String(peer.port));
        await dialog.getByLabel('Security', { exact: true }).selectOption('none');
        await dialog.getByLabel('User', { exact: true }).fill('mailer');
        await dialog.getByLabel('Password', { exact: true }).fill(password);
        await dialog.getByLabel('From address').fill('alerts@e2e.test');
        await dialog.getByLabel('Default recipients').fill('ops@e2e.test');
        await dialog.getByRole('button', { name: 'Connect', exact: true }).click();
        await toastSaying(page, 'Connected Mail (SMTP)');
        await card.getByText('127.0.0.1', { exact: true }).waitFor();
        const [mail] = await listed(server, 'list_integrations', (i) => i.kind === 'mail');
        assert.equal(mail.status, 'connected');
        assert.deepEqual(mail.config, { mode: 'smtp', host: '127.0.0.1', port: String(peer.port), security: 'none', user: 'mailer', from: 'alerts@e2e.test', to: 'ops@e2e.test' });
        assert.equal((await storeText(server)).includes(password), false, 'the SMTP password is in the store file');

        await card.getByRole('button', { name: 'Send test mail' }).click();
        await toastSaying(page, 'sent to ops@e2e.test');
        const messages = peer.messages();
        assert.equal(messages.length, 1);
        assert.deepEqual({ to: messages[0].rcpt_tos, user: messages[0].auth_user, subject: messages[0].subject }, { to: ['ops@e2e.test'], user: 'mailer', subject: '[Morvane] Test mail' });
        assert.deepEqual(problems, []);
      } finally {
        await peer.stop();
      }
    },
  },
  {
    name: 'a member sees only the servers granted to them, with only the buttons their rights allow',
    async run({ page, problems, server }) {
      if (!(await signInAsAdmin(page, server))) throw new Error('the core cannot sign anybody in yet');
      if (!(await commandsBuilt(server, 'the member view of the Servers page', [['list_servers'], ['update_server', { id: 'srv-none', patch: {} }]]))) return;
      const input = { name: 'e2e-granted', host: '127.0.0.2', tags: [], group: null, os: 'linux', source: 'manual', isSandbox: false, access: [{ protocol: 'ssh', port: 22, authId: null }], metricSource: 'ssh-poll', pollIntervalSec: 15 };
      const granted = await core(server, 'add_server', { input });
      const hidden = await core(server, 'add_server', { input: { ...input, name: 'e2e-not-granted' } });
      assert.ok(granted.ok && hidden.ok, JSON.stringify([granted.value, hidden.value]));
      const user = await core(server, 'add_user', { input: { username: 'e2e-member', password: 'member-pass-1', role: 'member' } });
      assert.ok(user.ok, JSON.stringify(user.value));
      const access = await core(server, 'set_user_access', { userId: user.value.id, serverIds: [granted.value.id], level: 'read', features: ['metrics'] });
      assert.ok(access.ok, JSON.stringify(access.value));

      await page.getByRole('button', { name: 'Account' }).click();
      await page.getByRole('menuitem', { name: 'Sign out' }).click();
      await page.getByRole('heading', { name: 'Sign in' }).waitFor();
      await page.getByLabel('Username', { exact: true }).fill('e2e-member');
      await page.getByLabel('Password', { exact: true }).fill('member-pass-1');
      await page.getByRole('button', { name: 'Sign in', exact: true }).click();
      try {
        await page.getByRole('complementary', { name: 'Main menu' }).waitFor({ timeout: 15_000 });
        assert.deepEqual(await menuLabels(page), ['Servers']);
        const card = page.getByRole('article', { name: 'e2e-granted', exact: true });
        await card.waitFor();
        assert.equal(await page.getByRole('article', { name: 'e2e-not-granted', exact: true }).count(), 0);
        // The card's own open control, then the one action the grant allows.
        assert.deepEqual(await card.getByRole('button').allInnerTexts(), ['e2e-granted', 'Tests']);
        assert.equal(await card.locator('.pill').first().innerText(), 'Unverified');
        for (const name of ['Add server', 'Select', 'Batch operations']) assert.equal(await page.getByRole('button', { name, exact: true }).count(), 0, name);
        await card.click();
        await page.getByText('unbound@127.0.0.2:22').waitFor();
        assert.equal(await page.getByRole('button', { name: 'Edit', exact: true }).count(), 0);
        assert.equal(await page.getByRole('button', { name: 'Add access method' }).count(), 0);
        assert.deepEqual(problems, []);
      } finally {
        // The core holds one signed-in account per process; later cases start from none.
        await core(server, 'logout');
      }
    },
  },
  {
    name: 'an administrator connects Google Drive, backs up into it, downloads and deletes the bundle, and disconnects',
    timeoutMs: 180_000,
    async run({ page, problems, server }) {
      const google = await startGoogleFake();
      try {
        await core(server, 'logout');
        await server.restart(null, google.env);
        if (!(await signInAsAdmin(page, server))) throw new Error('the core cannot sign anybody in yet');
        await page.getByRole('complementary', { name: 'Main menu' }).getByRole('button', { name: /^Backup & Transfer/ }).click();
        const tab = page.getByRole('tab', { name: /Google Drive/ });
        await tab.getByText('Disconnected').waitFor();
        await tab.click();
        await page.getByRole('button', { name: 'Connect', exact: true }).click();
        await page.getByText('Connected to Google Drive.').waitFor({ timeout: 60_000 });
        await tab.getByText('Connected').waitFor();
        await page.getByText('Nothing in Drive yet.').waitFor();

        const upload = page.getByRole('button', { name: 'Back up', exact: true });
        await page.locator('#drive-upload-password').fill('short');
        assert.equal(await upload.isDisabled(), true);
        await page.locator('#drive-upload-password').fill('drive password 1');
        await upload.click();
        await page.getByText('Uploaded to your Drive.').waitFor({ timeout: 60_000 });
        const files = await google.control('files');
        assert.equal(files.length, 1);
        assert.match(files[0].name, /^morvane-\d{8}-\d{6}\.mvbundle$/);
        const row = page.locator('.drive-table tbody tr').filter({ hasText: files[0].name });
        await row.getByRole('button', { name: 'Download' }).click();
        await page.getByText(/^Downloaded to \/.*\.mvbundle — restore it under "Restore from a file"\.$/).waitFor();
        await row.getByRole('button', { name: 'Delete' }).click();
        await page.getByText('Removed from Drive.').waitFor();
        await page.getByText('Nothing in Drive yet.').waitFor();
        assert.deepEqual(await google.control('files'), []);

        await page.getByRole('button', { name: 'Disconnect', exact: true }).click();
        await page.getByText('Disconnected — the grant was revoked at Google too.').waitFor();
        await page.getByRole('button', { name: 'Connect', exact: true }).waitFor();
        assert.equal((await google.control('tokens')).revoked.length, 1);
        assert.deepEqual(problems, []);
        assert.deepEqual(await cspViolations(page), []);
      } finally {
        await core(server, 'logout');
        await server.restart();
        google.stop();
      }
    },
  },
  {
    name: 'an administrator files a support ticket that the service refuses, then retries it and it is delivered',
    timeoutMs: 120_000,
    async run({ page, problems, server }) {
      const service = await startServiceFake();
      try {
        await core(server, 'logout');
        await server.restart(null, service.env);
        if (!(await signInAsAdmin(page, server))) throw new Error('the core cannot sign anybody in yet');
        await service.route('POST', '/api/tickets', [{ status: 500, body: 'down for maintenance' }, { status: 201, body: { id: 'MV-1001' } }]);

        await page.getByRole('group', { name: 'Account sections' }).getByRole('button', { name: 'Support' }).click();
        await page.locator('#main-content').getByRole('heading', { name: 'Support', exact: true }).waitFor();
        await page.getByText('No tickets yet').waitFor();
        await page.getByRole('button', { name: 'New ticket' }).click();
        const dialog = page.getByRole('dialog', { name: 'New support ticket' });
        const send = dialog.getByRole('button', { name: 'Send', exact: true });
        assert.equal(await send.isDisabled(), true);
        await dialog.getByLabel('What is this about').selectOption('question');
        await dialog.getByLabel('Subject').fill('  Backups stopped on Friday ');
        await dialog.getByLabel('Description').fill('The nightly backup has not run since Friday.\nThe schedule is still enabled.');
        await send.click();
        await page.getByText('Ticket saved — we could not reach support, retry from the list.').waitFor();
        assert.equal(await dialog.count(), 0);

        const row = page.locator('.support-ticket').filter({ hasText: 'Backups stopped on Friday' });
        await row.getByText('not sent').waitFor();
        await row.getByRole('button', { name: /Backups stopped on Friday/ }).click();
        await row.getByText('support returned HTTP 500 Internal Server Error').waitFor();
        assert.match(await row.locator('.support-text').first().innerText(), /has not run since Friday\.\nThe schedule/);
        await row.getByRole('button', { name: 'Retry' }).click();
        await page.getByText('Ticket delivered.').waitFor();
        await row.getByText('MV-1001').waitFor();
        assert.equal(await row.locator('.pill').innerText(), 'sent');
        assert.equal(await row.getByRole('button', { name: 'Retry' }).count(), 0);

        const sent = (await service.requests()).filter((r) => r.path === '/api/tickets');
        assert.equal(sent.length, 2);
        const [first, second] = sent.map((r) => JSON.parse(r.body));
        assert.equal(first.clientId, second.clientId);
        assert.deepEqual(Object.keys(first), ['addedAt', 'app', 'body', 'category', 'clientId', 'org', 'subject']);
        assert.equal(first.subject, 'Backups stopped on Friday');
        assert.equal(first.category, 'question');
        const summary = await core(server, 'support_summary');
        assert.equal(summary.value.tickets[0].status, 'sent');
        assert.equal(summary.value.tickets[0].remoteId, 'MV-1001');
        assert.deepEqual(problems, []);
        assert.deepEqual(await cspViolations(page), []);
      } finally {
        await core(server, 'logout');
        await server.restart();
        service.stop();
      }
    },
  },
  {
    name: 'the Technical Support tab mints a token and a technician session runs a command on a real sshd',
    timeoutMs: 90_000,
    async run({ page, problems, server }) {
      const sshd = await startSshPeer();
      try {
        if (!(await signInAsAdmin(page, server))) throw new Error('the core cannot sign anybody in yet');
        const auth = await core(server, 'add_auth', { input: { name: 'e2e support sshd', kind: 'password', hint: sshd.user, secret: sshd.password } });
        assert.ok(auth.ok, JSON.stringify(auth.value));
        const added = await core(server, 'add_server', {
          input: { ...WEB_SERVER, name: 'support-target', host: '127.0.0.1', access: [{ protocol: 'ssh', port: sshd.port, authId: auth.value.id }] },
        });
        assert.ok(added.ok, JSON.stringify(added.value));
        await page.setViewportSize({ width: 1320, height: 860 });
        await openSection(page, 'SSH Server & Teams');
        await page.getByRole('tab', { name: /Technical Support/ }).click();
        await page.getByText('0 tokens minted so far.').waitFor({ timeout: 15_000 });
        await page.getByRole('button', { name: 'Mint token' }).click();
        const mint = page.getByRole('dialog', { name: 'Mint one-time token' });
        await mint.getByLabel('Label').fill('Vendor X — incident #42');
        await mint.getByLabel('Target server (where the shell opens)').selectOption({ label: 'support-target' });
        await mint.getByLabel(/^Host/).fill('127.0.0.1');
        await mint.getByLabel('Port (optional)').fill('0');
        if (process.env.MORVANE_E2E_SHOTS) await page.screenshot({ path: join(process.env.MORVANE_E2E_SHOTS, 'support-mint.png') });
        await mint.getByRole('button', { name: 'Mint token' }).click();
        const minted = page.getByRole('dialog', { name: 'Token minted' });
        const token = await minted.getByLabel('Token for "Vendor X — incident #42"').inputValue();
        assert.match(token, /^mvs2\.[0-9a-f]+$/);
        await minted.getByRole('button', { name: "Done — I've copied it" }).click();
        await page.locator('.support-tokens tr', { hasText: 'waiting' }).waitFor({ timeout: 15_000 });
        if (process.env.MORVANE_E2E_SHOTS) await page.screenshot({ path: join(process.env.MORVANE_E2E_SHOTS, 'support-tab.png') });
        await page.getByLabel('Support token').fill(`  ${token}\n`);
        await page.getByRole('button', { name: 'Connect' }).click();
        const win = page.getByRole('dialog', { name: 'Technical support session — Vendor X — incident #42' });
        await win.locator('.xterm-rows', { hasText: '$' }).waitFor({ timeout: 20_000 });
        await win.locator('.xterm').click();
        await page.keyboard.type('echo mv-support-$((6*7))');
        await page.keyboard.press('Enter');
        await win.locator('.xterm-rows', { hasText: 'mv-support-42' }).waitFor({ timeout: 15_000 });
        if (process.env.MORVANE_E2E_SHOTS) await page.screenshot({ path: join(process.env.MORVANE_E2E_SHOTS, 'support-session.png') });
        await win.getByRole('button', { name: 'Close' }).click();
        await page.locator('.support-tokens tr', { hasText: 'ended' }).waitFor({ timeout: 15_000 });
        await page.locator('.support-tokens tr', { hasText: 'ended' }).getByRole('button', { name: /Remove/ }).click();
        await toastSaying(page, 'Removed "Vendor X — incident #42".');

        // A host whose SSH connect fails says so at once, before the page has
        // its answer: the window shows that notice rather than staying blank.
        const probe = net.createServer();
        await new Promise((r) => probe.listen(0, '127.0.0.1', r));
        const deadPort = probe.address().port;
        await new Promise((r) => probe.close(r));
        const dead = await core(server, 'add_server', { input: { ...WEB_SERVER, name: 'support-dead', host: '127.0.0.1', access: [{ protocol: 'ssh', port: deadPort, authId: auth.value.id }] } });
        assert.ok(dead.ok, JSON.stringify(dead.value));
        const mintedDead = await core(server, 'mint_support_token', { input: { label: 'Dead end', targetServerId: dead.value.id, host: '127.0.0.1', port: 0 } });
        assert.ok(mintedDead.ok, JSON.stringify(mintedDead.value));
        await page.getByLabel('Support token').fill(mintedDead.value.token);
        await page.getByRole('button', { name: 'Connect' }).click();
        const deadWin = page.getByRole('dialog', { name: 'Technical support session — Dead end' });
        await deadWin.locator('.xterm-rows', { hasText: '[support]' }).waitFor({ timeout: 20_000 });
        if (process.env.MORVANE_E2E_SHOTS) await page.screenshot({ path: join(process.env.MORVANE_E2E_SHOTS, 'support-dead-end.png') });
        await deadWin.getByRole('button', { name: 'Close' }).click();
        await core(server, 'remove_server', { id: dead.value.id });
        await core(server, 'remove_server', { id: added.value.id });
        await core(server, 'remove_auth', { id: auth.value.id });
        assert.deepEqual(problems, []);
      } finally {
        sshd.stop();
      }
    },
  },
  {
    name: 'the fleet view shows live figures from a real sshd and the Tests tab pings it',
    timeoutMs: 90_000,
    async run({ page, problems, server }) {
      const sshd = await startSshPeer();
      try {
        if (!(await signInAsAdmin(page, server))) throw new Error('the core cannot sign anybody in yet');
        const auth = await core(server, 'add_auth', { input: { name: 'e2e metrics', kind: 'password', hint: sshd.user, secret: sshd.password } });
        assert.ok(auth.ok, JSON.stringify(auth.value));
        const added = await core(server, 'add_server', {
          input: { ...WEB_SERVER, name: 'e2e-metrics', host: '127.0.0.1', metricSource: 'ssh-poll', pollIntervalSec: 5, access: [{ protocol: 'ssh', port: sshd.port, authId: auth.value.id }] },
        });
        assert.ok(added.ok, JSON.stringify(added.value));
        // The figures the card shows are those this machine reports.
        const direct = await core(server, 'poll_metrics', { serverId: added.value.id });
        assert.ok(direct.ok, JSON.stringify(direct.value));
        await page.setViewportSize({ width: 1320, height: 860 });
        await openSection(page, 'Servers');
        const card = page.locator('.server-card', { has: page.getByRole('heading', { name: 'e2e-metrics' }) });
        await card.locator('.metric-tile', { hasText: 'RAM' }).waitFor({ timeout: 20_000 });
        const ram = await card.locator('.metric-tile', { hasText: 'RAM' }).locator('.metric-tile-value').innerText();
        assert.match(ram, /^[\d.]+ \/ [\d.]+ GB$/);
        const total = Number(ram.split(' / ')[1].split(' ')[0]);
        assert.ok(Math.abs(total - direct.value.memTotalGb) < 0.2, `${ram} against ${direct.value.memTotalGb}`);
        assert.equal(await card.locator('.pill', { hasText: 'Up' }).count(), 1, 'fresh figures make an unknown server Up');
        await card.getByRole('img', { name: /^CPU \d+%$/ }).waitFor();
        if (process.env.MORVANE_E2E_SHOTS) await page.screenshot({ path: join(process.env.MORVANE_E2E_SHOTS, 'fleet.png') });

        await card.getByRole('button', { name: 'Tests' }).click();
        const ping = page.locator('tr[data-test-row="ping"]');
        await ping.getByRole('button', { name: 'Run' }).click();
        await ping.locator('.tests-outcome', { hasText: '5/5 received' }).waitFor({ timeout: 20_000 });
        if (process.env.MORVANE_E2E_SHOTS) await page.screenshot({ path: join(process.env.MORVANE_E2E_SHOTS, 'tests-panel.png') });
        await core(server, 'remove_server', { id: added.value.id });
        await core(server, 'remove_auth', { id: auth.value.id });
        assert.deepEqual(problems, []);
      } finally {
        sshd.stop();
      }
    },
  },
  {
    name: 'a server whose figures come back null waits while the rest of the Servers page lives',
    timeoutMs: 90_000,
    async run({ page, problems, server }) {
      const sshd = await startSshPeer();
      try {
        // The figures are rewritten on their way below, which the browser
        // lets a page do to its dedicated worker's requests but not to a
        // shared worker's: the page polls through the dedicated one here.
        await page.addInitScript(() => delete window.SharedWorker);
        if (!(await signInAsAdmin(page, server))) throw new Error('the core cannot sign anybody in yet');
        const auth = await core(server, 'add_auth', { input: { name: 'e2e odd figures', kind: 'password', hint: sshd.user, secret: sshd.password } });
        assert.ok(auth.ok, JSON.stringify(auth.value));
        const input = (name) => ({ ...WEB_SERVER, name, host: '127.0.0.1', metricSource: 'ssh-poll', pollIntervalSec: 5, access: [{ protocol: 'ssh', port: sshd.port, authId: auth.value.id }] });
        const fine = await core(server, 'add_server', { input: input('e2e-fine') });
        const odd = await core(server, 'add_server', { input: input('e2e-odd') });
        assert.ok(fine.ok && odd.ok);
        // The core writes a figure that is not finite as null (a shell printing
        // "DISK / inf …"); this server's answers carry such nulls in flight.
        const oddFigures = (m) => {
          m.netRxKbps = null;
          m.networkAvailable = true;
          if (m.disks.length === 0) m.disks.push({ mount: '/', usedGb: 1, totalGb: 2, pct: 50 });
          m.disks[0].usedGb = null;
          m.loadAvg = [null, 1, 2];
          return m;
        };
        // A poll goes alone (/ipc/poll_metrics) or in a batch (/ipc, one answer line per call).
        const pollsOf = (request) => {
          const { pathname } = new URL(request.url());
          const body = JSON.parse(request.postData() ?? 'null');
          if (pathname === '/ipc/poll_metrics') return [{ id: null, args: body ?? {} }];
          return pathname === '/ipc' && Array.isArray(body) ? body.filter((c) => c.cmd === 'poll_metrics') : [];
        };
        const asksFor = (request, id) => pollsOf(request).some((c) => c.args?.serverId === id);
        await page.route((url) => url.pathname === '/ipc/poll_metrics' || url.pathname === '/ipc', async (route) => {
          try {
            const oddIds = new Set(pollsOf(route.request()).filter((c) => c.args?.serverId === odd.value.id).map((c) => c.id));
            const response = await route.fetch();
            if (oddIds.size === 0 || response.status() !== 200) return await route.fulfill({ response });
            if (oddIds.has(null)) return await route.fulfill({ response, json: oddFigures(await response.json()) });
            const lines = (await response.text()).split('\n').map((line) => {
              if (line === '') return line;
              const a = JSON.parse(line);
              return oddIds.has(a.id) && a.ok ? JSON.stringify({ ...a, value: oddFigures(a.value) }) : line;
            });
            await route.fulfill({ response, body: lines.join('\n') });
          } catch {
            // the case ended while this poll was on its way
          }
        });
        await page.setViewportSize({ width: 1320, height: 860 });
        await openSection(page, 'Servers');
        const card = (name) => page.locator('.server-card', { has: page.getByRole('heading', { name }) });
        await card('e2e-fine').locator('.metric-tile', { hasText: 'RAM' }).waitFor({ timeout: 20_000 });
        await page.waitForResponse((r) => asksFor(r.request(), odd.value.id), { timeout: 20_000 });
        await card('e2e-odd').getByText('Waiting for metrics').waitFor();
        assert.equal(await page.getByText('This card could not be drawn').count(), 0);
        await page.getByRole('group', { name: 'Fleet overview' }).getByText('with a disk ≥80%').waitFor();
        if (process.env.MORVANE_E2E_SHOTS) await page.screenshot({ path: join(process.env.MORVANE_E2E_SHOTS, 'fleet-odd-waiting.png'), fullPage: true });
        await page.locator('details.logic-filters summary').click();
        await page.getByRole('button', { name: 'Add condition' }).click();
        assert.equal(await page.getByLabel('Metric', { exact: true }).inputValue(), 'cpuPct');
        assert.equal(await page.getByLabel('Operator', { exact: true }).inputValue(), '>=');
        assert.equal(await page.getByLabel('Value', { exact: true }).inputValue(), '0');
        await card('e2e-fine').waitFor();
        if (process.env.MORVANE_E2E_SHOTS) await page.screenshot({ path: join(process.env.MORVANE_E2E_SHOTS, 'fleet-odd-figures.png') });
        await page.getByRole('button', { name: 'Clear conditions' }).click();

        await card('e2e-odd').locator('.server-name').click();
        await page.getByRole('heading', { name: 'System' }).waitFor();
        await page.getByRole('tab', { name: /^Terminal/ }).click();
        await page.waitForResponse((r) => pollsOf(r.request()).length > 0, { timeout: 20_000 });
        await page.locator('.server-live', { hasText: 'Metrics…' }).waitFor();
        assert.equal(await page.getByText('This card could not be drawn').count(), 0);
        if (process.env.MORVANE_E2E_SHOTS) await page.screenshot({ path: join(process.env.MORVANE_E2E_SHOTS, 'server-odd-figures.png') });
        await core(server, 'remove_server', { id: fine.value.id });
        await core(server, 'remove_server', { id: odd.value.id });
        await core(server, 'remove_auth', { id: auth.value.id });
        assert.deepEqual(problems, []);
      } finally {
        await page.unrouteAll({ behavior: 'ignoreErrors' });
        sshd.stop();
      }
    },
  },
  {
    name: 'a terminal opened from the Servers page runs a command on a real sshd',
    timeoutMs: 90_000,
    async run({ page, problems, server }) {
      const sshd = await startSshPeer();
      try {
        if (!(await signInAsAdmin(page, server))) throw new Error('the core cannot sign anybody in yet');
        const auth = await core(server, 'add_auth', { input: { name: 'e2e sshd', kind: 'password', hint: sshd.user, secret: sshd.password } });
        assert.ok(auth.ok, JSON.stringify(auth.value));
        const added = await core(server, 'add_server', {
          input: { ...WEB_SERVER, name: 'e2e-sshd', host: '127.0.0.1', access: [{ protocol: 'ssh', port: sshd.port, authId: auth.value.id }] },
        });
        assert.ok(added.ok, JSON.stringify(added.value));
        await page.setViewportSize({ width: 1320, height: 860 });
        await openSection(page, 'Servers');
        await page.getByRole('article', { name: 'e2e-sshd', exact: true }).click();
        // The view opens on the tab last shown, which an earlier case may have left elsewhere.
        await page.getByRole('tab', { name: /^Terminal/ }).click();
        const terminal = page.getByTestId('terminal');
        await terminal.locator('.xterm').waitFor({ timeout: 20_000 });
        await terminal.locator('.xterm-rows', { hasText: '$' }).waitFor({ timeout: 20_000 });
        await terminal.click();
        await terminal.locator('textarea.xterm-helper-textarea').focus();
        await page.keyboard.type('echo mv-e2e-$((6*7))');
        await page.keyboard.press('Enter');
        await terminal.locator('.xterm-rows', { hasText: 'mv-e2e-42' }).waitFor({ timeout: 15_000 });
        if (process.env.MORVANE_E2E_SHOTS) await page.screenshot({ path: join(process.env.MORVANE_E2E_SHOTS, 'terminal.png') });
        // After the shell ends, a key other than Enter sends nothing and fails nothing; Enter reconnects.
        const writes = [];
        const opens = [];
        page.on('request', (r) => {
          if (r.url().endsWith('/ipc/write_terminal')) writes.push(r);
          if (r.url().endsWith('/ipc/open_terminal')) opens.push(r);
        });
        await page.keyboard.type('exit');
        await page.keyboard.press('Enter');
        try {
          await terminal.locator('.xterm-rows', { hasText: 'Press Enter to reconnect.' }).waitFor({ timeout: 15_000 });
        } catch (e) {
          // What the shell showed says whether it got the keys and ended.
          const shown = await terminal.locator('.xterm-rows').innerText().catch(() => '(unreadable)');
          throw new Error(`${e.message}\nwrites after the prompt: ${writes.length}\nthe terminal shows:\n${shown}`);
        }
        await page.getByText('Disconnected', { exact: true }).first().waitFor();
        const written = writes.length;
        await page.keyboard.type('x');
        const reopened = page.waitForRequest((r) => r.url().endsWith('/ipc/open_terminal'), { timeout: 15_000 });
        await page.keyboard.press('Enter');
        await reopened;
        await terminal.locator('.xterm-rows', { hasText: 'Press Enter to reconnect.' }).waitFor({ state: 'detached', timeout: 15_000 });
        await terminal.locator('.xterm-rows', { hasText: '$' }).waitFor({ timeout: 20_000 });
        assert.equal(opens.length, 1, 'only Enter opened a new session');
        assert.equal(writes.length, written, 'nothing was written to the ended session');
        assert.equal(await page.getByText(/Connection failed/).count(), 0);
        if (process.env.MORVANE_E2E_SHOTS) await page.screenshot({ path: join(process.env.MORVANE_E2E_SHOTS, 'terminal-reconnected.png') });
        // The connection pinned the server's key: the Known hosts tab lists it.
        await openSection(page, 'Authentications');
        await page.getByRole('tab', { name: /^Known hosts/ }).click();
        await page.getByRole('cell', { name: `127.0.0.1:${sshd.port}` }).waitFor({ timeout: 15_000 });
        if (process.env.MORVANE_E2E_SHOTS) await page.screenshot({ path: join(process.env.MORVANE_E2E_SHOTS, 'known-hosts.png') });
        await core(server, 'remove_server', { id: added.value.id });
        await core(server, 'remove_auth', { id: auth.value.id });
        assert.deepEqual(problems, []);
      } finally {
        sshd.stop();
      }
    },
  },
  {
    name: 'an RDP window trusts the server certificate once and shows the red desktop of a real shadow server',
    timeoutMs: 90_000,
    async run({ page, problems, server }) {
      const rdp = await startRdpPeer();
      try {
        if (!(await signInAsAdmin(page, server))) throw new Error('the core cannot sign anybody in yet');
        const auth = await core(server, 'add_auth', { input: { name: 'e2e rdp', kind: 'password', hint: rdp.user, secret: rdp.password } });
        assert.ok(auth.ok, JSON.stringify(auth.value));
        const added = await core(server, 'add_server', {
          input: { ...WEB_SERVER, name: 'e2e-rdp', host: '127.0.0.1', access: [{ protocol: 'rdp', port: rdp.port, authId: auth.value.id }] },
        });
        assert.ok(added.ok, JSON.stringify(added.value));
        await page.setViewportSize({ width: 1320, height: 860 });
        await openSection(page, 'Servers');
        // Earlier cases leave their servers behind: use this one's own card.
        await page.getByRole('article', { name: 'e2e-rdp', exact: true }).getByRole('button', { name: 'RDP', exact: true }).click();
        const window = page.getByRole('dialog', { name: 'RDP — e2e-rdp' });
        await window.waitFor();
        // The certificate is unknown: the pane asks before anything else is sent.
        const trust = page.getByRole('dialog', { name: 'Verify the RDP server certificate' });
        await trust.waitFor({ timeout: 20_000 });
        assert.match(await trust.innerText(), /Your credentials have not been sent\./);
        if (process.env.MORVANE_E2E_SHOTS) await page.screenshot({ path: join(process.env.MORVANE_E2E_SHOTS, 'rdp-trust.png') });
        await trust.getByRole('button', { name: 'Trust this certificate' }).click();
        await window.locator('canvas.rdp-canvas').waitFor({ state: 'visible', timeout: 20_000 });
        await page.waitForFunction(
          () => {
            const c = document.querySelector('canvas.rdp-canvas');
            if (!c || c.width === 0) return false;
            const [r, g, b] = c.getContext('2d').getImageData(10, 10, 1, 1).data;
            return r === 255 && g === 0 && b === 0;
          },
          null,
          { timeout: 20_000 },
        );
        if (process.env.MORVANE_E2E_SHOTS) await page.screenshot({ path: join(process.env.MORVANE_E2E_SHOTS, 'rdp.png') });
        await window.getByRole('button', { name: 'Close' }).click();
        await core(server, 'remove_server', { id: added.value.id });
        await core(server, 'remove_auth', { id: auth.value.id });
        assert.deepEqual(problems, []);
      } finally {
        rdp.stop();
      }
    },
  },
  {
    name: 'the file window lists a real sshd home and makes a folder there',
    timeoutMs: 90_000,
    async run({ page, problems, server }) {
      const sshd = await startSshPeer();
      // The folder it makes in the test user's home goes again, whatever the outcome.
      let made = null;
      try {
        if (!(await signInAsAdmin(page, server))) throw new Error('the core cannot sign anybody in yet');
        const auth = await core(server, 'add_auth', { input: { name: 'e2e files', kind: 'password', hint: sshd.user, secret: sshd.password } });
        assert.ok(auth.ok, JSON.stringify(auth.value));
        const added = await core(server, 'add_server', {
          input: { ...WEB_SERVER, name: 'e2e-files', host: '127.0.0.1', access: [{ protocol: 'ssh', port: sshd.port, authId: auth.value.id }] },
        });
        assert.ok(added.ok, JSON.stringify(added.value));
        const folder = `mv-e2e-${randomBytes(4).toString('hex')}`;
        await page.setViewportSize({ width: 1320, height: 860 });
        await openSection(page, 'Servers');
        await page.getByRole('article', { name: 'e2e-files', exact: true }).getByRole('button', { name: 'File Tirrel', exact: true }).click();
        const win = page.getByRole('dialog', { name: 'File Tirrel — e2e-files' });
        const remote = win.getByRole('region', { name: 'Server files' });
        await remote.getByRole('button', { name: 'New folder' }).waitFor({ timeout: 20_000 });
        await remote.getByRole('button', { name: 'New folder' }).click();
        await page.getByLabel('Name', { exact: true }).fill(`  ${folder}  `);
        await page.getByRole('button', { name: 'Add folder' }).click();
        await remote.getByRole('gridcell', { name: folder }).waitFor({ timeout: 15_000 });
        await remote.getByRole('gridcell', { name: folder }).dblclick();
        await remote.getByText('Empty folder').waitFor({ timeout: 15_000 });
        const local = win.getByRole('region', { name: 'Local files' });
        await local.locator('.fw-table, .fw-note').first().waitFor({ timeout: 15_000 });

        // Paths read left to right, slash first, though the box cuts long ones at their start.
        const remoteDir = await remote.locator('.fw-path').getAttribute('title');
        assert.equal(remoteDir.startsWith('/') && remoteDir.endsWith(folder), true, remoteDir);
        made = remoteDir;
        const drawn = await remote.locator('.fw-path bdi').evaluate((el) => {
          const text = el.firstChild;
          const at = (i) => {
            const range = document.createRange();
            range.setStart(text, i);
            range.setEnd(text, i + 1);
            return range.getBoundingClientRect().left;
          };
          return { slash: at(0), last: at(text.length - 1) };
        });
        assert.ok(drawn.slash < drawn.last, `the leading slash is drawn at ${drawn.slash}, right of the path's end at ${drawn.last}`);

        // Names a server may list but this machine must not save as they are: a newline is refused
        // and said, a name that merely starts with ".." is an ordinary name and lands in the folder.
        const owner = statSync(remoteDir);
        const names = ['line\nbreak.txt', '..leading.txt', 'plain.txt'];
        for (const name of names) {
          writeFileSync(join(remoteDir, name), `${name}\n`);
          chownSync(join(remoteDir, name), owner.uid, owner.gid);
        }
        await remote.getByRole('button', { name: 'Refresh' }).click();
        await remote.getByRole('gridcell', { name: 'plain.txt' }).waitFor({ timeout: 15_000 });
        const localDir = await local.locator('.fw-path').getAttribute('title');
        // The runner's HOME is only a name until something is saved there.
        mkdirSync(localDir, { recursive: true });
        await local.getByRole('button', { name: 'Refresh' }).click();
        const before = { here: readdirSync(localDir).sort(), above: readdirSync(dirname(localDir)).sort() };
        const rows = remote.locator('tbody tr');
        assert.equal(await rows.count(), 3);
        for (let i = 0; i < 3; i++) await rows.nth(i).click({ modifiers: i ? ['Control'] : [] });
        await remote.getByRole('button', { name: 'Download to this computer' }).click();
        await page.locator('.toast', { hasText: 'Downloaded 2 files.' }).waitFor({ timeout: 20_000 });
        await page.locator('.toast', { hasText: '“line\\x0abreak.txt” cannot be saved as it is' }).waitFor();
        assert.deepEqual(readdirSync(localDir).sort(), [...before.here, '..leading.txt', 'plain.txt'].sort());
        assert.deepEqual(readdirSync(dirname(localDir)).sort(), before.above);
        assert.equal(readFileSync(join(localDir, '..leading.txt'), 'utf8'), '..leading.txt\n');
        if (process.env.MORVANE_E2E_SHOTS) await page.screenshot({ path: join(process.env.MORVANE_E2E_SHOTS, 'files.png') });

        // Onto a file already here the core refuses until asked to replace it; the window asks.
        writeFileSync(join(remoteDir, 'plain.txt'), 'newer\n');
        await remote.getByRole('gridcell', { name: 'plain.txt' }).click();
        await remote.getByRole('button', { name: 'Download to this computer' }).click();
        const ask = page.getByRole('dialog', { name: 'Replace plain.txt?' });
        await ask.getByText(`${join(localDir, 'plain.txt')} already exists.`).waitFor({ timeout: 20_000 });
        if (process.env.MORVANE_E2E_SHOTS) await page.screenshot({ path: join(process.env.MORVANE_E2E_SHOTS, 'files-replace.png') });
        await ask.getByRole('button', { name: 'Replace' }).click();
        await page.locator('.toast', { hasText: 'Downloaded 1 file.' }).waitFor({ timeout: 20_000 });
        assert.equal(readFileSync(join(localDir, 'plain.txt'), 'utf8'), 'newer\n');
        for (const name of ['..leading.txt', 'plain.txt']) rmSync(join(localDir, name));
        await win.getByRole('button', { name: 'Close' }).click();
        await core(server, 'remove_server', { id: added.value.id });
        await core(server, 'remove_auth', { id: auth.value.id });
        assert.deepEqual(problems, []);
      } finally {
        if (made) rmSync(made, { recursive: true, force: true });
        sshd.stop();
      }
    },
  },
  {
    name: 'an administrator exports an encrypted bundle and restores it, confirming the replacement first',
    timeoutMs: 90_000,
    async run({ page, problems, server }) {
      if (!(await signInAsAdmin(page, server))) throw new Error('the core cannot sign anybody in yet');
      if (!(await commandsBuilt(server, 'backups', [['export_backup', { opts: { mode: 'password', password: 'x' } }]]))) return;
      const shots = process.env.MORVANE_E2E_SHOTS;
      await openSection(page, 'Backup & Transfer');
      const password = `e2e-backup-${randomBytes(6).toString('hex')}`;
      await page.getByPlaceholder('at least 8 characters').fill('short');
      await page.getByText('Password must be at least 8 characters.').waitFor();
      assert.equal(await page.getByRole('button', { name: 'Export bundle' }).isDisabled(), true);
      await page.getByPlaceholder('at least 8 characters').fill(password);
      await page.getByLabel('Confirm password', { exact: true }).fill(password);
      await page.getByLabel('Label (optional)').fill('E2E run');
      await page.getByRole('button', { name: 'Export bundle' }).click();
      await toastSaying(page, 'Bundle written to ');
      const bundlePath = await page.locator('.backup-path').first().innerText();
      assert.match(bundlePath, /morvane-e2e-run-\d{8}-\d{6}\.mvbundle$/);
      assert.equal(await page.getByPlaceholder('at least 8 characters').inputValue(), '');
      if (shots) await shootScrolled(page, join(shots, 'backup-export'));

      await page.getByRole('tab', { name: 'Restore' }).click();
      await page.getByLabel('Bundle file').fill(bundlePath);
      await page.getByPlaceholder('the password used at export').fill('not the password');
      await page.getByRole('button', { name: 'Import bundle…' }).click();
      await page.getByRole('dialog', { name: 'Replace all data?' }).getByRole('button', { name: 'Replace all data' }).click();
      await page.locator('.callout', { hasText: 'wrong password or corrupt bundle' }).waitFor();
      await page.getByPlaceholder('the password used at export').fill(password);
      await page.getByRole('button', { name: 'Import bundle…' }).click();
      const dialog = page.getByRole('dialog', { name: 'Replace all data?' });
      await dialog.getByText(bundlePath).waitFor();
      if (shots) await shootScrolled(page, join(shots, 'backup-confirm'));
      await dialog.getByRole('button', { name: 'Replace all data' }).click();
      // The import signed everybody out, and the window says so at once rather than failing every read.
      await page.getByText('Bundle imported — sign in with an account of the restored data.', { exact: false }).waitFor();
      assert.equal((await core(server, 'auth_state')).value.currentUser ?? null, null);
      if (shots) await page.screenshot({ path: join(shots, 'backup-restored.png') });
      await page.getByLabel('Username', { exact: true }).fill(ADMIN.username);
      await page.getByLabel('Password', { exact: true }).fill(ADMIN.password);
      await page.getByRole('button', { name: 'Sign in', exact: true }).click();
      // Signed in again, the readouts read: no restart needed.
      await page.locator('.side-menu .menu-status', { hasText: /^(Encrypted local bundles|Drive connected · encrypted|Drive disconnected)$/ }).waitFor();
      assert.equal(await page.locator('.side-menu .menu-status', { hasText: 'Status unavailable' }).count(), 0);
      assert.deepEqual(problems, []);
    },
  },
  ...logsCases,
  ...schedulerCases,
  ...cloudflareCases,
  ...vncCases,
  ...patchCases,
  ...pveCases,
  ...teamCases,
  ...fleetCases,
  ...a11yCases,
  ...keyboardCases,
  // Last: it fills the installation with a busy team's records.
  ...sweepCases,
];
