// The real OpenSSH peer (tests/peers/sshd.sh) for the terminal case.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const SCRIPT = resolve(here, '../peers/sshd.sh');

/** Starts the two test servers; the case uses the one on 127.0.0.1. */
export async function startSshPeer() {
  const dir = join(mkdtempSync(join(tmpdir(), 'morvane-e2e-sshd-')), 'peer');
  execFileSync('bash', [SCRIPT, 'start', dir], { stdio: 'pipe', timeout: 60_000 });
  const env = Object.fromEntries(
    readFileSync(join(dir, 'env'), 'utf8')
      .split('\n')
      .filter(Boolean)
      .map((l) => l.split('=')),
  );
  return {
    dir,
    port: Number(env.PORT_A),
    user: env.USER,
    password: env.PASSWORD,
    stop() {
      execFileSync('bash', [SCRIPT, 'stop', dir], { stdio: 'pipe' });
      rmSync(dirname(dir), { recursive: true, force: true });
    },
  };
}
