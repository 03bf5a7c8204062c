// Benchmark of an account register on a slow phone link, against the release server:
//   ZORV_SERVER_BIN=build/release/zorvane-server node e2e/bench-phone-register.mjs
// Seeds two accounts of 2,000 and 10,400 transactions (by a CSV import), then
// a 390x844 touch phone on 400 kbit/s each way with 150 ms of latency
// (Chromium's network throttling), signed in with the application already
// loaded, taps each account in the sidebar: the time from the tap to the
// register's newest row drawn, and the bytes over the wire until then; then
// the same register opened by its address in a fresh tab (the application's
// files come from the browser's cache, the rest over the link). Prints one
// line per figure.
import { chromium } from 'playwright-core';
import { startBench } from './benchServer.mjs';
import { importRows } from './seed.mjs';

const { base, call, signedInPage, close } = await startBench('phone-register');
try {
  const seeder = await signedInPage();
  const accounts = [];
  for (const [name, count] of [
    ['Two thousand', 2000],
    ['Ten years', 10400],
  ]) {
    const account = await call('POST', '/api/accounts', { name, type: 'checking' });
    await importRows(
      seeder,
      account.id,
      Array.from({ length: count }, (_, n) => ({
        date: new Date(Date.UTC(2016, 0, 1) + Math.floor((n * 3650) / count) * 86400000).toISOString().slice(0, 10),
        payee: `${['Corner Grocery', 'City Power and Light', 'Paycheck', 'Coffee House on Main'][n % 4]} ${n}`,
        amountCents: n % 4 === 2 ? 250000 : -(100 + ((n * 37) % 9000)),
      })),
    );
    console.error(`seeded ${count} rows`);
    accounts.push({ ...account, count, newest: `${['Corner Grocery', 'City Power and Light', 'Paycheck', 'Coffee House on Main'][(count - 1) % 4]} ${count - 1}` });
  }
  const cookies = await seeder.context().cookies();
  const browser = await chromium.launch({ executablePath: process.env.ZORV_CHROMIUM ?? '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--lang=en-US'] });
  try {
    const context = await browser.newContext({ locale: 'en-US', timezoneId: 'UTC', viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    await context.addCookies(cookies);
    await context.addInitScript(() => localStorage.setItem('zorv.tourSeen', 'true'));
    const page = await context.newPage();
    page.setDefaultTimeout(300000);
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    let bytes = 0;
    cdp.on('Network.loadingFinished', (e) => (bytes += e.encodedDataLength));
    await page.goto(base + '/');
    await page.getByRole('heading', { level: 1, name: 'Transactions' }).waitFor();
    console.error('phone signed in');
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 150, downloadThroughput: 400_000 / 8, uploadThroughput: 400_000 / 8 });
    const newestRow = (a) => page.locator('table.reg-table tbody tr[id^="txn-"]').filter({ hasText: a.newest }).first();
    for (const a of accounts) {
      // The sidebar is a drawer on a phone: open it, then tap the account.
      await page.goto(base + '/', { waitUntil: 'commit' });
      await page.getByRole('heading', { level: 1, name: 'Transactions' }).waitFor();
      await page.waitForLoadState('networkidle');
      if (!(await page.locator(`[data-account-id="${a.id}"]`).first().isVisible())) await page.getByRole('button', { name: 'Expand sidebar' }).tap();
      console.error('tapping');
      bytes = 0;
      const t0 = Date.now();
      await page.locator(`[data-account-id="${a.id}"]`).first().tap();
      await newestRow(a).waitFor();
      console.log(`${a.count} rows, tapped in the sidebar: newest row drawn ${Date.now() - t0} ms after the tap, ${(bytes / 1024).toFixed(1)} KB over the wire`);
      await page.waitForLoadState('networkidle');
    }
    for (const a of accounts) {
      const tab = await context.newPage();
      tab.setDefaultTimeout(300000);
      const tabCdp = await context.newCDPSession(tab);
      await tabCdp.send('Network.enable');
      await tabCdp.send('Network.emulateNetworkConditions', { offline: false, latency: 150, downloadThroughput: 400_000 / 8, uploadThroughput: 400_000 / 8 });
      let tabBytes = 0;
      tabCdp.on('Network.loadingFinished', (e) => (tabBytes += e.encodedDataLength));
      const t0 = Date.now();
      await tab.goto(`${base}/accounts/${a.id}`, { waitUntil: 'commit' });
      await tab.locator('table.reg-table tbody tr[id^="txn-"]').filter({ hasText: a.newest }).first().waitFor();
      console.log(`${a.count} rows, opened by its address in a new tab: newest row drawn ${Date.now() - t0} ms after the start, ${(tabBytes / 1024).toFixed(1)} KB over the wire`);
      await tab.close();
    }
  } finally {
    await browser.close();
  }
} finally {
  await close();
}
