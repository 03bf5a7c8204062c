// The README's reverse proxy, as a household copies it: its nginx site and its
// settings, read from the README itself so that the two cannot drift apart.
// Only the ports and the certificate's paths are changed. Through it go the
// requests a default proxy refuses: a phone's receipt photo, a PDF statement
// and the restore of a book of thousands of transactions; and an invitation
// link keeps the site's port.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { eventWait, signedIn, signedInJourneys, slow } from './journeys.mjs';
import { pdfOfPages } from './imports.mjs';
import { testBankLines } from './pdfSetup.mjs';
import { drawnPicture } from './receipts.mjs';
import { api, importRows } from './seed.mjs';
import { freePort } from './server.mjs';

const readme = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '../../../README.md'), 'utf8');

/** The fenced block of `language` in the README's section `title`. */
function readmeBlock(title, language) {
  const section = readme.split(/^## /m).find((s) => s.startsWith(title + '\n'));
  assert.ok(section, `the README has a section "${title}"`);
  const block = section.match(new RegExp('^( *)```' + language + '\\n([\\s\\S]*?)^\\1```', 'm'));
  assert.ok(block, `the section "${title}" has a ${language} block`);
  return block[2].replace(new RegExp('^' + block[1], 'gm'), '');
}

/** The settings the README's proxy section puts in .env. */
export function proxySettings() {
  return Object.fromEntries(
    readmeBlock('Behind a reverse proxy', 'sh')
      .split('\n')
      .filter((l) => /^[A-Z_]+=/.test(l))
      .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]),
  );
}

/** The README's nginx site with the test's ports and certificate: every other line as written. */
export function proxySite({ httpsPort, httpPort, upstreamPort, certificate, key }) {
  const site = readmeBlock('Behind a reverse proxy', 'nginx');
  const substituted = site
    .replace(/^(\s*listen\s+(?:\[::\]:)?)443\b/gm, `$1${httpsPort}`)
    .replace(/^(\s*listen\s+(?:\[::\]:)?)80\b/gm, `$1${httpPort}`)
    .replace(/^(\s*ssl_certificate\s+)\S+;/m, `$1${certificate};`)
    .replace(/^(\s*ssl_certificate_key\s+)\S+;/m, `$1${key};`)
    .replace(/^(\s*proxy_pass\s+http:\/\/127\.0\.0\.1:)8080;/gm, `$1${upstreamPort};`);
  // Exactly the lines named above differ from the README's: the six others and every proxy_pass.
  const passes = site.split('\n').filter((line) => /^\s*proxy_pass\s/.test(line)).length;
  const changed = site.split('\n').filter((line, i) => line !== substituted.split('\n')[i]);
  assert.equal(changed.length, 6 + passes, `lines changed in the README's site:\n${changed.join('\n')}`);
  return substituted;
}

/** nginx with `site` as its only site, under `dir`; answers a handle to stop it. */
async function startNginx(dir, site, httpsPort) {
  const nginx = ['/usr/sbin/nginx', '/usr/bin/nginx'].find(existsSync);
  assert.ok(nginx, 'nginx is installed (scripts/bootstrap)');
  // Started as root, nginx's workers run as an unprivileged user: they write bodies to these folders.
  chmodSync(dir, 0o755);
  for (const d of ['body', 'proxy', 'fastcgi', 'uwsgi', 'scgi', 'logs']) mkdirSync(join(dir, d), { recursive: true, mode: 0o777 });
  for (const d of ['body', 'proxy']) chmodSync(join(dir, d), 0o777);
  writeFileSync(join(dir, 'site.conf'), site);
  // What Debian's nginx.conf around a site holds, with the paths of a process of our own.
  writeFileSync(
    join(dir, 'nginx.conf'),
    `daemon off;
worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/logs/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  include ${dir}/site.conf;
}
`,
  );
  const child = spawn(nginx, ['-p', dir, '-c', join(dir, 'nginx.conf'), '-e', join(dir, 'logs/error.log')], { stdio: 'ignore' });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  // Ready once it answers on its port.
  const until = Date.now() + eventWait;
  for (;;) {
    const ready = await Promise.race([
      new Promise((resolve) => {
        const req = https.request({ host: '127.0.0.1', port: httpsPort, path: '/healthz', rejectUnauthorized: false }, (res) => {
          res.resume();
          resolve(true);
        });
        req.on('error', () => resolve(false));
        req.end();
      }),
      exited.then((code) => {
        throw new Error(`nginx ended (${code}): ${readFileSync(join(dir, 'logs/error.log'), 'utf8')}`);
      }),
    ]);
    if (ready) break;
    if (Date.now() > until) throw new Error('nginx did not answer');
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    stop: async () => {
      child.kill('SIGTERM');
      await exited;
    },
  };
}

