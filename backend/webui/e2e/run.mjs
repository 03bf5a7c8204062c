// Browser journeys: each journey gets its own zorvane-server on a free port
// with a fresh SQLite file, and its own browser context (no shared cookies);
// playwright-core drives Debian's Chromium. Exits non-zero when a journey fails.
//
// The fresh file is a copy of one that a server started once on an empty file
// has migrated (what a journey's first start would do), so no journey replays
// the migrations; a journey that starts signed in gets a copy of one where the
// API then set up the administrator, and that sign-in's session cookie, so no
// journey pays for hashing the password again. A server that exits with an
// error when it is stopped (a leak the sanitizers found) fails its journey.
//
// Journeys run a few at once (ZORV_JOURNEY_JOBS, by default three quarters of
// the processors, at most 6: most of a journey's time is spent waiting on the
// browser and the server, so more at once than half the processors pays even
// beside CTest), up to three workers in one browser.

import { randomBytes } from 'node:crypto';
import { copyFileSync, existsSync, mkdtempSync, rmSync } from 'node:fs';
import { availableParallelism, tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { freePort, startServer as startServerIn } from './server.mjs';
import { admin, eventWait, homeNetworkHost, journeys } from './journeys.mjs';
import { layoutJourneys } from './layout.mjs';
import { budgetJourneys } from './budget.mjs';
import { registerJourneys } from './registers.mjs';
import { reconcileJourneys } from './reconcile.mjs';
import { importJourneys } from './imports.mjs';
import { pdfProfileJourneys } from './pdfProfiles.mjs';
import { pdfSetupJourneys } from './pdfSetup.mjs';
import { settingsJourneys } from './settings.mjs';
import { bookJourneys } from './books.mjs';
import { feedbackJourneys } from './feedback.mjs';
import { bankJourneys } from './bank.mjs';
import { receiptJourneys } from './receipts.mjs';
import { reminderJourneys } from './reminders.mjs';
import { desktopShellJourneys } from './desktopShell.mjs';
import { securityJourneys } from './security.mjs';
import { desktopJourneys } from './desktop.mjs';
import { proxyJourneys } from './proxy.mjs';
import { phoneJourneys } from './phone.mjs';
import { singleSignOnJourneys } from './singleSignOn.mjs';
import { accessJourneys } from './access.mjs';
import { retriedJourneys } from './retried.mjs';

const started = Date.now();
const serverBin = process.env.ZORV_SERVER_BIN;
if (!serverBin) throw new Error('ZORV_SERVER_BIN is not set');

// The key of every server of the run, so that what the templates' servers
// sealed stays readable in every journey, and after a journey's restart.
const key = randomBytes(24).toString('hex');

/** A journey's server on `port` over the database in `dir`; `env` adds to the defaults. */
function startServer(dir, port, env, log) {
  return startServerIn({
    serverBin,
    dir,
    port,
    log,
    env: {
      APP_SECRET_KEY: key,
      // The templates' session is made when the run starts and used by every
      // journey after it: on a slow machine the last journeys start long
      // after the default ten idle minutes.
      SESSION_IDLE: '24h',
      SESSION_LIFETIME: '24h',
      ...env,
    },
  });
}

const withOutput = (err, log) => new Error(`${err?.message ?? err}\n--- server output ---\n${log.join('').slice(-4000)}`);

// The databases journeys start from, in one directory: fresh.db, migrated by
// a server's first start on an empty file, and signed-in.db, where the API then
// set up `admin`; and the cookies of that set-up's session.
async function templates() {
  const dir = mkdtempSync(join(tmpdir(), 'zorv-e2e-template-'));
  const log = [];
  let server;
  try {
    const port = await freePort();
    server = await startServer(dir, port, {}, log);
    await server.stop();
    copyFileSync(join(dir, 'zorv.db'), join(dir, 'fresh.db'));
    server = await startServer(dir, port, {}, log);
    const res = await fetch(server.base + '/api/auth/setup', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(admin),
    });
    if (!res.ok) throw new Error(`set-up: ${res.status} ${await res.text()}`);
    const cookies = res.headers.getSetCookie().map(parseCookie);
    if (!cookies.some((c) => c.value)) throw new Error('set-up gave no session cookie');
    await server.stop();
    copyFileSync(join(dir, 'zorv.db'), join(dir, 'signed-in.db'));
    return { dir, cookies };
  } catch (err) {
    await server?.stop().catch(() => {});
    rmSync(dir, { recursive: true, force: true });
    throw withOutput(err, log);
  }
}

