// Journeys of crash reports and written feedback: the consent question, the
// browser's crash reports with their queue, the feedback dialog and its
// limits, and the Feedback section of the settings page. The installation's
// DSNs point at a report server on loopback that this file runs: it records
// every envelope by the DSN's project (one project a journey) and answers as
// the journey says, with the header that lets the page read its answer.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import {
  answersTaken,
  countAnswers,
  eventWait,
  onSite,
  openUserMenu,
  pauseClock,
  seedingRate,
  settled,
  signedInJourneys,
} from './journeys.mjs';
import { api } from './seed.mjs';

function startReportServer() {
  const projects = new Map();
  const project = (id) => {
    if (!projects.has(id)) projects.set(id, { received: [], status: 200, down: false });
    return projects.get(id);
  };
  const server = http.createServer((req, res) => {
    const id = /^\/api\/(\d+)\/envelope\//.exec(req.url ?? '')?.[1] ?? '';
    const p = project(id);
    if (p.down) {
      req.socket.destroy();
      return;
    }
    const cors = { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': 'Content-Type' };
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors).end();
      return;
    }
    const chunks = [];
    req.on('data', (d) => chunks.push(d));
    req.on('end', () => {
      p.received.push({ url: req.url, headers: req.headers, body: Buffer.concat(chunks).toString() });
      res.writeHead(p.status, { ...cors, 'Content-Type': 'application/json' }).end(p.status < 300 ? '{}' : '');
    });
  });
  server.unref();
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ project, dsn: (id) => `http://0123456789abcdef@127.0.0.1:${port}/${id}` });
    });
  });
}

const reports = await startReportServer();
const dsnEnv = (id) => ({ FEEDBACK_DSN_WEB: reports.dsn(id), FEEDBACK_DSN_FEEDBACK: reports.dsn(id) });

/** Waits until the project has received `n` envelopes, and answers them as {url, headers, lines, event}. */
async function envelopes(id, n) {
  const p = reports.project(String(id));
  const got = await settled(
    async () => p.received.length,
    (len) => len >= n,
  );
  assert.ok(got >= n, `the report server got ${got} envelopes, expected ${n}`);
  return p.received.map((r) => {
    const lines = r.body.split('\n');
    return { ...r, lines, event: JSON.parse(lines[2] ?? 'null') };
  });
}

/** Throws `times` errors of the constructor `ctor` from one place in the page, as an event handler would. */
function throwInPage(page, ctor, message, times = 1) {
  return page.evaluate(
    ([ctor, message, times]) => {
      const boom = () => {
        throw new globalThis[ctor](message);
      };
      for (let i = 0; i < times; i++) {
        const b = document.createElement('button');
        b.addEventListener('click', boom);
        b.click();
      }
    },
    [ctor, message, times],
  );
}

const consent = (page) => page.getByRole('dialog', { name: 'Help fix problems?' });
const ownBox = 'Send crash reports from this app';
const serverBox = 'Send crash reports from the server itself (for everyone on this server)';

/** A member (not an administrator) invited by the page's administrator, signed in in a context of their own, the tour seen unless `tourSeen` is false. */
export async function memberPage(page, browser, base, { tourSeen = true } = {}) {
  const invitation = await api(page, 'POST', '/api/users/invitations', { email: 'ben@example.com' });
  const token = new URL(invitation.invitationUrl).searchParams.get('token') ?? invitation.invitationUrl.split('/').pop();
  const context = await browser.newContext({ locale: 'en-US', timezoneId: 'UTC' });
  context.setDefaultTimeout(eventWait);
  // The first-visit tour would start over the member's page (and take it to the dashboard) on a slow machine.
  if (tourSeen) await context.addInitScript(() => localStorage.setItem('zorv.tourSeen', 'true'));
  const res = await context.request.post(base + '/api/auth/invitations/accept', { data: { token, password: 'quiet-harbour-77' } });
  assert.ok(res.ok(), `accept invitation: ${res.status()} ${await res.text()}`);
  return context.newPage();
}

/** Opens `path` and waits until `n` answers of the preferences have been taken in (the consent check's among them). */
async function openWithPreferences(page, url, n = 1) {
  await page.goto(url);
  await settled(
    () => answersTaken(page),
    (k) => k >= n,
  );
}

async function answer(page, body) {
  return api(page, 'PUT', '/api/feedback/preferences', body);
}

