// Browser journeys: each journey gets its own zorvane-server on a free port
// with a fresh SQLite file, and its own browser context (no shared cookies);
// playwright-core drives Debian's Chromium. Exits non-zero when a journey fails.

import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { journeys } from './journeys.mjs';
import { layoutJourneys } from './layout.mjs';
import { budgetJourneys } from './budget.mjs';
import { registerJourneys } from './registers.mjs';
import { reconcileJourneys } from './reconcile.mjs';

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
  for (let i = 0; i < 300; i++) {
    if (child.exitCode !== null) throw new Error(`server exited with ${child.exitCode}`);
    try {
      const res = await fetch(base + '/healthz');
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('server did not become healthy');
}

/** A server on `port` over the database in `dir`; `env` adds to the defaults. */
async function startServer(dir, port, env, log) {
  const base = `http://127.0.0.1:${port}`;
  const child = spawn(serverBin, [], {
    env: {
      ...process.env,
      PORT: String(port),
      SQLITE_PATH: join(dir, 'zorv.db'),
      DATABASE_URL: '',
      BIND: '127.0.0.1',
      ...env,
    },
    cwd: dir,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.stdout.on('data', (d) => log.push(String(d)));
  child.stderr.on('data', (d) => log.push(String(d)));
  await waitHealthy(base, child);
  return {
    base,
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once('exit', resolve);
        child.kill('SIGTERM');
      }),
  };
}

// One key for every start of one journey's server: what it sealed stays readable after a restart.
async function runJourney(browser, name, journey) {
  const { env = {}, run } = typeof journey === 'function' ? { run: journey } : journey;
  const dir = mkdtempSync(join(tmpdir(), 'zorv-e2e-'));
  const port = await freePort();
  const key = randomBytes(24).toString('hex');
  const log = [];
  let server = await startServer(dir, port, { APP_SECRET_KEY: key, ...env }, log);
  const context = await browser.newContext({ locale: 'en-US', timezoneId: 'UTC' });
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  const t0 = Date.now();
  try {
    await run({
      page,
      context,
      base: server.base,
      // Starts the same installation again with other settings.
      restart: async (more) => {
        await server.stop();
        server = await startServer(dir, port, { APP_SECRET_KEY: key, ...more }, log);
      },
    });
    console.log(`ok   ${name} (${((Date.now() - t0) / 1000).toFixed(1)} s)`);
    return true;
  } catch (err) {
    console.log(`FAIL ${name}\n     ${err?.stack ?? err}\n     at ${page.url()}\n--- server output ---\n${log.join('').slice(-4000)}`);
    return false;
  } finally {
    await context.close();
    await server.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}

let browser;
let failed = 0;
let passed = 0;
try {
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
  const only = process.env.ZORV_JOURNEY;
  for (const [name, journey] of Object.entries({ ...journeys, ...layoutJourneys, ...budgetJourneys, ...registerJourneys, ...reconcileJourneys })) {
    if (only && !name.includes(only)) continue;
    if (await runJourney(browser, name, journey)) passed++;
    else failed++;
  }
} catch (err) {
  failed++;
  console.log(`FAIL set-up: ${err?.stack ?? err}`);
} finally {
  await browser?.close();
}
console.log(`browser journeys took ${((Date.now() - started) / 1000).toFixed(1)} s`);
console.log(`journeys: ${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
