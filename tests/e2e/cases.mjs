// The cases the runner drives. Where the answer depends on how much of the
// core is built (accounts may or may not answer yet), a case asks the core
// directly first and then checks that the page shows exactly that.
import assert from 'node:assert/strict';

/** What the core answers a command, straight from the command road. */
async function core(server, command, args = {}) {
  const res = await fetch(`${server.origin}/ipc/${command}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${server.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  return { ok: res.status === 200, status: res.status, value: await res.json() };
}

async function firstScreen(page) {
  await page.locator('h1, h2').filter({ hasText: /^(Sign in|Your whole fleet,)/ }).first().waitFor({ timeout: 15_000 });
}

async function screenButtons(page) {
  return page.getByRole('navigation', { name: 'Account screens' }).getByRole('button').allInnerTexts();
}

async function cspViolations(page) {
  return page.evaluate(() => window.__cspViolations ?? []);
}

const ADMIN = { username: 'admin', password: 'e2e-password-1' };

/**
 * Signs in as the administrator, registering it first on an empty
 * installation, the way a person would. Returns false while the core
 * cannot do either yet.
 */
async function signInAsAdmin(page, server) {
  const state = await core(server, 'auth_state');
  if (!state.ok) return false;
  await page.goto(server.url);
  const menu = page.getByRole('complementary', { name: 'Main menu' });
  // The core keeps one signed-in account per process, whichever browser asked.
  if (state.value.currentUser) {
    await menu.waitFor({ timeout: 15_000 });
    return true;
  }
  await firstScreen(page);
  if (state.value.hasUsers === false) {
    await page.getByRole('button', { name: 'Register this machine' }).click();
    await page.getByLabel('Username', { exact: true }).fill(ADMIN.username);
    await page.getByLabel('Display name', { exact: true }).fill('Erin Tester');
    await page.getByLabel('Password', { exact: true }).fill(ADMIN.password);
    await page.getByLabel('Confirm password', { exact: true }).fill(ADMIN.password);
    await page.getByLabel('Organization name', { exact: true }).fill('E2E Ops');
    await page.locator('form').getByRole('button', { name: 'Register', exact: true }).click();
  } else {
    await page.getByLabel('Username', { exact: true }).fill(ADMIN.username);
    await page.getByLabel('Password', { exact: true }).fill(ADMIN.password);
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  }
  await menu.waitFor({ timeout: 15_000 });
  return true;
}

async function menuLabels(page) {
  return page.getByRole('complementary', { name: 'Main menu' }).locator('.menu-label').allInnerTexts();
}

const MENU_FOR_ADMIN = ['Servers', 'Authentications', 'Cloudflare', 'Integrations', 'Scheduler', 'Logs', 'SSH Server & Teams', 'Backup & Transfer', 'File Tirrel'];

export const cases = [
  {
    name: 'the page loads under the content security policy without console errors',
    async run({ page, problems, server, CSP }) {
      const response = await page.goto(server.url, { waitUntil: 'load' });
      assert.equal(response.status(), 200);
      assert.equal(response.headers()['content-security-policy'], CSP);
      await firstScreen(page);
      // the logo image and styles are in; give lazily fetched modules a moment to fail if they would
      await page.waitForTimeout(500);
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
  {
    name: 'a theme choice survives a reload',
    async run({ page, problems, server }) {
      if (!(await signInAsAdmin(page, server))) throw new Error('the core cannot sign anybody in yet');
      const applied = () => page.evaluate(() => [document.documentElement.dataset.theme, getComputedStyle(document.body).backgroundColor]);
      // Settings is an administrator's section: reach it the way a person would.
      await page.getByRole('button', { name: 'Settings' }).click();
      await page.getByRole('button', { name: /Nord/ }).click();
      assert.deepEqual(await applied(), ['nord', 'rgb(46, 52, 64)']);
      assert.equal(await page.getByRole('button', { name: /Nord/ }).getAttribute('aria-pressed'), 'true');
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
];
