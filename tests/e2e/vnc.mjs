// The x11vnc peer (tests/peers/x11vnc.sh, with its own sshd pair) for the VNC case.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const SCRIPT = resolve(here, '../peers/x11vnc.sh');

function envOf(file) {
  return Object.fromEntries(
    readFileSync(file, 'utf8')
      .split('\n')
      .filter(Boolean)
      .map((l) => l.split('=')),
  );
}

/** Starts Xvfb, x11vnc without a password and the sshd that forwards to it. */
export async function startVncPeer() {
  const dir = join(mkdtempSync(join(tmpdir(), 'morvane-e2e-vnc-')), 'peer');
  execFileSync('bash', [SCRIPT, 'start', dir], { stdio: 'pipe', timeout: 90_000 });
  const vnc = envOf(join(dir, 'env'));
  const ssh = envOf(join(dir, 'sshd', 'env'));
  return {
    vncPort: Number(vnc.PORT_OPEN),
    sshPort: Number(ssh.PORT_A),
    user: ssh.USER,
    password: ssh.PASSWORD,
    stop() {
      execFileSync('bash', [SCRIPT, 'stop', dir], { stdio: 'pipe' });
      rmSync(dirname(dir), { recursive: true, force: true });
    },
  };
}
