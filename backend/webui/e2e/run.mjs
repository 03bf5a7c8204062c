// Browser journeys: each journey gets its own zorvane-server on a free port
// with a fresh SQLite file, and its own browser context (no shared cookies);
// playwright-core drives Debian's Chromium. Exits non-zero when a journey fails.
//
// The fresh file is a copy of one that a server started once on an empty file
// has migrated (what a journey's first start would do), so no journey replays
// the migrations. Journeys run a few at once (ZORV_JOURNEY_JOBS, by default
// three quarters of the processors, at most 6: most of a journey's time is
// spent waiting on the browser and the server, so more at once than half the
// processors pays even beside CTest), each worker in a browser of its own.

import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { copyFileSync, existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { availableParallelism, tmpdir } from 'node:os';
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

// The migrated database every journey starts from: a server's first start on an empty file.
async function migratedTemplate() {
  const dir = mkdtempSync(join(tmpdir(), 'zorv-e2e-template-'));
  const log = [];
  try {
    const server = await startServer(dir, await freePort(), { APP_SECRET_KEY: randomBytes(24).toString('hex') }, log);
    await server.stop();
  } catch (err) {
    rmSync(dir, { recursive: true, force: true });
    throw new Error(`${err?.message ?? err}\n--- server output ---\n${log.join('').slice(-4000)}`);
  }
  return dir;
}

// Servers of finished journeys still shutting down; the run waits for them at its end.
const stopping = [];

// One key for every start of one journey's server: what it sealed stays readable after a restart.
async function runJourney(browser, template, name, journey) {
  const { env = {}, run } = typeof journey === 'function' ? { run: journey } : journey;
  const dir = mkdtempSync(join(tmpdir(), 'zorv-e2e-'));
  copyFileSync(join(template, 'zorv.db'), join(dir, 'zorv.db'));
  const port = await freePort();
  const key = randomBytes(24).toString('hex');
  const log = [];
  // The server and the browser context start side by side.
  const opening = browser.newContext({ locale: 'en-US', timezoneId: 'UTC' });
  let server;
  let context;
  try {
    [server, context] = await Promise.all([startServer(dir, port, { APP_SECRET_KEY: key, ...env }, log), opening]);
  } catch (err) {
    await (await opening.catch(() => null))?.close();
    rmSync(dir, { recursive: true, force: true });
    console.log(`FAIL ${name}\n     ${err?.stack ?? err}\n--- server output ---\n${log.join('').slice(-4000)}`);
    return false;
  }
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
    // The next journey need not wait while this server shuts down.
    stopping.push(server.stop().then(() => rmSync(dir, { recursive: true, force: true })));
  }
}

// Debian's headless shell of Chromium: the same engine without the full
// browser's window machinery, which the journeys never look at and which
// costs every page load and every browser process far more work. Without
// it (scripts/bootstrap installs it), the full browser in headless mode.
const headlessShell = '/usr/bin/chromium-headless-shell';
const executablePath = process.env.ZORV_CHROMIUM ?? (existsSync(headlessShell) ? headlessShell : '/usr/bin/chromium');

const launch = () =>
  chromium.launch({
    executablePath,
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

const browsers = [];
let template;
let failed = 0;
let passed = 0;
try {
  const only = process.env.ZORV_JOURNEY;
  const all = { ...journeys, ...layoutJourneys, ...budgetJourneys, ...registerJourneys, ...reconcileJourneys };
  // The longest journeys first, so that none of them starts last and runs on alone.
  const queue = Object.entries(all)
    .filter(([name]) => !only || name.includes(only))
    .sort(([, a], [, b]) => Number(Boolean(b.slow)) - Number(Boolean(a.slow)));
  const jobs = Math.min(
    queue.length,
    Number(process.env.ZORV_JOURNEY_JOBS) || Math.max(1, Math.min(6, Math.floor((availableParallelism() * 3) / 4))),
  );
  // A browser for each worker: one browser's own process would carry every
  // worker's traffic and hold them up. The browsers start while the
  // template's server migrates its file.
  const launching = Array.from({ length: jobs }, () => launch().then((b) => (browsers.push(b), b)));
  const ready = await Promise.allSettled([migratedTemplate(), ...launching]);
  template = ready[0].value;
  for (const r of ready) if (r.status === 'rejected') throw r.reason;
  const worker = async (browser) => {
    for (let next; (next = queue.shift()); ) {
      if (await runJourney(browser, template, ...next)) passed++;
      else failed++;
    }
  };
  await Promise.all(browsers.map(worker));
} catch (err) {
  failed++;
  console.log(`FAIL set-up: ${err?.stack ?? err}`);
} finally {
  await Promise.all([...browsers.map((b) => b.close()), ...stopping]);
  if (template) rmSync(template, { recursive: true, force: true });
}
console.log(`browser journeys took ${((Date.now() - started) / 1000).toFixed(1)} s`);
console.log(`journeys: ${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
