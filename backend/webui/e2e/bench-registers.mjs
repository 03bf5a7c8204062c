// Benchmark of the registers on a large account, against the release server:
//   ZORV_SERVER_BIN=build/release/zorvane-server node e2e/bench-registers.mjs
// Seeds one account with ZORV_BENCH_ROWS transactions (30,000 by default)
// through the API, then, side by side in one browser: the bare fetch and
// parse of the account's list; the time from opening /accounts/{id} (from the
// sidebar, caches empty) to its first rows drawn, and its ratio to the bare
// fetch; the longest frame while scrolling to the bottom one screen at a
// time. The same for /accounts/all, and the fetch of the first page it reads.
// Prints one line per figure.
// ZORV_BENCH_PROFILE=1 adds the page's busiest functions while scrolling.
import { median, ms, scrollFrames as scrollToBottom, startBench } from './benchServer.mjs';

const rows = Number(process.env.ZORV_BENCH_ROWS ?? 30000);
const runs = 3;

const { base, call, signedInPage, close } = await startBench('registers');
try {
  const account = await call('POST', '/api/accounts', { name: 'Busy', type: 'checking' });
  const t0 = Date.now();
  const parallel = 16;
  for (let i = 0; i < rows; i += parallel) {
    await Promise.all(
      Array.from({ length: Math.min(parallel, rows - i) }, (_, k) => {
        const n = i + k;
        const d = new Date(Date.UTC(2000, 0, 1) + Math.floor(n / 4) * 86400000).toISOString().slice(0, 10);
        return call('POST', `/api/accounts/${account.id}/transactions`, {
          date: d,
          payee: `Payee ${n % 997}`,
          memo: n % 3 ? `memo ${n}` : undefined,
          amountCents: n % 5 ? -(100 + (n % 9000)) : 250000,
          status: n % 2 ? 'cleared' : 'pending',
        });
      }),
    );
  }
  console.log(`seeded ${rows} transactions through the API in ${((Date.now() - t0) / 1000).toFixed(1)} s`);

  const page = await signedInPage();

  // The bare fetch and parse of a list, in the page.
  const bare = (path) => page.evaluate(async (path) => {
    const t = performance.now();
    const list = await (await fetch(path, { credentials: 'include' })).json();
    return { ms: performance.now() - t, bytes: JSON.stringify(list).length };
  }, path);

  // Opens a register from the sidebar on a fresh page (empty caches) and times it to its first row drawn.
  async function firstRows(linkText) {
    await page.goto(base + '/');
    await page.getByTestId('sidebar').locator('a').filter({ hasText: linkText }).first().waitFor();
    return page.evaluate(async (linkText) => {
      const link = [...document.querySelectorAll('[data-testid=sidebar] a')].find((a) => a.textContent.includes(linkText));
      const t = performance.now();
      link.click();
      await new Promise((resolve) => {
        const check = () => (document.querySelector('tbody tr[id^="txn-"]') ? resolve() : requestAnimationFrame(check));
        requestAnimationFrame(check);
      });
      // The frame holding the rows has been painted once the next one starts.
      await new Promise((r) => requestAnimationFrame(r));
      return performance.now() - t;
    }, linkText);
  }

  // Scrolls the register's scroll box to the bottom one screen per frame.
  const scrollFrames = () => scrollToBottom(page, 'tbody tr[id^="txn-"]');

  for (const [name, path, link] of [
    [`/accounts/{id}`, `/api/accounts/${account.id}/transactions`, 'Busy'],
    ['/accounts/all', '/api/transactions', 'All Accounts'],
  ]) {
    const fetches = [];
    const views = [];
    for (let i = 0; i < runs; i++) {
      views.push(await firstRows(link));
      fetches.push((await bare(path)).ms);
    }
    const { bytes } = await bare(path);
    let cdp;
    if (process.env.ZORV_BENCH_PROFILE) {
      cdp = await page.context().newCDPSession(page);
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.start');
    }
    const scroll = await scrollFrames();
    if (cdp) {
      const { profile } = await cdp.send('Profiler.stop');
      const self = new Map();
      const dt = profile.timeDeltas;
      const byId = new Map(profile.nodes.map((n) => [n.id, n]));
      profile.samples.forEach((id, i) => {
        const n = byId.get(id);
        const key = `${n.callFrame.functionName || '(anon)'} ${n.callFrame.url.split('/').pop()}:${n.callFrame.lineNumber}`;
        self.set(key, (self.get(key) ?? 0) + (dt[i] ?? 0) / 1000);
      });
      console.log([...self].sort((a, b) => b[1] - a[1]).slice(0, 25).map(([k, v]) => `${v.toFixed(0).padStart(7)} ms ${k}`).join('\n'));
    }
    const f = median(fetches);
    const v = median(views);
    console.log(`${name}: bare fetch and parse of ${rows} rows (${(bytes / 1e6).toFixed(1)} MB): ${ms(f)}`);
    console.log(`${name}: first rows drawn: ${ms(v)} (budget 1500 ms); ratio to the bare fetch: ${(v / f).toFixed(2)} (target <= 2)`);
    console.log(`${name}: scrolled to the bottom in ${scroll.steps} screen steps, ${scroll.drawn} row elements drawn; longest frame ${ms(scroll.longest)} (target < 50 ms), 95th percentile ${ms(scroll.p95)}, ${scroll.over50} frames of 50 ms or more`);
  }
  // The page All Accounts reads first, beside the whole book above.
  const firstPage = [];
  for (let i = 0; i < runs; i++) firstPage.push((await bare('/api/transactions?limit=500')).ms);
  console.log(`/accounts/all: bare fetch and parse of its first page of 500 rows: ${ms(median(firstPage))} (budget 300 ms)`);
} finally {
  await close();
}
