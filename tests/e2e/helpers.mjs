// What the end-to-end cases share: the command road straight to the core, and
// signing in as the administrator the way a person would.

/** What the core answers a command, straight from the command road. */
export async function core(server, command, args = {}) {
  const res = await fetch(`${server.origin}/ipc/${command}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${server.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  return { ok: res.status === 200, status: res.status, value: await res.json() };
}

export async function firstScreen(page) {
  await page.locator('h1, h2').filter({ hasText: /^(Sign in|Your whole fleet,)/ }).first().waitFor({ timeout: 15_000 });
}

export const ADMIN = { username: 'admin', password: 'e2e-password-1' };

/**
 * Signs in as the administrator, registering it first on an empty
 * installation, the way a person would. Returns false while the core
 * cannot do either yet.
 */
export async function signInAsAdmin(page, server) {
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