const journeys = {
  async 'feedback: the crash-report question is asked once, in any browser; the operator can switch it off'({ page, context, base, restart }) {
    await countAnswers(page, '/feedback/preferences');
    await page.goto(base + '/');
    const dialog = consent(page);
    await dialog.waitFor();
    assert.equal(await dialog.getByLabel(ownBox).isChecked(), true);
    assert.equal(await dialog.getByLabel(serverBox).isChecked(), true);
    await dialog.getByRole('button', { name: 'What a crash report contains' }).click();
    await dialog.getByText('The page you were on, without any record\'s identifier').waitFor();
    await dialog.getByRole('button', { name: 'Hide' }).click();
    await dialog.getByRole('button', { name: 'Continue' }).click();
    await dialog.waitFor({ state: 'hidden' });
    const prefs = await api(page, 'GET', '/api/feedback/preferences');
    assert.equal(prefs.crashReports, true);
    assert.equal(prefs.server.crashReports, true);

    // Not again on this browser, nor on another one.
    await openWithPreferences(page, base + '/');
    await page.getByTestId('sidebar').getByText('All Accounts').waitFor();
    assert.equal(await consent(page).count(), 0);
    const other = await context.browser().newContext({ locale: 'en-US', timezoneId: 'UTC' });
    other.setDefaultTimeout(eventWait);
    await other.addCookies(await context.cookies());
    const otherPage = await other.newPage();
    await countAnswers(otherPage, '/feedback/preferences');
    await openWithPreferences(otherPage, base + '/');
    await otherPage.getByTestId('sidebar').getByText('All Accounts').waitFor();
    assert.equal(await consent(otherPage).count(), 0);
    await other.close();

    // Crash reports switched off by the operator: a member who never answered is not asked, and cannot say yes.
    await onSite(page, base);
    const member = await memberPage(page, context.browser(), base);
    await restart({ ...seedingRate, ...dsnEnv(1), CRASH_REPORTS_ENABLED: 'false' });
    await countAnswers(member, '/feedback/preferences');
    await openWithPreferences(member, base + '/settings#feedback');
    const section = member.locator('details#feedback');
    await section.getByText('This installation has no crash reporting configured, or its operator has turned it off.').waitFor();
    assert.equal(await section.getByLabel(ownBox).isDisabled(), true);
    assert.equal(await consent(member).count(), 0);
    assert.equal(await section.getByLabel(serverBox).count(), 0, 'a member has no say over the server');

    // Switched on again: the member is asked about their own reports only.
    await restart({ ...seedingRate, ...dsnEnv(1) });
    await member.goto(base + '/');
    const asked = consent(member);
    await asked.waitFor();
    assert.equal(await asked.getByRole('checkbox').count(), 1);
    await asked.getByLabel(ownBox).uncheck();
    await asked.getByRole('button', { name: 'Continue' }).click();
    await asked.waitFor({ state: 'hidden' });
    assert.equal((await api(member, 'GET', '/api/feedback/preferences')).crashReports, false);
    await member.context().close();
  },

  async 'feedback: an uncaught error reaches the report server once, scrubbed; the queue waits out an outage; unticking stops it'({ page, base }) {
    await onSite(page, base);
    await answer(page, { crashReports: true, server: { crashReports: false } });
    await page.clock.install();
    await countAnswers(page, '/feedback/preferences');
    // The consent check and the settings section share one read of the answers.
    await openWithPreferences(page, base + '/settings#feedback');

    await throwInPage(page, 'Error', 'Could not sync the book for ann@example.com', 2);
    await throwInPage(page, 'TypeError', 'a second kind of failure');
    const [first, second] = await envelopes(2, 2);
    assert.equal(first.lines.length, 3);
    assert.equal(first.lines[1], '{"type":"event"}');
    assert.deepEqual(Object.keys(JSON.parse(first.lines[0])), ['event_id', 'sent_at']);
    assert.match(first.url, /^\/api\/2\/envelope\/\?sentry_key=0123456789abcdef&sentry_version=7$/);
    assert.equal(first.headers['content-type'], 'text/plain;charset=UTF-8');
    assert.equal(first.headers.cookie, undefined, 'no cookies of the application');
    const event = first.event;
    assert.match(event.event_id, /^[0-9a-f]{32}$/);
    assert.deepEqual(Object.keys(event), ['event_id', 'timestamp', 'platform', 'level', 'release', 'environment', 'tags', 'exception', 'contexts']);
    assert.deepEqual(Object.keys(event.tags), ['install', 'os', 'client', 'page', 'occurrences']);
    assert.equal(event.tags.page, '/settings');
    assert.deepEqual(event.exception.values[0].type, 'Error');
    assert.equal(event.exception.values[0].value, 'Could not sync the book for [email]');
    assert.deepEqual(event.contexts.scrub, { removed: 1 });
    assert.equal(second.event.exception.values[0].type, 'TypeError', 'the same error from the same place went once');

    // The kept copies, from this app (the list is read when the page loads): the page
    // posts each copy after its send, so the reload waits until the server has both.
    await settled(
      async () => (await api(page, 'GET', '/api/feedback/sent-crashes')).length,
      (n) => n >= 2,
    );
    await page.reload();
    await settled(
      () => answersTaken(page),
      (k) => k >= 1,
    );
    const section = page.locator('details#feedback');
    await section.getByText(event.event_id).waitFor();
    assert.equal(await section.locator('li', { hasText: '· from this app' }).count(), 2);
    // The two were sent within moments of each other: open the first by its id, not by its place.
    await section.locator('li', { hasText: event.event_id }).getByRole('button').click();
    await section.locator('pre').getByText('"Could not sync the book for [email]"').waitFor();

    // The report server cannot be reached: the event waits in this tab's queue for the next try.
    await pauseClock(page);
    reports.project('2').down = true;
    await throwInPage(page, 'RangeError', 'out of range');
    const queued = await settled(
      () => page.evaluate(() => JSON.parse(sessionStorage.getItem('zorv.crash.queue') ?? '[]').length),
      (n) => n === 1,
    );
    assert.equal(queued, 1);
    reports.project('2').down = false;
    await page.clock.runFor(300_000);
    const [, , late] = await envelopes(2, 3);
    assert.equal(late.event.exception.values[0].type, 'RangeError');
    await settled(
      () => page.evaluate(() => sessionStorage.getItem('zorv.crash.queue')),
      (q) => q === '[]',
    );

    // Unticked: nothing is sent. Ticked again, the next error is, and only that one.
    const own = section.getByLabel(ownBox);
    // Each switch waits for the page to have the saved answer back, not only for the server
    // to hold it: the reporter reads the page's copy.
    const saved = () =>
      page.waitForResponse((r) => r.url().endsWith('/api/feedback/preferences') && r.request().method() === 'PUT');
    let answered = saved();
    await own.uncheck();
    await answered;
    await settled(async () => (await api(page, 'GET', '/api/feedback/preferences')).crashReports, (v) => v === false);
    await own.waitFor({ state: 'visible' });
    assert.equal(await own.isEnabled(), true);
    await throwInPage(page, 'EvalError', 'thrown while switched off');
    answered = saved();
    await own.check();
    await answered;
    await settled(async () => (await api(page, 'GET', '/api/feedback/preferences')).crashReports, (v) => v === true);
    await throwInPage(page, 'URIError', 'thrown once switched on again');
    const all = await envelopes(2, 4);
    assert.deepEqual(
      all.map((e) => e.event.exception.values[0].type),
      ['Error', 'TypeError', 'RangeError', 'URIError'],
    );
  },

  async 'feedback: a bug report with its attachments and warnings, carrying the last crash; a member gets no log'({ page, context, base }) {
    await onSite(page, base);
    await answer(page, { crashReports: true, server: { crashReports: false } });
    await countAnswers(page, '/feedback/preferences');
    await openWithPreferences(page, base + '/');
    await throwInPage(page, 'Error', 'the register could not be drawn');
    const [crash] = await envelopes(3, 1);

    await openUserMenu(page);
    await page.getByRole('menuitem', { name: 'Send feedback' }).click();
    const dialog = page.getByRole('dialog', { name: 'Send feedback' });
    await dialog.waitFor();
    assert.equal(await dialog.getByLabel('Bug report').isChecked(), true);
    assert.equal(await dialog.getByLabel('Your system and the page you were on').isChecked(), true);
    // The ring holds the error thrown above, and whatever the page's requests met.
    assert.equal(await dialog.getByLabel(/Recent errors \([1-9]\d*\)/).isChecked(), true);
    assert.equal(await dialog.getByLabel("The server's recent log").isChecked(), false);

    const description = 'After I paid $1,234.56 the balance showed twice.\nSecond line.';
    await dialog.getByLabel('What were you doing, and what went wrong?').fill(description);
    await dialog.getByText(' This looks like an amount. It will be sent as you wrote it. ', { exact: true }).waitFor();
    await dialog.getByLabel("Your email, if you'd like a reply (optional)").fill(' ann@example.com ');
    assert.equal(await dialog.getByText('This looks like an email address').count(), 0, 'the contact field is meant for an address');
    await dialog.getByRole('button', { name: 'Send' }).click();
    await dialog.getByText('Thank you. Your report was received.').waitFor();
    const reference = await dialog.locator('code.reference').textContent();

    const [, report] = await envelopes(3, 2);
    const sent = report.event;
    assert.equal(sent.event_id, reference);
    assert.equal(sent.level, 'info');
    assert.deepEqual(sent.fingerprint, ['report', reference]);
    assert.equal(sent.message.formatted, '[Bug · server] After I paid $1,234.56 the balance showed twice.');
    assert.deepEqual(sent.tags, { kind: 'bug', mode: 'server', install: sent.tags.install, crash: crash.event.event_id });
    assert.deepEqual(Object.keys(sent.contexts), ['report', 'environment', 'recent_errors', 'scrub']);
    assert.deepEqual(sent.contexts.report, { description, contact: 'ann@example.com' });
    assert.equal(sent.contexts.environment.page, '/');
    assert.ok(sent.contexts.recent_errors.values.some((e) => e.message.includes('the register could not be drawn')));
    await dialog.getByRole('button', { name: 'Close' }).click();
    await dialog.waitFor({ state: 'hidden' });

    const member = await memberPage(page, context.browser(), base);
    await onSite(member, base);
    await answer(member, { crashReports: false });
    await member.goto(base + '/');
    await member.getByTestId('sidebar').getByText('All Accounts').waitFor();
    await openUserMenu(member);
    await member.getByRole('menuitem', { name: 'Send feedback' }).click();
    const theirs = member.getByRole('dialog', { name: 'Send feedback' });
    await theirs.getByLabel('Your system and the page you were on').waitFor();
    assert.equal(await theirs.getByLabel("The server's recent log").count(), 0);
    await member.context().close();
  },

  async 'feedback: the hourly limit, a report too large to send and saved as a file, and the operator-set switch'({ page, base }) {
    await onSite(page, base);
    await answer(page, { crashReports: false, server: { crashReports: false } });
    await page.evaluate(() => {
      const now = Date.now();
      localStorage.setItem('zorv.feedback.sent', JSON.stringify([1, 2, 3, 4, 5].map((i) => now - i * 60_000)));
    });
    await page.goto(base + '/');
    await page.getByTestId('sidebar').getByText('All Accounts').waitFor();
    const open = async () => {
      await openUserMenu(page);
      await page.getByRole('menuitem', { name: 'Send feedback' }).click();
      const dialog = page.getByRole('dialog', { name: 'Send feedback' });
      await dialog.getByLabel('Feature request').check();
      await dialog.getByLabel('What would you like, and why?').fill('A yearly summary, to plan ahead.');
      return dialog;
    };
    let dialog = await open();
    assert.equal(await dialog.getByLabel('Your system and the page you were on').isChecked(), false);
    await dialog.getByRole('button', { name: 'Send' }).click();
    await dialog.getByText("You've sent several reports recently; please try again later.").waitFor();
    assert.equal(reports.project('4').received.length, 0, 'no request over the limit');
    await dialog.getByRole('button', { name: 'Cancel' }).click();

    await page.evaluate(() => localStorage.removeItem('zorv.feedback.sent'));
    reports.project('4').status = 413;
    dialog = await open();
    await dialog.getByRole('button', { name: 'Send' }).click();
    await dialog.getByText('Not sent: the report is too large. Leave out the log excerpt and try again.').waitFor();
    assert.equal(reports.project('4').received.length, 1);
    const [file] = await Promise.all([page.waitForEvent('download'), dialog.getByRole('button', { name: 'Save as file' }).click()]);
    assert.equal(file.suggestedFilename(), `zorv-report-${new Date().toISOString().slice(0, 10)}.json`);
    const saved = JSON.parse(await readFile(await file.path(), 'utf8'));
    const [refused] = await envelopes(4, 1);
    assert.deepEqual(saved, refused.event, 'the file holds the report that was refused');
    await dialog.getByRole('button', { name: 'Cancel' }).click();

    await page.goto(base + '/settings#feedback');
    const section = page.locator('details#feedback');
    const allow = section.getByLabel(/Allow sending bug reports and feature requests/);
    await allow.waitFor();
    assert.equal(await allow.isDisabled(), true);
    await section.getByText("(set by the server's operator)").waitFor();
    await section.getByText('None have been sent.').waitFor();
  },
};

// One report-server project a journey, in the order above.
export const feedbackJourneys = signedInJourneys(journeys, (_name, i) => dsnEnv(i + 1));