// A Set-Cookie header as a cookie for a browser context (its address added later).
function parseCookie(header) {
  const [pair, ...attributes] = header.split(';').map((p) => p.trim());
  const eq = pair.indexOf('=');
  const has = (name) => attributes.some((a) => a.toLowerCase() === name);
  const sameSite = attributes.find((a) => /^samesite=/i.test(a))?.slice(9).toLowerCase();
  return {
    name: pair.slice(0, eq),
    value: pair.slice(eq + 1),
    httpOnly: has('httponly'),
    secure: has('secure'),
    ...(sameSite ? { sameSite: sameSite === 'none' ? 'None' : sameSite === 'strict' ? 'Strict' : 'Lax' } : {}),
  };
}

/**
 * Runs a journey; answers once its browser context is closed, with `passed`:
 * a promise of whether it passed, settled when its server has stopped (the
 * next journey need not wait for that) and stopped cleanly.
 */
async function runJourney(browser, template, name, journey) {
  const { env = {}, run, signedIn = false, tourUnseen = false, skip } = typeof journey === 'function' ? { run: journey } : journey;
  // A journey that waits for something not built yet says so and counts as neither.
  if (skip) {
    console.log(`skip ${name}: ${skip}`);
    return { passed: Promise.resolve(null) };
  }
  const dir = mkdtempSync(join(tmpdir(), 'zorv-e2e-'));
  copyFileSync(join(template.dir, signedIn ? 'signed-in.db' : 'fresh.db'), join(dir, 'zorv.db'));
  const port = await freePort();
  const log = [];
  // The server and the browser context start side by side.
  // The guided tour starts by itself in a browser that has not seen it; it
  // would cover the page of every journey but those about the tour.
  const seen = { localStorage: [{ name: 'zorv.tourSeen', value: 'true' }] };
  const storageState = tourUnseen
    ? undefined
    : { cookies: [], origins: ['127.0.0.1', homeNetworkHost].map((host) => ({ origin: `http://${host}:${port}`, ...seen })) };
  const opening = browser.newContext({ locale: 'en-US', timezoneId: 'UTC', storageState });
  const starting = startServer(dir, port, env, log);
  let server;
  let context;
  try {
    [server, context] = await Promise.all([starting, opening]);
    if (signedIn) await context.addCookies(template.cookies.map((c) => ({ ...c, url: server.base })));
  } catch (err) {
    await (await opening.catch(() => null))?.close();
    await (await starting.catch(() => null))?.stop().catch(() => {});
    rmSync(dir, { recursive: true, force: true });
    console.log(`FAIL ${name}\n     ${err?.stack ?? err}\n--- server output ---\n${log.join('').slice(-4000)}`);
    return { passed: Promise.resolve(false) };
  }
  // Every page of the journey waits as long for what it expects.
  context.setDefaultTimeout(eventWait);
  const page = await context.newPage();
  const t0 = Date.now();
  let ok = false;
  try {
    await run({
      page,
      context,
      base: server.base,
      // The installation's folder: its database and, in desktop mode, its settings file.
      dir,
      // What the journey's servers have written to their output so far.
      serverOutput: () => log.join(''),
      // Starts the same installation again with other settings.
      restart: async (more) => {
        await server.stop();
        server = await startServer(dir, port, more, log);
      },
    });
    console.log(`ok   ${name} (${((Date.now() - t0) / 1000).toFixed(1)} s)`);
    ok = true;
  } catch (err) {
    console.log(`FAIL ${name}\n     ${err?.stack ?? err}\n     at ${page.url()}\n--- server output ---\n${log.join('').slice(-4000)}`);
  }
  await context.close();
  const passed = server
    .stop()
    .then(
      () => ok,
      (err) => (console.log(`FAIL ${name}\n     ${err.message}\n--- server output ---\n${log.join('').slice(-4000)}`), false),
    )
    .finally(() => rmSync(dir, { recursive: true, force: true }));
  return { passed };
}

