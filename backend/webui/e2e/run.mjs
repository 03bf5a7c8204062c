// Browser journeys: starts a real zorvane-server on a free port with a fresh
// SQLite file, drives Debian's Chromium through playwright-core, and checks
// what a user's browser sees. Exits non-zero on the first failed journey.

import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { journeys } from './journeys.mjs';

const started = Date.now();
const serverBin = process.env.ZORV_SERVER_BIN;
if (!serverBin) throw new Error('ZORV_SERVER_BIN is not set');

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitHealthy(base, child) {
  for (let i = 0; i < 200; i++) {
    if (child.exitCode !== null) throw new Error(`server exited with ${child.exitCode}`);
    try {
      const res = await fetch(base + '/healthz');
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('server did not become healthy');
}

const dir = mkdtempSync(join(tmpdir(), 'zorv-e2e-'));
const port = await freePort();
const base = `http://127.0.0.1:${port}`;
const env = { ...process.env, PORT: String(port), SQLITE_PATH: join(dir, 'zorv.db'), DATABASE_URL: '', BIND: '127.0.0.1' };
const child = spawn(serverBin, [], { env, cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
let serverLog = '';
child.stdout.on('data', (d) => (serverLog += d));
child.stderr.on('data', (d) => (serverLog += d));

let browser;
let failed = 0;
try {
  await waitHealthy(base, child);
  browser = await chromium.launch({
    executablePath: process.env.ZORV_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--lang=en-US',
    ],
  });
  const context = await browser.newContext({ locale: 'en-US', timezoneId: 'UTC' });
  for (const [name, journey] of Object.entries(journeys)) {
    const page = await context.newPage();
    try {
      await journey({ page, base });
      console.log(`ok   ${name}`);
    } catch (err) {
      failed++;
      console.log(`FAIL ${name}\n     ${err?.stack ?? err}`);
    } finally {
      await page.close();
    }
  }
} catch (err) {
  failed++;
  console.log(`FAIL set-up: ${err?.stack ?? err}\n--- server output ---\n${serverLog}`);
} finally {
  await browser?.close();
  child.kill('SIGTERM');
  rmSync(dir, { recursive: true, force: true });
}
console.log(`browser journeys: ${failed ? failed + ' failed' : 'all passed'} in ${((Date.now() - started) / 1000).toFixed(1)} s`);
process.exit(failed ? 1 : 0);
