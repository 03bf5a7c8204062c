// Each journey gets a fresh installation (its own server and SQLite file), a
// fresh browser context and page, and the server's base URL; a thrown error
// fails it. A journey written as { env, run } starts its server with env.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHmac } from 'node:crypto';
import http from 'node:http';
import zlib from 'node:zlib';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { api } from './seed.mjs';

// A GET with the path sent exactly as given (fetch would clean "..").
function rawPath(base, path) {
  const u = new URL(base);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: u.hostname, port: u.port, path, method: 'GET' }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

// A GET with these headers and nothing decoded: status, headers and the bytes as sent.
function rawBytes(base, path, headers = {}) {
  const u = new URL(base);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: u.hostname, port: u.port, path, method: 'GET', headers }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.end();
  });
}

// Whether an <img> loads and draws: it may still be loading when it shows.
export async function drawn(img) {
  return img.evaluate((i) => i.decode().then(() => i.naturalWidth > 0, () => false));
}

async function appLoaded(page) {
  // The application mounted into #app and the router showed a view.
  await page.waitForSelector('#app h1');
}

async function raw(base, path, init = {}) {
  return fetch(base + path, { redirect: 'manual', ...init });
}

// The authenticator code of a base32 secret for a 30-second step.
export function totp(secret, step) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = 0;
  let value = 0;
  const key = [];
  for (const c of secret.replace(/[\s=]/g, '').toUpperCase()) {
    value = (value << 5) | alphabet.indexOf(c);
    bits += 5;
    if (bits >= 8) {
      key.push((value >>> (bits - 8)) & 255);
      bits -= 8;
    }
  }
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(step));
  const h = createHmac('sha1', Buffer.from(key)).update(counter).digest();
  const offset = h[19] & 15;
  return String((h.readUInt32BE(offset) & 0x7fffffff) % 1e6).padStart(6, '0');
}
export const stepNow = () => Math.floor(Date.now() / 30000);

// The server as another device on the home network reaches it: by a name,
// over plain HTTP. The browser resolves it to the loopback address (run.mjs).
export const homeNetworkHost = 'zorvane.home.test';

export const admin = { email: 'ann@example.com', password: 'plum-orchard-42' };

// How long a journey waits for something it expects (run.mjs makes it each
// page's default): a busy machine may take far longer than a quiet one, and
// each wait ends as soon as the thing has happened.
export const eventWait = 120_000;