// Debian's headless shell of Chromium: the same engine without the full
// browser's window machinery, which the journeys never look at and which
// costs every page load and every browser process far more work. Without
// it (scripts/bootstrap installs it), the full browser in headless mode.
// Compositing and the network service run in the browser process: without a
// GPU, and with only loopback traffic, processes of their own only add the
// traffic between the processes (a few per cent of the journeys' CPU each).
const headlessShell = '/usr/bin/chromium-headless-shell';
const executablePath = process.env.ZORV_CHROMIUM ?? (existsSync(headlessShell) ? headlessShell : '/usr/bin/chromium');

const launch = () =>
  chromium.launch({
    executablePath,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--in-process-gpu',
      '--enable-features=NetworkServiceInProcess2',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--lang=en-US',
      // A name for the loopback address that is not a loopback name: a page
      // opened through it is what a device on the home network sees, an
      // insecure origin whose Secure cookies the browser refuses.
      `--host-resolver-rules=MAP ${homeNetworkHost} 127.0.0.1`,
    ],
  });

const browsers = [];
let template;
let failed = 0;
let passed = 0;
const results = [];
try {
  const only = process.env.ZORV_JOURNEY;
  const all = { ...journeys, ...layoutJourneys, ...budgetJourneys, ...registerJourneys, ...reconcileJourneys, ...importJourneys, ...pdfProfileJourneys, ...pdfSetupJourneys, ...settingsJourneys, ...bookJourneys, ...feedbackJourneys, ...bankJourneys, ...receiptJourneys, ...reminderJourneys, ...desktopShellJourneys, ...securityJourneys, ...desktopJourneys, ...proxyJourneys, ...phoneJourneys, ...singleSignOnJourneys, ...accessJourneys, ...retriedJourneys };
  // The longest journeys first, so that none of them starts last and runs on alone.
  const queue = Object.entries(all)
    .filter(([name]) => !only || name.includes(only))
    .sort(([, a], [, b]) => Number(Boolean(b.slow)) - Number(Boolean(a.slow)));
  const jobs = Math.min(
    queue.length,
    Number(process.env.ZORV_JOURNEY_JOBS) || Math.max(1, Math.min(6, Math.floor((availableParallelism() * 3) / 4))),
  );
  // Three workers share a browser: its own process carries their traffic
  // without holding them up, and each browser more costs its own processes'
  // work. The browsers start while the templates' server prepares them.
  const launching = Array.from({ length: Math.ceil(jobs / 3) }, () => launch().then((b) => (browsers.push(b), b)));
  const ready = await Promise.allSettled([templates(), ...launching]);
  template = ready[0].value;
  for (const r of ready) if (r.status === 'rejected') throw r.reason;
  const worker = async (browser) => {
    for (let next; (next = queue.shift()); ) {
      results.push((await runJourney(browser, template, ...next)).passed);
    }
  };
  await Promise.all(Array.from({ length: jobs }, (_, i) => worker(browsers[i % browsers.length])));
} catch (err) {
  failed++;
  console.log(`FAIL set-up: ${err?.stack ?? err}`);
} finally {
  const [, outcomes] = await Promise.all([Promise.all(browsers.map((b) => b.close())), Promise.all(results)]);
  for (const ok of outcomes) {
    if (ok) passed++;
    else if (ok !== null) failed++;
  }
  if (template) rmSync(template.dir, { recursive: true, force: true });
}
console.log(`browser journeys took ${((Date.now() - started) / 1000).toFixed(1)} s`);
console.log(`journeys: ${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
