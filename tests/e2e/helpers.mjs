// What the end-to-end cases share: starting the core, the command road
// straight to it, and signing in as the administrator the way a person would.
// The browser benches under bench/browser start the core with it too.
import { spawn } from 'node:child_process';

export function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([promise, new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms)))]).finally(() => clearTimeout(timer));
}

/** One run of `<binary> --serve` on the given port (0: any free one); the last 64 KiB of its stderr are kept. */
export async function spawnServer(binary, env, port, startMs = 20_000) {
  const child = spawn(binary, ['--serve', '--port', String(port)], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr = (stderr + d).slice(-65_536)));
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const exited = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    await withTimeout(exited, 10_000, 'stopping the server').catch(async () => {
      child.kill('SIGKILL');
      await exited;
    });
  };
  try {
    const line = await withTimeout(
      new Promise((resolveLine, reject) => {
        let out = '';
        child.stdout.on('data', (d) => {
          out += d;
          const nl = out.indexOf('\n');
          if (nl >= 0) resolveLine(out.slice(0, nl).trim());
        });
        child.once('exit', (code, signal) => reject(new Error(`the server ended before printing its address (status ${code ?? signal}): ${stderr.trim()}`)));
        child.once('error', reject);
      }),
      startMs,
      'starting the server',
    );
    return { line, stop, stderr: () => stderr };
  } catch (err) {
    await stop();
    throw err;
  }
}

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
