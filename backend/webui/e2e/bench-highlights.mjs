// Benchmark of the statement pickers' rule highlights, against the release server:
//   ZORV_SERVER_BIN=build/release/zorvane-server node e2e/bench-highlights.mjs
// A card statement of ZORV_BENCH_PAGES pages (100 by default) of 30 rows each,
// its text and its first page's words as the server reads them. Side by side
// in one run: one plain pass of the row pattern over the joined lines (the
// row count the pickers show), the highlight ranges of the card's full rule
// set over the whole text, and the first page's highlights (the single
// values and the rows on that page). The pickers recompute both on every
// rule change, so each is given as its ratio to the plain pass. Prints one
// line per figure. The timing runs in a worker (see benchHighlightsTimer.mjs).
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { Worker } from 'node:worker_threads';
import { startBench } from './benchServer.mjs';
import { cardPatterns, pdfOfPages } from './imports.mjs';

const pageCount = Number(process.env.ZORV_BENCH_PAGES ?? 100);
const rowsPerPage = 30;
const warmups = 10;
const runs = 25;

// The statement: its header on the first page, the rows spread over all of
// them, mostly charges and every seventh a credit, and the footer on the last.
function statementPages() {
  const payees = ['HARDWARE STORE', 'CORNER GROCERY', 'BOOK SHOP', 'FUEL STATION', 'GARDEN CENTRE', 'PHARMACY', 'BAKERY 12', 'TRANSIT PASS', 'MUSIC HALL', 'CAFE ON MAIN', 'SHOE REPAIR', 'PET SUPPLIES'];
  const money = (c, dollar = false) => `${c < 0 ? '-' : ''}${dollar ? '$' : ''}${(Math.abs(c) / 100).toFixed(2)}`;
  const count = pageCount * rowsPerPage;
  let total = 0;
  const rows = [];
  for (let i = 0; i < count; i++) {
    const cents = i % 7 === 6 ? -(((i * 1371) % 9000) + 125) : ((i * 1371) % 9000) + 125;
    total += cents;
    const day = String(1 + Math.floor((i * 28) / count)).padStart(2, '0');
    rows.push(`03/${day} ${payees[i % 12]} ${money(cents)}`);
  }
  const pages = [];
  for (let p = 0; p < pageCount; p++) pages.push(rows.slice(p * rowsPerPage, (p + 1) * rowsPerPage));
  pages[0].unshift(
    'Example Card Services',
    'Card ending in 4242',
    'Opening Date: 03/01/2024',
    'Closing Date: 03/31/2024',
    `Previous Balance: ${money(50000, true)}`,
    `New Balance: ${money(50000 + total, true)}`,
    'Minimum Payment Due: $25.00',
    'Date Description Amount',
  );
  pages[pages.length - 1].push('Total Activity');
  return { pages, rows: count };
}

// The helpers bundled as for the browser, from the sources.
const bundle = mkdtempSync(join(tmpdir(), 'zorv-bench-highlights-'));
const { close, call } = await startBench('highlights');
try {
  const built = await build({
    configFile: false,
    root: fileURLToPath(new URL('..', import.meta.url)),
    logLevel: 'error',
    build: { write: false, minify: false, lib: { entry: { highlights: 'src/lib/statementHighlights.ts', rows: 'src/lib/rowPatterns.ts' }, formats: ['es'] } },
  });
  for (const out of (Array.isArray(built) ? built : [built]).flatMap((b) => b.output)) writeFileSync(join(bundle, out.fileName), out.type === 'chunk' ? out.code : out.source);
  const { pages, rows } = statementPages();
  const pdfContent = pdfOfPages(pages).toString('base64');
  const { text } = await call('POST', '/api/imports/pdf/extract-text', { pdfContent });
  const firstPage = await call('POST', '/api/imports/pdf/page', { pdfContent, page: 1 });
  const worker = new Worker(new URL('./benchHighlightsTimer.mjs', import.meta.url), {
    workerData: { bundle, text, firstPage, rules: cardPatterns, rowLineCount: null, rows, rowsPerPage, warmups, runs },
  });
  const { plain: p, ranges, page } = await new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
    worker.once('exit', (code) => reject(new Error(`the timing worker ended with ${code}`)));
  });
  const fixed = (x) => `${x.toFixed(1)} ms`;
  console.log(`highlights: plain pass of the row pattern over the joined lines of ${pageCount} pages (${rows} rows, ${(text.length / 1e3).toFixed(0)} kB): ${fixed(p)}`);
  console.log(`highlights: highlightRanges of the full rule set: ${fixed(ranges)}; ratio to the plain pass: ${(ranges / p).toFixed(2)} (target <= 3)`);
  console.log(`highlights: pageHighlights of the first page: ${fixed(page)}; ratio to the plain pass: ${(page / p).toFixed(2)} (target <= 3)`);
} finally {
  await close();
  rmSync(bundle, { recursive: true, force: true });
}
