// The real SMTP peer (tests/peers/smtp_server.py, aiosmtpd on Debian's
// interpreter) for the cases that connect the mail integration.
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const PEER = resolve(here, '../peers/smtp_server.py');
const PYTHON = process.env.MORVANE_PYTHON ?? '/usr/bin/python3';

/** Starts the peer on a free loopback port; it ends with `stop()` or when this process's pipe to it closes. */
export async function startSmtpPeer({ user, password } = {}) {
  const out = mkdtempSync(join(tmpdir(), 'morvane-e2e-smtp-'));
  const args = [PEER, '--out', out, '--security', 'plain'];
  if (user) args.push('--user', user, '--password', password ?? '');
  const child = spawn(PYTHON, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const port = await new Promise((resolvePort, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`the SMTP peer did not start: ${stderr.trim()}`)), 20_000);
    child.stdout.on('data', (d) => {
      text += d;
      const nl = text.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolvePort(Number(text.slice(0, nl).trim()));
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the SMTP peer ended (status ${code}): ${stderr.trim()}`));
    });
  });
  return {
    port,
    messages: () =>
      readdirSync(out)
        .filter((f) => f.endsWith('.json'))
        .sort()
        .map((f) => JSON.parse(readFileSync(join(out, f), 'utf8'))),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((r) => child.once('exit', r));
        child.stdin.end();
        child.kill('SIGTERM');
        await exited;
      }
      rmSync(out, { recursive: true, force: true });
    },
  };
}
