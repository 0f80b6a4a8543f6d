// FreeRDP's shadow server under Xvfb (tests/peers/rdp.sh) for the RDP pane case.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const SCRIPT = resolve(here, '../peers/rdp.sh');

/** Starts the servers; the case uses the TLS-only one, whose desktop is red. */
export async function startRdpPeer() {
  const dir = join(mkdtempSync(join(tmpdir(), 'morvane-e2e-rdp-')), 'peer');
  execFileSync('bash', [SCRIPT, 'start', dir], { stdio: 'pipe', timeout: 60_000 });
  const env = Object.fromEntries(
    readFileSync(join(dir, 'env'), 'utf8')
      .split('\n')
      .filter(Boolean)
      .map((l) => l.split('=')),
  );
  return {
    port: Number(env.PORT_TLS),
    user: env.USER,
    password: env.PASSWORD,
    stop() {
      execFileSync('bash', [SCRIPT, 'stop', dir], { stdio: 'pipe' });
      rmSync(dirname(dir), { recursive: true, force: true });
    },
  };
}
