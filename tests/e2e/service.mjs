// The maker's web service stand-in (tests/fakes/https_fake.py) over HTTPS
// with a throwaway certificate authority, for the cases that file tickets.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const FAKE = resolve(here, '../fakes/https_fake.py');
const PYTHON = process.env.MORVANE_PYTHON ?? '/usr/bin/python3';

function openssl(dir, args) {
  const r = spawnSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  if (r.status !== 0) throw new Error(`openssl ${args[0]} failed: ${String(r.stderr).trim()}`);
}

/** Starts the stand-in on a free loopback port; `env` is what the core needs to reach and trust it. */
export async function startServiceFake() {
  const fake = await startStandIn(FAKE, 'the service stand-in');
  return { ...fake, env: { MORVANE_SERVICE_URL: fake.base, MORVANE_CA_FILE: fake.caFile } };
}

/** The Cloudflare API stand-in (tests/fakes/cloudflare_fake.py), reached through MORVANE_CLOUDFLARE_URL. */
export async function startCloudflareFake() {
  const fake = await startStandIn(resolve(here, '../fakes/cloudflare_fake.py'), 'the Cloudflare stand-in');
  return { ...fake, env: { MORVANE_CLOUDFLARE_URL: `${fake.base}/client/v4`, MORVANE_CA_FILE: fake.caFile } };
}

/**
 * Google's OAuth service and Drive API (tests/fakes/google_fake.py), with the
 * browser played by tests/fakes/opener.py, which follows the consent page's
 * redirect back to the core's loopback listener.
 */
export async function startGoogleFake() {
  const fake = await startStandIn(resolve(here, '../fakes/google_fake.py'), 'the Google stand-in');
  return {
    ...fake,
    env: {
      MORVANE_GOOGLE_AUTH_URL: fake.base,
      MORVANE_GOOGLE_OAUTH_URL: fake.base,
      MORVANE_GOOGLE_DRIVE_URL: fake.base,
      MORVANE_GOOGLE_CLIENT_ID: 'test-client.apps.example',
      MORVANE_GOOGLE_CLIENT_SECRET: 'test-secret',
      MORVANE_OPENER: resolve(here, '../fakes/opener.py'),
      MORVANE_CA_FILE: fake.caFile,
    },
  };
}

/** One HTTPS stand-in of tests/fakes with a throwaway CA; its control calls go to /_fake/. */
async function startStandIn(script, what) {
  const dir = mkdtempSync(join(tmpdir(), 'morvane-e2e-service-'));
  const key = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  writeFileSync(join(dir, 'server.ext'), 'basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n');
  openssl(dir, ['req', '-x509', ...key, '-days', '2', '-subj', '/CN=E2E Service CA', '-keyout', 'ca.key', '-out', 'ca.pem']);
  openssl(dir, ['req', ...key, '-subj', '/CN=127.0.0.1', '-keyout', 'server.key', '-out', 'server.csr']);
  openssl(dir, ['x509', '-req', '-days', '2', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-extfile', 'server.ext', '-out', 'server.pem']);

  const child = spawn(PYTHON, [script, '--cert', join(dir, 'server.pem'), '--key', join(dir, 'server.key')], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const port = await new Promise((resolvePort, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`${what} did not start: ${stderr.trim()}`)), 20_000);
    child.stdout.on('data', (d) => {
      text += d;
      const nl = text.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolvePort(Number(text.slice(0, nl).trim()));
      }
    });
    child.once('exit', (code) => reject(new Error(`${what} ended (status ${code}): ${stderr.trim()}`)));
  });
  const base = `https://127.0.0.1:${port}`;
  const ca = readFileSync(join(dir, 'ca.pem'));

  const control = (path, body = {}) =>
    new Promise((resolveReply, reject) => {
      const req = https.request(`${base}/_fake/${path}`, { method: 'POST', ca, headers: { 'Content-Type': 'application/json' } }, (res) => {
        let text = '';
        res.on('data', (d) => (text += d));
        res.on('end', () => resolveReply(JSON.parse(text || 'null')));
      });
      req.on('error', reject);
      req.end(JSON.stringify(body));
    });

  return {
    base,
    caFile: join(dir, 'ca.pem'),
    control,
    /** Queues answers for one method and path; the last one repeats. */
    route: (method, path, responses) => control('route', { method, path, responses }),
    requests: () => control('requests'),
    stop() {
      child.stdin.end();
      child.kill('SIGTERM');
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
