// What the web benchmarks share: a release server on a fresh SQLite file with
// an administrator, the API called as that administrator from Node, and a
// browser signed in as them.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { freePort, startServer } from './server.mjs';

const who = { email: 'bench@example.com', password: 'plum-orchard-42' };

/** Starts the server named by ZORV_SERVER_BIN; `call` speaks to its API as the administrator, `close` ends it all. */
export async function startBench(name) {
  const serverBin = process.env.ZORV_SERVER_BIN;
  if (!serverBin) throw new Error('ZORV_SERVER_BIN is not set');
  const port = await freePort();
  const dir = mkdtempSync(join(tmpdir(), `zorv-bench-${name}-`));
  let server;
  try {
    server = await startServer({
      serverBin,
      dir,
      port,
      env: { APP_SECRET_KEY: `bench-${name}-key-0123456789abcdef`, RATE_LIMIT_PER_MINUTE: '100000', RATE_LIMIT_BURST: '10000', LOG_LEVEL: 'warn' },
    });
  } catch (err) {
    rmSync(dir, { recursive: true, force: true });
    throw err;
  }
  const { base } = server;
  let browser;
  const close = async () => {
    await browser?.close();
    await server.stop().catch(() => {});
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    let cookie = '';
    const call = async (method, path, body) => {
      const res = await fetch(base + path, { method, headers: { 'Content-Type': 'application/json', Cookie: cookie }, body: body && JSON.stringify(body) });
      const set = res.headers.getSetCookie();
      if (set.length) cookie = set.map((c) => c.split(';')[0]).join('; ');
      const text = await res.text();
      if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
      return text ? JSON.parse(text) : undefined;
    };
    await call('POST', '/api/auth/setup', who);
    /** A browser page signed in as the administrator, on the dashboard. */
    const signedInPage = async () => {
      browser = await chromium.launch({
        executablePath: process.env.ZORV_CHROMIUM ?? '/usr/bin/chromium',
        headless: true,
        args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--lang=en-US'],
      });
      const context = await browser.newContext({ locale: 'en-US', timezoneId: 'UTC', viewport: { width: 1400, height: 900 } });
      // The first visit's guided tour would take the page to the dashboard mid-run.
      await context.addInitScript(() => localStorage.setItem('zorv.tourSeen', 'true'));
      const page = await context.newPage();
      page.setDefaultTimeout(120000);
      await page.goto(base + '/login');
      await page.getByLabel('Email').fill(who.email);
      await page.getByLabel('Password').fill(who.password);
      await page.getByRole('button', { name: 'Log in' }).click();
      await page.waitForURL((u) => u.pathname === '/');
      return page;
    };
    return { base, call, signedInPage, close };
  } catch (err) {
    await close();
    throw err;
  }
}

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
export const ms = (x) => `${x.toFixed(0)} ms`;

/** Scrolls the nearest scrolling box around `selector` to the bottom one screen per frame; the frames it took. */
export function scrollFrames(page, selector) {
  return page.evaluate(async (selector) => {
    const row = document.querySelector(selector);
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
      drawn: document.querySelectorAll(selector).length,
    };
  }, selector);
}
