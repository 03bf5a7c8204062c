// Benchmark of the encrypted book export on a large book, against the release server:
//   ZORV_SERVER_BIN=build/release/zorvane-server node e2e/bench-export.mjs
// Seeds one account with ZORV_BENCH_ROWS transactions (30,000 by default) in
// imports of 10,000 rows, then, side by side in one browser: the bare fetch
// and parse of GET /api/settings/export; the time from "Download export" with
// a password to the encrypted file saved, and its ratio to the bare fetch.
// Prints one line per figure.
import { importRows } from './seed.mjs';
import { median, ms, startBench } from './benchServer.mjs';

const rows = Number(process.env.ZORV_BENCH_ROWS ?? 30000);
const runs = 3;
const chunk = 10000;

const { call, signedInPage, close } = await startBench('export');
try {
  const account = await call('POST', '/api/accounts', { name: 'Busy', type: 'checking' });
  const page = await signedInPage();
  const t0 = Date.now();
  for (let i = 0; i < rows; i += chunk) {
    const part = Array.from({ length: Math.min(chunk, rows - i) }, (_, k) => {
      const n = i + k;
      const date = new Date(Date.UTC(2000, 0, 1) + Math.floor(n / 4) * 86400000).toISOString().slice(0, 10);
      return { date, payee: `Payee ${n % 997} ${n}`, amountCents: n % 5 ? -(100 + (n % 9000)) : 250000 };
    });
    await importRows(page, account.id, part);
  }
  console.log(`seeded ${rows} transactions in ${((Date.now() - t0) / 1000).toFixed(1)} s`);

  const bare = () =>
    page.evaluate(async () => {
      const t = performance.now();
      const doc = await (await fetch('/api/settings/export', { credentials: 'include' })).json();
      return { ms: performance.now() - t, bytes: JSON.stringify(doc).length, transactions: doc.transactions?.length ?? 0 };
    });

  // From the click on "Download export" to the encrypted file saved.
  async function encryptedExport() {
    await page.goto(page.url());
    await page.getByRole('button', { name: 'Book actions' }).click();
    await page.getByRole('menuitem', { name: 'Export book…' }).click();
    const d = page.getByRole('dialog');
    await d.getByLabel('Encrypt this export with a password').check();
    await d.getByLabel('Password', { exact: true }).fill('bench password');
    await d.getByLabel('Confirm password').fill('bench password');
    const t = Date.now();
    const [download] = await Promise.all([page.waitForEvent('download'), d.getByRole('button', { name: 'Download export' }).click()]);
    await download.path();
    const took = Date.now() - t;
    if (!download.suggestedFilename().endsWith('.encrypted.json')) throw new Error(`saved as ${download.suggestedFilename()}`);
    await download.delete();
    return took;
  }

  const fetches = [];
  const exports = [];
  for (let i = 0; i < runs; i++) {
    exports.push(await encryptedExport());
    fetches.push((await bare()).ms);
  }
  const { bytes, transactions } = await bare();
  if (transactions < rows) throw new Error(`the export holds ${transactions} transactions`);
  const f = median(fetches);
  const e = median(exports);
  console.log(`export: bare GET /settings/export and parse, ${transactions} transactions (${(bytes / 1e6).toFixed(1)} MB): ${ms(f)}`);
  console.log(`export: encrypted export from "Download export" to the saved file: ${ms(e)}; ratio to the bare GET: ${(e / f).toFixed(2)} (target <= 2)`);
} finally {
  await close();
}