/** A request through the proxy as the signed-in browser sends it: the answer's status and parsed body. */
function through(origin, ca, cookie) {
  return (method, path, body) =>
    new Promise((resolve, reject) => {
      const data = body === undefined ? undefined : Buffer.from(JSON.stringify(body));
      const headers = { Cookie: cookie, Origin: origin, 'Sec-Fetch-Site': 'same-origin' };
      if (data) Object.assign(headers, { 'Content-Type': 'application/json', 'Content-Length': data.length });
      const u = new URL(path, origin);
      const req = https.request({ host: u.hostname, port: u.port, path: u.pathname, method, headers, ca }, (res) => {
        const chunks = [];
        res.on('data', (d) => chunks.push(d));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString();
          let json;
          try {
            json = text ? JSON.parse(text) : undefined;
          } catch {
            json = undefined;
          }
          resolve({ status: res.statusCode, headers: res.headers, json, text, sent: data?.length ?? 0 });
        });
        res.on('error', reject);
      });
      req.on('error', reject);
      req.end(data);
    });
}

const ok = (r, what) => assert.ok(r.status >= 200 && r.status < 300, `${what}: ${r.status} ${r.text.slice(0, 300)}`);

const MB = 1024 * 1024;

const journeys = {
  'behind the README nginx site: a receipt photo, a PDF statement and a book restore go through; links keep the port': slow(
    async ({ page, base }) => {
      const dir = mkdtempSync(join(tmpdir(), 'zorv-proxy-'));
      let nginx;
      try {
        const certificate = join(dir, 'cert.pem');
        const key = join(dir, 'key.pem');
        execFileSync('openssl', [
          'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '2',
          '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', certificate,
        ], { stdio: 'ignore' });
        const [httpsPort, httpPort] = [await freePort(), await freePort()];
        const upstreamPort = new URL(base).port;
        nginx = await startNginx(dir, proxySite({ httpsPort, httpPort, upstreamPort, certificate, key }), httpsPort);
        const origin = `https://127.0.0.1:${httpsPort}`;

        // A book of 4,000 transactions, seeded straight at the server.
        await signedIn(page, base);
        const account = await api(page, 'POST', '/api/accounts', { name: 'Everyday', type: 'checking' });
        const rows = Array.from({ length: 4000 }, (_, i) => ({
          date: `2026-${String(1 + (i % 12)).padStart(2, '0')}-${String(1 + (i % 28)).padStart(2, '0')}`,
          payee: `Corner grocer number ${i}`,
          amountCents: -(100 + i),
        }));
        await importRows(page, account.id, rows);
        const cookie = (await page.context().cookies(base)).map((c) => `${c.name}=${c.value}`).join('; ');
        const call = through(origin, readFileSync(certificate), cookie);

        // A phone's photo of a receipt, as it comes off the camera.
        const photo = await drawnPicture(page, { width: 1080, height: 1080, noisy: 1, type: 'image/png' });
        assert.ok(photo.length > 3.3 * MB, `the photo has ${photo.length} bytes`);
        const [txn] = (await call('GET', `/api/accounts/${account.id}/transactions`)).json;
        const receipt = await call('POST', `/api/transactions/${txn.id}/receipt/images`, { images: [{ data: photo.toString('base64') }] });
        ok(receipt, 'receipt photo through the proxy');

        // A PDF statement of 1.35 MB (a scan's worth of bytes beside its text).
        const pdf = pdfOfPages([testBankLines], { padding: 1.35 * MB });
        const text = await call('POST', '/api/imports/pdf/extract-text', { pdfContent: pdf.toString('base64') });
        ok(text, 'PDF statement through the proxy');
        assert.match(text.json.text, /Test Bank/);

        // An invitation mailed from behind the proxy leads back to it, port and all.
        const invitation = await call('POST', '/api/users/invitations', { email: 'bo@example.com' });
        ok(invitation, 'invitation through the proxy');
        assert.ok(invitation.json.invitationUrl.startsWith(origin + '/'), invitation.json.invitationUrl);

        // The book's export and its restore as a new book.
        const exported = await call('GET', '/api/settings/export');
        ok(exported, 'export through the proxy');
        const restored = await call('POST', '/api/books/import', { data: exported.json });
        assert.ok(restored.sent > 1.2 * MB, `past a default proxy limit, the restore sent ${restored.sent} bytes`);
        ok(restored, 'book restore through the proxy');
        // The new book is made in the background; it holds every transaction once it is done.
        const until = Date.now() + eventWait;
        let job;
        do {
          if (job) await new Promise((r) => setTimeout(r, 100));
          job = await call('GET', `/api/jobs/${restored.json.jobId}`);
          ok(job, 'the restore job');
        } while (job.json.status === 'running' && Date.now() < until);
        assert.equal(job.json.status, 'completed', JSON.stringify(job.json));
        const books = (await call('GET', '/api/books')).json;
        assert.equal(books.length, 2, JSON.stringify(books));

        // The README's settings hold: HSTS over the proxy.
        const health = await call('GET', '/healthz');
        ok(health, 'health through the proxy');
        assert.match(health.headers['strict-transport-security'] ?? '', /max-age=/);
      } finally {
        await nginx?.stop();
        rmSync(dir, { recursive: true, force: true });
      }
    },
  ),
};

export const proxyJourneys = signedInJourneys(journeys, () => proxySettings());
