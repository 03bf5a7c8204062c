// Benchmark of the first load on a slow phone link, against the release server:
//   ZORV_SERVER_BIN=build/release/zorvane-server node e2e/bench-firstload.mjs
// A 390-px phone on 400 kbit/s each way with 150 ms of latency (Chromium's
// network throttling) opens a fresh installation: the time from the page's
// first byte to the set-up form drawn, and the bytes that came over the wire;
// then a reload: the same two figures; then, the administrator created, the
// time from the press of the button to the dashboard drawn, and from opening
// All Accounts by its address to its page drawn, with their bytes. Prints one line each.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { freePort, startServer } from './server.mjs';

const serverBin = process.env.ZORV_SERVER_BIN;
if (!serverBin) throw new Error('ZORV_SERVER_BIN is not set');
const dir = mkdtempSync(join(tmpdir(), 'zorv-bench-firstload-'));
const server = await startServer({ serverBin, dir, port: await freePort(), env: { APP_SECRET_KEY: 'bench-firstload-key-0123456789abcdef', LOG_LEVEL: 'warn' } });
const browser = await chromium.launch({ executablePath: process.env.ZORV_CHROMIUM ?? '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
try {
  const context = await browser.newContext({ locale: 'en-US', timezoneId: 'UTC', viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  const page = await context.newPage();
  page.setDefaultTimeout(120000);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 150, downloadThroughput: 400_000 / 8, uploadThroughput: 400_000 / 8 });
  let bytes = 0;
  cdp.on('Network.loadingFinished', (e) => (bytes += e.encodedDataLength));
  let firstByte = 0;
  page.on('response', (r) => {
    if (!firstByte && r.request().isNavigationRequest()) firstByte = Date.now();
  });
  for (const load of ['first load', 'reload']) {
    bytes = 0;
    firstByte = 0;
    if (load === 'first load') await page.goto(server.base + '/', { waitUntil: 'commit' });
    else await page.reload({ waitUntil: 'commit' });
    await page.getByRole('button', { name: /create/i }).or(page.locator('form input').first()).first().waitFor();
    const drawn = Date.now() - firstByte;
    await page.waitForLoadState('networkidle');
    console.log(`${load}: set-up form drawn ${drawn} ms after the first byte, ${(bytes / 1024).toFixed(1)} KB over the wire`);
  }
  // The first visit's guided tour would cover the page.
  await page.evaluate(() => localStorage.setItem('zorv.tourSeen', 'true'));
  const step = async (what, act, drawn) => {
    bytes = 0;
    const t0 = Date.now();
    await act();
    await drawn.waitFor();
    const took = Date.now() - t0;
    await page.waitForLoadState('networkidle');
    console.log(`${what}: drawn ${took} ms after the press, ${(bytes / 1024).toFixed(1)} KB over the wire`);
  };
  await page.getByLabel('Email').fill('bench@example.com');
  await page.getByLabel('Password', { exact: true }).fill('plum-orchard-42');
  await page.getByLabel('Confirm password').fill('plum-orchard-42');
  await step('dashboard after set-up', () => page.getByRole('button', { name: 'Create administrator account' }).click(), page.getByRole('heading', { level: 1, name: 'Transactions' }));
  await step('All Accounts by its address', () => page.goto(server.base + '/accounts/all', { waitUntil: 'commit' }), page.getByRole('heading', { name: 'All Accounts' }));
} finally {
  await browser.close();
  await server.stop().catch(() => {});
  rmSync(dir, { recursive: true, force: true });
}
