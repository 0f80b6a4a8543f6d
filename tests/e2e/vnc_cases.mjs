// The VNC window against x11vnc, reached through a real sshd's forwarding.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { core, signInAsAdmin } from './helpers.mjs';
import { startVncPeer } from './vnc.mjs';

const SERVER = { tags: [], group: null, os: 'linux', source: 'manual', isSandbox: false, metricSource: 'none', pollIntervalSec: 15 };

export const vncCases = [
  {
    name: 'the VNC button of a server card shows its desktop through the SSH tunnel',
    timeoutMs: 120_000,
    async run({ page, problems, server }) {
      const peer = await startVncPeer();
      try {
        if (!(await signInAsAdmin(page, server))) throw new Error('the core cannot sign anybody in yet');
        const auth = await core(server, 'add_auth', { input: { name: 'e2e vnc ssh', kind: 'password', hint: peer.user, secret: peer.password } });
        assert.ok(auth.ok, JSON.stringify(auth.value));
        const added = await core(server, 'add_server', {
          input: {
            ...SERVER,
            name: 'e2e-vnc',
            host: '127.0.0.1',
            access: [
              { protocol: 'ssh', port: peer.sshPort, authId: auth.value.id },
              { protocol: 'vnc', port: peer.vncPort, authId: null },
            ],
          },
        });
        assert.ok(added.ok, JSON.stringify(added.value));
        await page.setViewportSize({ width: 1320, height: 860 });
        await page.getByRole('complementary', { name: 'Main menu' }).getByRole('button', { name: /^Servers/ }).click();
        await page.locator('.main-area h1', { hasText: 'Servers' }).first().waitFor();
        const card = page.locator('.server-card', { hasText: 'e2e-vnc' });
        await card.getByRole('button', { name: 'VNC', exact: true }).click();
        const win = page.getByRole('dialog', { name: 'VNC — e2e-vnc' });
        await win.getByText('VNC — e2e-vnc').waitFor();
        const canvas = win.getByTestId('vnc-canvas');
        await canvas.waitFor({ state: 'visible', timeout: 30_000 });
        // The peer's desktop is one known colour (its pointer sits in the middle); wait until it is drawn.
        await page.waitForFunction(
          () => {
            const c = document.querySelector('[data-testid="vnc-canvas"]');
            if (!c || c.width !== 640 || c.height !== 480) return false;
            const [r, g, b] = c.getContext('2d').getImageData(10, 10, 1, 1).data;
            return r === 0x33 && g === 0x66 && b === 0xcc;
          },
          null,
          { timeout: 30_000 },
        );
        if (process.env.MORVANE_E2E_SHOTS) await page.screenshot({ path: join(process.env.MORVANE_E2E_SHOTS, 'vnc.png') });
        await canvas.click();
        await page.keyboard.press('Escape');
        await win.waitFor({ state: 'detached' });
        await core(server, 'remove_server', { id: added.value.id });
        await core(server, 'remove_auth', { id: auth.value.id });
        assert.deepEqual(problems, []);
      } finally {
        peer.stop();
      }
    },
  },
];
