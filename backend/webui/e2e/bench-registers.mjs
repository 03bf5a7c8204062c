// Benchmark of the registers on a large account, against the release server:
//   ZORV_SERVER_BIN=build/release/zorvane-server node e2e/bench-registers.mjs
// Seeds one account with ZORV_BENCH_ROWS transactions (30,000 by default)
// through the API, then, side by side in one browser: the bare fetch and
// parse of the account's list; the time from opening /accounts/{id} (from the
// sidebar, caches empty) to its first rows drawn, and its ratio to the bare
// fetch; the longest frame while scrolling to the bottom one screen at a
// time. The same for /accounts/all. Prints one line per figure.
// ZORV_BENCH_PROFILE=1 adds the page's busiest functions while scrolling.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const serverBin = process.env.ZORV_SERVER_BIN;
if (!serverBin) throw new Error('ZORV_SERVER_BIN is not set');
const rows = Number(process.env.ZORV_BENCH_ROWS ?? 30000);
const runs = 3;

const port = await new Promise((resolve) => {
  const s = createServer();
  s.listen(0, '127.0.0.1', () => {
    const p = s.address().port;
    s.close(() => resolve(p));
  });
});
const base = `http://127.0.0.1:${port}`;
const dir = mkdtempSync(join(tmpdir(), 'zorv-bench-registers-'));
const server = spawn(serverBin, [], {
  env: {
    ...process.env,
    PORT: String(port),
    SQLITE_PATH: join(dir, 'zorv.db'),
    DATABASE_URL: '',
    BIND: '127.0.0.1',
    APP_SECRET_KEY: 'bench-registers-key-0123456789abcdef',
    RATE_LIMIT_PER_MINUTE: '100000',
    RATE_LIMIT_BURST: '10000',
    LOG_LEVEL: 'warn',
  },
  cwd: dir,
  stdio: 'ignore',
});

let browser;
try {
  for (let i = 0; ; i++) {
    if (i > 300) throw new Error('server did not start');
    if (await fetch(base + '/healthz').then((r) => r.ok, () => false)) break;
    await new Promise((r) => setTimeout(r, 50));
  }

  let cookie = '';
  const call = async (method, path, body) => {
    const res = await fetch(base + path, { method, headers: { 'Content-Type': 'application/json', Cookie: cookie }, body: body && JSON.stringify(body) });
    const set = res.headers.getSetCookie();
    if (set.length) cookie = set.map((c) => c.split(';')[0]).join('; ');
    const text = await res.text();
    if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
    return text ? JSON.parse(text) : undefined;
  };
  const who = { email: 'bench@example.com', password: 'plum-orchard-42' };
  await call('POST', '/api/auth/setup', who);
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

  browser = await chromium.launch({
    executablePath: process.env.ZORV_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--lang=en-US'],
  });
  const context = await browser.newContext({ locale: 'en-US', timezoneId: 'UTC', viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  page.setDefaultTimeout(120000);
  await page.goto(base + '/login');
  await page.getByLabel('Email').fill(who.email);
  await page.getByLabel('Password').fill(who.password);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.waitForURL((u) => u.pathname === '/');

  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const ms = (x) => `${x.toFixed(0)} ms`;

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

  // Scrolls the register's scroll box to the bottom one screen per frame; the longest frame seen.
  const scrollFrames = () => page.evaluate(async () => {
    const row = document.querySelector('tbody tr[id^="txn-"]');
    let box = row.parentElement;
    while (box && !/(auto|scroll)/.test(getComputedStyle(box).overflowY)) box = box.parentElement;
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    await frame();
    let last = performance.now();
    const frames = [];
    while (box.scrollTop + box.clientHeight < box.scrollHeight - 1) {
      box.scrollTop += box.clientHeight;
      await frame();
      const now = performance.now();
      frames.push(now - last);
      last = now;
    }
    frames.sort((a, b) => a - b);
    return {
      longest: frames[frames.length - 1] ?? 0,
      p95: frames[Math.floor(frames.length * 0.95)] ?? 0,
      over50: frames.filter((f) => f >= 50).length,
      steps: frames.length,
      drawn: document.querySelectorAll('tbody tr[id^="txn-"]').length,
    };
  });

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
} finally {
  await browser?.close();
  server.kill('SIGTERM');
  await new Promise((r) => (server.exitCode !== null ? r() : server.once('exit', r)));
  rmSync(dir, { recursive: true, force: true });
}
