// The timed part of bench-highlights.mjs, run in a worker of its own: the
// browser-automation modules the bench's main thread loads change how the
// JavaScript engine runs regular expressions there (several times slower
// with match indices), which a page never sees. The worker loads nothing but
// the helpers' bundle, and answers the medians in milliseconds.
import { join } from 'node:path';
import { parentPort, workerData } from 'node:worker_threads';

const { bundle, text, firstPage, rules, rowLineCount, rows, rowsPerPage, warmups, runs } = workerData;
const { highlightRanges, pageHighlights } = await import(join(bundle, 'highlights.js'));
const { countRowMatches } = await import(join(bundle, 'rows.js'));

// Every figure is checked against what the statement holds, so a pass that
// found nothing cannot pass for a fast one.
const found = countRowMatches(rules.transactionRowPattern, text, rowLineCount);
if (found !== rows) throw new Error(`the row pattern found ${found} rows, the statement has ${rows}`);
const rowRanges = highlightRanges(rules, text, rowLineCount).filter((r) => r.kind === 'row').length;
if (rowRanges !== rows) throw new Error(`the highlights hold ${rowRanges} rows, the statement has ${rows}`);
const painted = pageHighlights(rules, text, rowLineCount, firstPage).filter((h) => h.kind === 'row').length;
if (painted !== rowsPerPage) throw new Error(`the first page paints ${painted} rows, it has ${rowsPerPage}`);

const time = (f) => {
  const t = performance.now();
  f();
  return performance.now() - t;
};
const plain = [];
const ranges = [];
const page = [];
// Warm-up rounds first (the code compiled as a page that keeps the picker
// open would have it), then the three in turn, so that load on the machine
// falls on all alike.
for (let i = 0; i < warmups + runs; i++) {
  const a = time(() => countRowMatches(rules.transactionRowPattern, text, rowLineCount));
  const b = time(() => highlightRanges(rules, text, rowLineCount));
  const c = time(() => pageHighlights(rules, text, rowLineCount, firstPage));
  if (i < warmups) continue;
  plain.push(a);
  ranges.push(b);
  page.push(c);
}
const median = (xs) => [...xs].sort((x, y) => x - y)[Math.floor(xs.length / 2)];
parentPort.postMessage({ plain: median(plain), ranges: median(ranges), page: median(page) });