// Reads with `read` until `holds` accepts the reading, for up to eventWait,
// and answers the last reading: for what the page fills in from answers that
// arrive on their own, which a single reading could catch half drawn. The
// journey asserts on the answer, so a failure shows what was there.
export async function settled(read, holds) {
  const until = Date.now() + eventWait;
  for (;;) {
    const reading = await read();
    if (holds(reading) || Date.now() > until) return reading;
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Counts, from the next page load on, the answers of requests whose address
// holds `urlPart` that the page has taken in: each is counted a task after its
// body is read, once the view has used it. answersTaken reads the count.
export async function countAnswers(page, urlPart) {
  await page.addInitScript((urlPart) => {
    const json = Response.prototype.json;
    window.answersTaken = 0;
    Response.prototype.json = function () {
      const counted = this.url.includes(urlPart);
      return json.call(this).then((v) => {
        if (counted) {
          const c = new MessageChannel();
          c.port1.onmessage = () => window.answersTaken++;
          c.port2.postMessage(0);
        }
        return v;
      });
    };
  }, urlPart);
}

export const answersTaken = (page) => page.evaluate(() => window.answersTaken);

// Answers once the page has run a task after this moment: what its scripts
// do in answer to what already happened has been done. A message, not a
// timer, so that it also works while the page's clock stands still.
export const aTaskLater = (page) =>
  page.evaluate(
    () =>
      new Promise((r) => {
        const c = new MessageChannel();
        c.port1.onmessage = () => r();
        c.port2.postMessage(0);
      }),
  );

// Stops the clock that page.clock.install() put in the page, which runs with
// real time until then: from now on the page's timers fire only as far as the
// journey runs the clock on, however long the machine takes between two steps.
// The page's time jumps a minute ahead first, never back (a moment passes
// before the call reaches the page, and stopping the clock in its past fails);
// timers due by then fire once.
export async function pauseClock(page) {
  await page.clock.pauseAt(Date.now() + 60_000);
}

// The sidebar lists `names` and the books are in place; nothing on the page
// says a load failed (the limiter's refusals were waited out).
async function filledWithoutErrors(page, names) {
  const sidebar = page.getByTestId('sidebar');
  for (const name of names) await sidebar.getByText(name, { exact: true }).waitFor();
  await page.getByRole('combobox', { name: 'Switch book' }).waitFor();
  await page.waitForLoadState('networkidle');
  const failures = await page.getByText(/too many requests|could not be loaded|could(?: not|n't) (?:load|read)|failed to load/i).allTextContents();
  assert.deepEqual(failures, []);
}

// Journeys that start signed in as `admin`: the run starts their server on a
// copy of a book whose administrator the API created once, with that sign-in's
// session in the browser context (signedIn then opens the dashboard). They
// seed their books over the API, faster than the default rate a browser is
// allowed, so their servers allow more. `envOf` adds settings of a journey's own.
// A phone in the journey's session: 390 × 844 unless said, with touch. Each
// touch the page takes notes the page's time, for `touchesSettled`.
export async function phoneIn(context, viewport = { width: 390, height: 844 }, { locale = 'en-US', timezoneId = 'UTC' } = {}) {
  const phone = await context.browser().newContext({
    locale,
    timezoneId,
    storageState: await context.storageState(),
    viewport,
    hasTouch: true,
    isMobile: true,
  });
  phone.setDefaultTimeout(eventWait);
  await phone.addInitScript(() => {
    for (const type of ['touchstart', 'touchmove', 'touchend']) window.addEventListener(type, () => (window.lastTouchAt = performance.now()), { capture: true, passive: true });
  });
  return { phone, page: await phone.newPage() };
}

export const seedingRate = { RATE_LIMIT_PER_MINUTE: '100000', RATE_LIMIT_BURST: '10000' };
export function signedInJourneys(runs, envOf = () => ({})) {
  return Object.fromEntries(
    Object.entries(runs).map(([name, run], i) => [name, { env: { ...seedingRate, ...envOf(name, i) }, run, slow: run.slow, signedIn: true }]),
  );
}

// Marks a journey that takes several times as long as most: the run starts those first.
export function slow(run) {
  run.slow = true;
  return run;
}

// The routed view's path once the router has settled on it. The router moves
// within the page, so the address is what counts, not a load event (waiting
// for one after an in-page move can time out).
export async function landsOn(page, path) {
  await page.waitForURL((u) => u.pathname + u.search === path, { waitUntil: 'commit' });
}

export async function setUp(page, base, who = admin) {
  await page.goto(base + '/');
  await landsOn(page, '/setup');
  await page.getByLabel('Email').fill(who.email);
  await page.getByLabel('Password', { exact: true }).fill(who.password);
  await page.getByLabel('Confirm password').fill(who.password);
  await page.getByRole('button', { name: 'Create administrator account' }).click();
}

// Signed in on the dashboard of a fresh installation whose administrator the
// API created (a journey of signedInJourneys): the set-up page has journeys of
// its own, the rest start here.
export async function signedIn(page, base) {
  await page.goto(base + '/');
  await landsOn(page, '/');
  await page.getByTestId('sidebar').getByText('All Accounts').waitFor();
}

// Signed in as for signedIn, on the site but on no page of the application: for
// a journey that seeds its book over the API before it opens its first page,
// which would otherwise load the dashboard for nothing.
export async function onSite(page, base) {
  await page.goto(base + '/healthz');
}

export async function signIn(page, who = admin) {
  await page.getByLabel('Email').fill(who.email);
  await page.getByLabel('Password').fill(who.password);
  await page.getByRole('button', { name: 'Log in' }).click();
}

/** Opens the user menu, whose trigger is named by the signed-in address. */
export async function openUserMenu(page) {
  await page.locator('header').getByRole('button', { name: /@/ }).click();
}

export async function logOut(page) {
  await openUserMenu(page);
  await page.getByRole('menuitem', { name: 'Log out' }).click();
  await landsOn(page, '/login');
}

// Enrols an authenticator from the enrolment page; answers the key it showed
// and the time step of the code that confirmed it.
async function enrolAuthenticator(page) {
  await page.getByRole('button', { name: /Authenticator app/ }).click();
  const qr = page.getByAltText('QR code for the authenticator app');
  await qr.waitFor();
  assert.ok(await drawn(qr), 'the QR code image is drawn');
  const shownKey = await page.locator('code.secret').textContent();
  assert.match(shownKey, /^([A-Z2-7]{4} )+[A-Z2-7]{1,4}$/);
  const step = stepNow();
  await page.getByLabel('Code from the app').fill(totp(shownKey, step));
  await page.getByRole('button', { name: 'Confirm' }).click();
  await page.getByRole('heading', { name: 'Your recovery codes' }).waitFor();
  const codes = await page.locator('.recovery-codes li').allTextContents();
  assert.ok(codes.length >= 8, `recovery codes shown: ${codes.length}`);
  await page.getByRole('button', { name: 'I have saved them' }).click();
  return { key: shownKey, step };
}

async function changePassword(page, current, next) {
  await page.getByLabel('Current password').fill(current);
  await page.getByLabel('New password', { exact: true }).fill(next);
  await page.getByLabel('Confirm new password').fill(next);
  await page.getByRole('button', { name: 'Change password' }).click();
}

// A PostgreSQL cluster of the journey's own (it stops it), removed by `remove`.
function ownPostgres() {
  const script = join(dirname(fileURLToPath(import.meta.url)), '../../../scripts/test-postgres');
  const vars = Object.fromEntries(
    execFileSync(script, ['--start'], { encoding: 'utf8' })
      .split('\n')
      .filter((l) => l.includes('='))
      .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]),
  );
  const pgCtl = (...args) => execFileSync('sh', ['-c', `${vars.ZORV_TEST_PG_CTL} ${args.join(' ')} >/dev/null`]);
  return {
    url: vars.ZORV_TEST_DATABASE_URL,
    stop: () => pgCtl('-m', 'fast', '-w', 'stop'),
    start: () => pgCtl('-w', 'start'),
    remove: () => execFileSync(script, ['--stop', dirname(vars.ZORV_TEST_PG_DATA)]),
  };
}

export const journeys = {
  async 'a fresh installation sends every path to set-up, except the e-mail links'({ page, base }) {
    for (const path of ['/', '/reports', '/login', '/accounts/all?x=1', '/enrol-second-factor']) {
      await page.goto(base + path);
      await landsOn(page, '/setup');
      await page.getByRole('heading', { name: 'Set up Zorvane' }).waitFor();
    }
    // An invitation link without a token needs no request to know it is no good.
    await page.goto(base + '/accept-invitation');
    await page.getByRole('heading', { name: 'This link is no longer valid' }).waitFor();
    await page.goto(base + '/confirm-email-change');
    await page.getByText('That link is missing its confirmation code.').waitFor();
  },

  async 'set-up signs in; sign-out returns to sign-in; a signed-out visit goes to sign-in'({ page, base }) {
    await page.goto(base + '/setup');
    await page.getByLabel('Email').fill(admin.email);
    await page.getByLabel('Password', { exact: true }).fill(admin.password);
    await page.getByLabel('Confirm password').fill(admin.password + 'x');
    await page.getByRole('button', { name: 'Create administrator account' }).click();
    await page.getByRole('alert').filter({ hasText: 'The two passwords do not match.' }).waitFor();
    await page.getByLabel('Confirm password').fill(admin.password);
    await page.getByRole('button', { name: 'Create administrator account' }).click();
    await landsOn(page, '/');
    await page.getByText(admin.email).waitFor();

    // Signed in, the sign-in and set-up pages lead to the dashboard.
    for (const path of ['/login', '/setup']) {
      await page.goto(base + path);
      await landsOn(page, '/');
    }

    // A sign-out the server could not complete (a full disk) leaves the member
    // signed in, and says so; the next one goes through.
    await page.route('**/api/auth/logout', (route) => route.fulfill({ status: 507, json: { error: 'storage is full' } }));
    await openUserMenu(page);
    await page.getByRole('menuitem', { name: 'Log out' }).click();
    await page.getByRole('alert').filter({ hasText: 'You are still signed in: storage is full.' }).waitFor();
    assert.equal(new URL(page.url()).pathname, '/');
    await page.unroute('**/api/auth/logout');
    await logOut(page);
    await page.getByRole('button', { name: 'Log in' }).waitFor();
    // A cold visit to a protected page goes to sign-in without a way back.
    await page.goto(base + '/budget');
    await landsOn(page, '/login');

    await signIn(page, { ...admin, password: 'not-the-password' });
    await page.getByRole('alert').filter({ hasText: /invalid/i }).waitFor();
    await signIn(page);
    await landsOn(page, '/');
  },

  async 'wrong passwords pause an address: the page says why and counts down; the browser that signed in before still gets in'({ page, context, base }) {
    await setUp(page, base);
    await landsOn(page, '/');
    await logOut(page);
    // A browser that never signed in: the one of set-up without its mark.
    const mark = (await context.cookies()).filter((c) => c.name === 'zorv_known');
    assert.equal(mark.length, 1, 'set-up marks the browser');
    await context.clearCookies({ name: 'zorv_known' });

    for (let i = 1; i <= 4; i++) {
      await signIn(page, { ...admin, password: 'wrong password ' + i });
      await page.getByRole('alert').filter({ hasText: 'invalid email or password' }).waitFor();
    }
    await signIn(page, { ...admin, password: 'wrong password 5' });
    const alert = page.getByRole('alert').filter({ hasText: 'sign-ins to this account are now paused' });
    await alert.waitFor();
    const seconds = async () => Number((await alert.textContent()).match(/Try again in (\d+) seconds?/)[1]);
    const first = await seconds();
    assert.ok(first > 1 && first <= 60, `seconds shown: ${first}`);
    // The number goes down, one a second.
    await page.waitForFunction(
      ([el, n]) => /Try again in (\d+)/.test(el.textContent) && Number(el.textContent.match(/Try again in (\d+)/)[1]) < n,
      [await alert.elementHandle(), first],
    );

    // The right password waits too, and says why.
    await signIn(page);
    const waiting = page.getByRole('alert').filter({ hasText: 'Sign-ins to this account are paused after several wrong passwords. Try again in' });
    await waiting.waitFor();

    // The browser that signed in before is not kept waiting.
    await context.addCookies(mark);
    await signIn(page);
    await landsOn(page, '/');
  },

  async 'a session that ends in use returns to its page after sign-in; the redirect stays on this site'({ page, context, base }) {
    await setUp(page, base);
    await landsOn(page, '/');
    await page.goto(base + '/reports?from=2026-01-01#top');
    await landsOn(page, '/reports?from=2026-01-01');
    // The frame is drawn, so the sign-in check of this load is over.
    await page.getByText('All Accounts').waitFor();
    // The session ends behind the page's back; a poll on focus notices. One
    // poll runs at a time, so a focus while the first poll is out does
    // nothing: focus again until the page leaves.
    await context.clearCookies();
    const focusing = setInterval(() => void page.evaluate(() => window.dispatchEvent(new Event('focus'))).catch(() => {}), 250);
    try {
      await page.waitForURL((u) => u.pathname === '/login' && u.searchParams.get('reason') === 'expired');
    } finally {
      clearInterval(focusing);
    }
    assert.equal(new URL(page.url()).searchParams.get('redirect'), '/reports?from=2026-01-01#top');
    await page.getByText('You were signed out because your session timed out.').waitFor();
    await signIn(page);
    await landsOn(page, '/reports?from=2026-01-01');
    assert.equal(new URL(page.url()).hash, '#top');

    // A path that browsers read as another host signs in to the start page of this one.
    await logOut(page);
    await page.goto(base + '/login?redirect=' + encodeURIComponent('/\\evil.example/x'));
    await signIn(page);
    await landsOn(page, '/');
    assert.equal(new URL(page.url()).origin, base);
  },

  'authenticator enrolment, then the code step with tries left': {
    env: { SECOND_FACTOR_REQUIRED: 'true' },
    async run({ page, base }) {
      await setUp(page, base);
      // The server requires a second factor, so set-up leads to enrolment.
      await landsOn(page, '/enrol-second-factor');
      await page.getByText('This server requires a second factor for every account').waitFor();
      const enrolled = await enrolAuthenticator(page);
      await landsOn(page, '/');

      await logOut(page);
      await signIn(page);
      await page.getByText('The code from your authenticator app, or one of your recovery codes.').waitFor();
      assert.equal(await page.getByRole('button', { name: /Send the email again/ }).count(), 0);
      // A wrong code: none of the codes of the steps around now.
      const near = [-1, 0, 1, 2, 3].map((d) => totp(enrolled.key, stepNow() + d));
      const wrong = ['000000', '111111', '222222'].find((c) => !near.includes(c));
      await page.getByLabel('Code').fill(wrong);
      await page.getByRole('button', { name: 'Continue' }).click();
      const error = page.getByRole('alert');
      await error.filter({ hasText: /\(\d+ tries? left\)/ }).waitFor();
      const first = Number(/\((\d+) tries? left\)/.exec(await error.textContent())[1]);
      await page.getByLabel('Code').fill(wrong);
      await page.getByRole('button', { name: 'Continue' }).click();
      await error.filter({ hasText: `(${first - 1} ${first - 1 === 1 ? 'try' : 'tries'} left)` }).waitFor();
      // The code of the step it is now, however long the steps before took;
      // the step that confirmed the enrolment is used up, so one after it.
      await page.getByLabel('Code').fill(totp(enrolled.key, Math.max(stepNow(), enrolled.step + 1)));
      await page.getByRole('button', { name: 'Continue' }).click();
      await landsOn(page, '/');
    },
  },

  'a member who must change the password is taken there first; a required factor comes before it': slow(async ({ page, base, restart }) => {
    await setUp(page, base);
    await landsOn(page, '/');
    await logOut(page);
    // The rules grow stricter than the password chosen at set-up.
    await restart({ PASSWORD_MIN_LENGTH: '20' });
    await page.goto(base + '/login');
    await signIn(page);
    await landsOn(page, '/change-password');
    await page.getByText("Your current password no longer meets this server's rules.").waitFor();
    await page.goto(base + '/budget');
    await landsOn(page, '/change-password');

    const second = 'a much longer passphrase 7';
    await changePassword(page, 'wrong-current-password', second);
    await page.getByRole('alert').waitFor();
    assert.equal(await page.getByLabel('Current password').evaluate((el) => el.classList.contains('marked')), true);
    assert.equal(await page.getByLabel('New password', { exact: true }).evaluate((el) => el.classList.contains('marked')), false);
    await changePassword(page, admin.password, second);
    await landsOn(page, '/');
    await logOut(page);

    // Stricter still, and a second factor required: the server refuses
    // everything but enrolment until there is one, so enrolment comes first.
    await restart({ PASSWORD_MIN_LENGTH: '30', SECOND_FACTOR_REQUIRED: 'true' });
    await page.goto(base + '/login');
    await signIn(page, { ...admin, password: second });
    await landsOn(page, '/enrol-second-factor');
    await enrolAuthenticator(page);
    await landsOn(page, '/change-password');
    await changePassword(page, second, 'an even longer passphrase of 2026 words');
    await landsOn(page, '/');
  }),

  async 'a database that goes away keeps the page, what is typed and the session, and sends nothing twice'({ page, base, restart }) {
    const pg = ownPostgres();
    try {
      await restart({ DATABASE_URL: pg.url });
      await setUp(page, base);
      await landsOn(page, '/');
      await page.goto(base + '/settings#security');
      await page.waitForSelector('details#security[open]');
      const security = page.locator('#security form').filter({ has: page.getByRole('button', { name: 'Change password' }) });
      pg.stop();
      const next = 'a much longer passphrase 7';
      let sent = 0;
      page.on('request', (r) => {
        if (r.url().endsWith('/api/security/password')) sent++;
      });
      await changePassword(security, admin.password, next);
      await security.getByRole('alert').filter({ hasText: 'The server cannot reach its database right now.' }).waitFor();
      // The session poll meets the same answer and leaves the page alone.
      const polled = page.waitForResponse((r) => r.url().endsWith('/api/auth/session') && r.status() === 503);
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await polled;
      assert.equal(new URL(page.url()).pathname, '/settings');
      assert.equal(await security.getByLabel('New password', { exact: true }).inputValue(), next);
      assert.equal(sent, 1, 'the write went once');
      pg.start();
      await security.getByRole('button', { name: 'Change password' }).click();
      await security.getByRole('status').filter({ hasText: 'Password changed.' }).waitFor();
      assert.equal(new URL(page.url()).pathname, '/settings');
    } finally {
      // Back on the installation's own file before the cluster goes.
      await restart({}).catch(() => {});
      pg.remove();
    }
  },

  'signing in over plain HTTP from another device says why the session, or the code step, did not stick': {
    signedIn: true,
    async run({ page, base, restart }) {
      const away = base.replace('127.0.0.1', homeNetworkHost);
      await page.goto(away + '/login');
      await signIn(page);
      await page.getByRole('alert').filter({ hasText: 'this browser did not keep the session cookie' }).waitFor();
      const said = await page.getByRole('alert').textContent();
      assert.match(said, /HTTPS/);
      assert.match(said, /SESSION_COOKIE_SECURE=false/);
      assert.equal(new URL(page.url()).pathname, '/login');

      // With an authenticator it is the password step's cookie that is refused:
      // the code step finds no sign-in waiting, and says why.
      await page.goto(base + '/enrol-second-factor');
      const enrolled = await enrolAuthenticator(page);
      await page.goto(away + '/login');
      await signIn(page);
      const code = () => totp(enrolled.key, Math.max(stepNow(), enrolled.step + 1));
      await page.getByLabel('Code').fill(code());
      await page.getByRole('button', { name: 'Continue' }).click();
      const refused = page.getByRole('alert').filter({ hasText: 'this browser did not keep the sign-in cookie from the password step' });
      await refused.waitFor();
      assert.match(await refused.textContent(), /HTTPS.*SESSION_COOKIE_SECURE=false/s);

      // What it advises works.
      await restart({ SESSION_COOKIE_SECURE: 'false' });
      await signIn(page);
      await page.getByLabel('Code').fill(code());
      await page.getByRole('button', { name: 'Continue' }).click();
      await landsOn(page, '/');
      await page.getByText(admin.email).waitFor();
    },
  },

  'the enrolment page a user opens of their own accord says nothing of an administrator': {
    signedIn: true,
    async run({ page, base }) {
      await page.goto(base + '/enrol-second-factor');
      await page.getByText('With a second factor, signing in asks for a code').waitFor();
      assert.equal(await page.getByText('An administrator removed').count(), 0);
    },
  },

  'a load the limiter refuses shows the failure in the sidebar, never an empty book': {
    signedIn: true,
    async run({ page, base }) {
      await page.goto(base + '/healthz');
      await api(page, 'POST', '/api/accounts', { name: 'Everyday Checking', type: 'checking' });
      await api(page, 'POST', '/api/envelopes', { name: 'Groceries' });
      await page.goto(base + '/budget');
      const sidebar = page.getByTestId('sidebar');
      await sidebar.getByText('Everyday Checking').waitFor();
      await sidebar.getByText('Groceries').waitFor();
      // The next load's envelopes are refused as the limiter refuses a request.
      await page.route('**/api/envelopes', (route) =>
        route.request().method() === 'GET'
          ? route.fulfill({
              status: 429,
              headers: { 'Retry-After': '60' },
              json: { error: 'too many requests; try again in 60 seconds', code: 'rate_limited' },
            })
          : route.fallback(),
      );
      await page.reload();
      const failure = sidebar.getByRole('alert').filter({ hasText: 'Could not load envelopes' });
      await failure.waitFor();
      assert.match(await failure.textContent(), /too many requests/i);
      await sidebar.getByText('Everyday Checking').waitFor();
      assert.equal(await sidebar.getByText('No accounts yet.').count(), 0);
      assert.equal(await sidebar.getByText('No envelopes yet.').count(), 0);
    },
  },

  // The server's own limits: what a household behind one router meets.
  'six register reloads 0.3 s apart from one address fill every list and show no error': {
    signedIn: true,
    async run({ page, base }) {
      await page.goto(base + '/healthz');
      const a = await api(page, 'POST', '/api/accounts', { name: 'Everyday Checking', type: 'checking' });
      await api(page, 'POST', '/api/envelopes', { name: 'Groceries' });
      await api(page, 'POST', `/api/accounts/${a.id}/transactions`, { date: '2026-05-01', payee: 'Rent', amountCents: -90000 });
      await page.goto(base + `/accounts/${a.id}`, { waitUntil: 'commit' });
      for (let i = 1; i < 6; i++) {
        // The reloads' spacing is what is tried here, not a wait for the page.
        await new Promise((r) => setTimeout(r, 300));
        await page.reload({ waitUntil: 'commit' });
      }
      await filledWithoutErrors(page, ['Everyday Checking', 'Groceries']);
      await page.getByTestId('register-table').getByText('Rent').waitFor();
    },
  },

  'two members opening Settings at once from one address fill every list and show no error': {
    signedIn: true,
    async run({ page, context, base }) {
      await page.goto(base + '/healthz');
      await api(page, 'POST', '/api/accounts', { name: 'Everyday Checking', type: 'checking' });
      await api(page, 'POST', '/api/envelopes', { name: 'Groceries' });
      const other = await context.browser().newContext({ locale: 'en-US', timezoneId: 'UTC', storageState: await context.storageState() });
      try {
        const second = await other.newPage();
        await Promise.all([page, second].map((p) => p.goto(base + '/settings')));
        for (const p of [page, second]) {
          await filledWithoutErrors(p, ['Everyday Checking', 'Groceries']);
          // The sections' own lists: the members, this browser's session.
          await p.locator('#members').getByText(admin.email).first().waitFor({ state: 'attached' });
          await p.locator('#security').getByText('This browser', { exact: false }).first().waitFor({ state: 'attached' });
        }
      } finally {
        await other.close();
      }
    },
  },

  async 'the root and a deep path load the application'({ page, base }) {
    for (const path of ['/', '/settings', '/accounts/3f2a9c10-1234-4abc-8def-0123456789ab/import?x=1']) {
      const res = await page.goto(base + path);
      assert.equal(res.status(), 200, path);
      assert.equal(await page.title(), 'Zorvane');
      await appLoaded(page);
    }
  },

  async 'unknown API paths answer JSON 404'({ base }) {
    const res = await raw(base, '/api/nope');
    assert.equal(res.status, 404);
    assert.match(res.headers.get('content-type'), /application\/json/);
    assert.deepEqual(await res.json(), { error: 'not found' });
  },

  async 'bundle edge cases'({ base }) {
    let res = await raw(base, '/index.html');
    assert.equal(res.status, 301);
    assert.equal(res.headers.get('location'), './');

    // The assets' folder lists nothing: it is missing, as a file of it would be.
    for (const path of ['/assets', '/assets/', '/assets/?C=M;O=D']) {
      res = await raw(base, path);
      assert.equal(res.status, 404, path);
      assert.doesNotMatch(await res.text(), /index-[^"]+\.js/, path);
    }

    res = await raw(base, '/assets/missing-module-123.js');
    assert.equal(res.status, 404);
    assert.match(res.headers.get('content-type'), /^text\/plain/);

    for (const path of ['/../../etc/passwd', '/assets/../../secret', '/a/%2e%2e/%2e%2e/etc/passwd']) {
      const climbed = await rawPath(base, path);
      assert.equal(climbed.status, 200, path);
      assert.match(climbed.body, /<title>Zorvane<\/title>/, path);
    }

    res = await raw(base, '/favicon.ico');
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'image/x-icon');

    res = await raw(base, '/settings', { method: 'POST' });
    assert.equal(res.status, 200);
    assert.match(await res.text(), /<title>Zorvane<\/title>/);
  },

  async 'the bundle is sent compressed, hashed assets kept and the page revalidated'({ base }) {
    const page = await rawBytes(base, '/');
    assert.equal(page.status, 200);
    assert.equal(page.headers['cache-control'], 'no-cache');
    assert.match(page.body.toString(), /class="boot-shell"/, 'the shell draws before the scripts');
    const again = await rawBytes(base, '/settings', { 'if-none-match': page.headers.etag });
    assert.equal(again.status, 304);
    assert.equal(again.body.length, 0);

    const script = /src="(\/assets\/index-[^"]+\.js)"/.exec(page.body.toString())[1];
    const plain = await rawBytes(base, script);
    assert.equal(plain.headers['content-encoding'], undefined);
    assert.equal(plain.headers['cache-control'], 'public, max-age=31536000, immutable');
    for (const [asked, coding, decode] of [
      ['gzip, deflate, br', 'br', zlib.brotliDecompressSync],
      ['gzip', 'gzip', zlib.gunzipSync],
      ['br;q=0, gzip;q=0.5', 'gzip', zlib.gunzipSync],
    ]) {
      const sent = await rawBytes(base, script, { 'accept-encoding': asked });
      assert.equal(sent.status, 200, asked);
      assert.equal(sent.headers['content-encoding'], coding, asked);
      assert.equal(sent.headers['vary'], 'Accept-Encoding', asked);
      assert.match(sent.headers['content-type'], /^text\/javascript/, asked);
      assert.ok(sent.body.length < plain.body.length * 0.6, asked);
      assert.deepEqual(decode(sent.body), plain.body, asked);
    }
  },

  async 'modules are served with the script type'({ page, base }) {
    const types = [];
    page.on('response', (r) => {
      if (r.url().endsWith('.js')) types.push(r.headers()['content-type']);
    });
    await page.goto(base + '/');
    await appLoaded(page);
    assert.ok(types.length > 0);
    for (const t of types) assert.match(t, /^text\/javascript; charset=utf-8$/);
  },
};
