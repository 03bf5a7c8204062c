// Benchmark of the import wizard on a large spreadsheet, against the release server:
//   ZORV_SERVER_BIN=build/release/zorvane-server node e2e/bench-import.mjs
// A CSV of ZORV_BENCH_ROWS rows (10,000 by default) in a saved format, side
// by side in one browser: the bare upload request (fetch and parse of its
// answer); the time from the file input's change on /accounts/{id}/import to
// the card's first rows drawn, and its ratio to the bare upload; the longest
// frame while scrolling the card to the bottom one screen at a time. Every
// run's staged batch is cancelled before the next. Prints one line per figure.
import { median, ms, scrollFrames, startBench } from './benchServer.mjs';

const rows = Number(process.env.ZORV_BENCH_ROWS ?? 10000);
const runs = 3;

const { base, call, signedInPage, close } = await startBench('import');
try {
  const account = await call('POST', '/api/accounts', { name: 'Busy', type: 'checking' });
  const columnMapping = { date: 'Date', payee: 'Description', amount: 'Amount' };
  const format = await call('POST', '/api/csv-import-profiles', { name: 'Bench export', columnMapping, dateFormat: '2006-01-02', amountSignConvention: 'standard' });
  const lines = ['Date,Description,Amount'];
  for (let n = 0; n < rows; n++) {
    const d = new Date(Date.UTC(2010, 0, 1) + Math.floor(n / 4) * 86400000).toISOString().slice(0, 10);
    lines.push(`${d},Payee ${n % 997},${n % 5 ? '-' : ''}${((100 + (n % 9000)) / 100).toFixed(2)}`);
  }
  const csv = lines.join('\n') + '\n';
  const page = await signedInPage();

  // The upload the wizard makes, alone, in the page.
  const bare = () =>
    page.evaluate(
      async ({ csv, accountId, profileId, columnMapping }) => {
        const body = { filename: 'bench.csv', defaultAccountId: accountId, content: csv, columnMapping, dateFormat: '2006-01-02', amountSignConvention: 'standard', profileId };
        const t = performance.now();
        const res = await fetch('/api/accounts/import/csv', { method: 'POST', credentials: 'include', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
        const sections = await res.json();
        const took = performance.now() - t;
        if (!res.ok) throw new Error(JSON.stringify(sections));
        return took;
      },
      { csv, accountId: account.id, profileId: format.id, columnMapping },
    );

  // Chooses the file on a freshly loaded wizard and times it to the card's first rows drawn.
  async function reviewDrawn() {
    await page.goto(`${base}/accounts/${account.id}/import`);
    // The wizard's file input (the page's header holds another, for settings files).
    const wizardInput = 'input[type=file][accept*=".csv"]';
    await page.locator(wizardInput).waitFor({ state: 'attached' });
    return page.evaluate(async ({ csv, wizardInput }) => {
      const input = document.querySelector(wizardInput);
      const dt = new DataTransfer();
      dt.items.add(new File([csv], 'bench.csv', { type: 'text/csv' }));
      input.files = dt.files;
      const t = performance.now();
      input.dispatchEvent(new Event('change', { bubbles: true }));
      await new Promise((resolve) => {
        const check = () => (document.querySelector('article.card tbody tr td') ? resolve() : requestAnimationFrame(check));
        requestAnimationFrame(check);
      });
      await new Promise((r) => requestAnimationFrame(r));
      return performance.now() - t;
    }, { csv, wizardInput });
  }

  const uploads = [];
  const views = [];
  for (let i = 0; i < runs; i++) {
    uploads.push(await bare());
    await call('POST', '/api/imports/open/cancel', {});
    views.push(await reviewDrawn());
    if (i < runs - 1) await call('POST', '/api/imports/open/cancel', {});
  }
  const scroll = await scrollFrames(page, 'article.card tbody tr:not(.reg-spacer)');
  await call('POST', '/api/imports/open/cancel', {});
  const u = median(uploads);
  const v = median(views);
  console.log(`import: bare upload of ${rows} rows (${(csv.length / 1e6).toFixed(1)} MB) in a saved format: ${ms(u)}`);
  console.log(`import: file input to the review drawn: ${ms(v)}; ratio to the bare upload: ${(v / u).toFixed(2)} (target <= 1.5)`);
  console.log(
    `import: card scrolled to the bottom in ${scroll.steps} screen steps, ${scroll.drawn} row elements drawn; longest frame ${ms(scroll.longest)} (target < 50 ms), 95th percentile ${ms(scroll.p95)}, ${scroll.over50} frames of 50 ms or more`,
  );
} finally {
  await close();
}
