// Journeys of the settings page's security and members sections on a
// server installation: sessions, the address change with its mail, second
// factors and remembered browsers, and the household's members with their
// invitations, access, roles and sign-in attempts.
import assert from 'node:assert/strict';
import { admin, onSite, pauseClock, seedingRate, signedInJourneys, stepNow, totp } from './journeys.mjs';
import { startMailSink } from './mailSink.mjs';
import { api } from './seed.mjs';

const section = (page, id) => page.locator(`details#${id}`);

async function openAt(page, base, id) {
  await page.goto(`${base}/settings#${id}`);
  await page.waitForSelector(`details#${id}[open]`);
  return section(page, id);
}

const isMarked = (input) => input.evaluate((el) => el.classList.contains('marked'));

// A second browser of the same person: its own context, signed in through the API.
async function secondBrowser(context, base, remember = null) {
  const seen = { localStorage: [{ name: 'zorv.tourSeen', value: 'true' }] };
  const other = await context.browser().newContext({
    locale: 'en-US',
    timezoneId: 'UTC',
    userAgent: 'Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0',
    storageState: { cookies: [], origins: [{ origin: base, ...seen }] },
  });
  const res = await other.request.post(base + '/api/auth/login', { data: { email: admin.email, password: admin.password } });
  // With a second factor the password step answers 401 and asks for the code.
  assert.ok(remember ? (await res.json()).needsSecondFactor : res.ok(), `sign-in: ${res.status()} ${await res.text()}`);
  if (remember) {
    const code = await other.request.post(base + '/api/auth/login/code', { data: { code: remember(), remember: true } });
    assert.ok(code.ok(), `code: ${code.status()} ${await code.text()}`);
  }
  return other;
}

// Runs a server whose mail goes to a sink of the journey's own.
async function withMail(restart) {
  const sink = await startMailSink();
  await restart({ ...seedingRate, ...sink.env });
  return sink;
}

const journeys = {
  async 'security: two sessions listed, "Sign out everywhere else" ends the other one'({ page, context, base }) {
    const other = await secondBrowser(context, base);
    try {
      await onSite(page, base);
      const security = await openAt(page, base, 'security');
      const rows = security.locator('table.sessions tbody tr');
      await rows.nth(1).waitFor();
      assert.equal(await rows.count(), 2);
      const current = rows.filter({ hasText: 'This browser' });
      assert.equal(await current.count(), 1);
      assert.ok(await current.evaluate((tr) => tr.classList.contains('current')));
      await rows.filter({ hasText: 'Firefox on Linux' }).waitFor();

      await security.getByRole('button', { name: 'Sign out everywhere else' }).click();
      const dialog = page.getByRole('dialog', { name: 'Sign out everywhere else?' });
      await dialog
        .getByText(
          '1 other session will be signed out, and every remembered browser will be asked for a code again. This browser stays signed in.',
        )
        .waitFor();
      await dialog.getByRole('button', { name: 'Sign out everywhere else' }).click();
      await dialog.waitFor({ state: 'detached' });
      await security.getByText('No other sessions.', { exact: true }).waitFor();
      assert.equal(await rows.count(), 1);
      assert.ok(await security.getByRole('button', { name: 'Sign out everywhere else' }).isDisabled());

      const otherPage = await other.newPage();
      await otherPage.goto(base + '/settings');
      await otherPage.waitForURL((u) => u.pathname === '/login');
    } finally {
      await other.close();
    }
  },

  async 'security: the address change marks the wrong field, mails the new address, cancels, and a request past its time goes at the next tick'({
    page,
    base,
    restart,
  }) {
    const sink = await withMail(restart);
    try {
      await onSite(page, base);
      await api(page, 'POST', '/api/users/invitations', { email: 'bo@example.com' });
      await page.clock.install();
      const security = await openAt(page, base, 'security');
      const form = security.locator('form.change-email');
      const address = form.getByLabel('New email address');
      const password = form.getByLabel('Current password');
      const send = form.getByRole('button', { name: 'Send confirmation' });
      await security.getByText(`Your address is ${admin.email}.`).waitFor();

      // Asks for the change of address with this password.
      const sendChange = async (to, pw) => {
        await address.fill(to);
        await password.fill(pw);
        await send.click();
      };
      const markedFields = async () => ({ address: await isMarked(address), password: await isMarked(password) });

      await sendChange('ann.new@example.com', 'not my password');
      await security.getByText('the current password is not right').waitFor();
      assert.deepEqual(await markedFields(), { address: false, password: true });

      await sendChange('bo@example.com', admin.password);
      await security.getByText('that address is not available').waitFor();
      assert.deepEqual(await markedFields(), { address: true, password: false });

      await sendChange('ann.new@example.com', admin.password);
      const waiting = security.getByText('Waiting for confirmation at ann.new@example.com.');
      await waiting.waitFor();
      assert.equal(await password.inputValue(), '', 'the password is cleared');
      assert.equal(await address.inputValue(), '');
      const mail = await sink.waitFor('ann.new@example.com', '/confirm-email-change?token=');
      assert.match(mail.data, /Subject: Confirm your new Zorvane address/);

      await security.getByRole('button', { name: 'Cancel this request' }).click();
      await waiting.waitFor({ state: 'detached' });

      await sendChange('ann.later@example.com', admin.password);
      const later = security.getByText('Waiting for confirmation at ann.later@example.com.');
      await later.waitFor();
      await pauseClock(page);
      // The request lasts an hour: shown a little before, gone at a tick after.
      await page.clock.runFor(57 * 60_000);
      assert.ok(await later.isVisible());
      await page.clock.runFor(3 * 60_000);
      await later.waitFor({ state: 'detached' });
    } finally {
      await sink.close();
    }
  },

  async 'security: removing the last factor warns, new recovery codes are shown once, a remembered browser is forgotten'({ page, context, base }) {
    await onSite(page, base);
    const { secret } = await api(page, 'POST', '/api/security/factors/totp/begin');
    const step = stepNow();
    await api(page, 'POST', '/api/security/factors/totp/confirm', { code: totp(secret, step) });
    const other = await secondBrowser(context, base, () => totp(secret, Math.max(stepNow(), step + 1)));
    await other.close();

    const security = await openAt(page, base, 'security');
    const factors = security.locator('ul.factors');
    await factors.getByText('Enrolled').waitFor();
    await factors.getByText(/^\d+ left$/).waitFor();

    await factors.getByRole('button', { name: 'Remove…' }).click();
    await security
      .getByText(
        'Confirm your password to remove this factor. This is your last factor: removing it also removes your recovery codes and remembered browsers.',
      )
      .waitFor();
    await security.getByRole('button', { name: 'Cancel' }).click();

    await factors.getByRole('button', { name: 'New codes…' }).click();
    await security.getByText('Confirm your password to issue a new set of recovery codes; the old ones stop working.').waitFor();
    const issue = security.getByRole('button', { name: 'Issue new codes' });
    assert.ok(await issue.isDisabled(), 'no password typed yet');
    await security.getByLabel('Password', { exact: true }).fill(admin.password);
    await issue.click();
    await security.getByText('Your new recovery codes. Each works once; they are shown only now.').waitFor();
    const codes = await security.locator('ul.codes li').allTextContents();
    assert.ok(codes.length >= 8, `codes shown: ${codes.length}`);
    assert.equal(await security.getByLabel('Password', { exact: true }).count(), 0, 'the prompt closed');
    await security.getByRole('button', { name: 'Done' }).click();
    assert.equal(await security.locator('ul.codes').count(), 0);
    await page.reload();
    await page.waitForSelector('details#security[open]');
    await factors.getByText(/^\d+ left$/).waitFor();
    assert.equal(await security.getByText(codes[0]).count(), 0, 'the codes are gone for good');

    const remembered = security.locator('table.remembered tbody tr');
    await remembered.filter({ hasText: 'Firefox on Linux' }).waitFor();
    assert.equal(await remembered.count(), 1);
    await remembered.getByRole('button', { name: 'Forget' }).click();
    await security.getByText('No remembered browsers.', { exact: true }).waitFor();
    assert.deepEqual(await api(page, 'GET', '/api/security/remembered'), []);
  },

  async 'members: own row, invitations with and without mail, withdraw, disable and enable, a role kept, an unknown address tried'({
    page,
    base,
    restart,
  }) {
    const sink = await withMail(restart);
    try {
      await onSite(page, base);
      const bo = await api(page, 'POST', '/api/users/invitations', { email: 'bo@example.com' });
      const token = new URL(bo.invitationUrl).searchParams.get('token');
      const accepted = await fetch(base + '/api/auth/invitations/accept', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ token, password: 'quiet harbour 31' }),
      });
      assert.ok(accepted.ok, `accept: ${accepted.status}`);
      const tried = await fetch(base + '/api/auth/login', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ email: 'nobody@example.com', password: 'guessing-away-1' }),
      });
      assert.equal(tried.status, 401);

      const members = await openAt(page, base, 'members');
      const row = (email) => members.locator('table.member-list tbody tr').filter({ hasText: email });
      const own = row(admin.email);
      await own.getByText('You', { exact: true }).waitFor();
      assert.equal(await own.getByRole('combobox').inputValue(), 'admin');
      for (const control of [
        own.getByRole('combobox'),
        own.getByRole('button', { name: 'Reset…' }),
        own.getByRole('button', { name: 'Clear second factor…' }),
        own.getByRole('button', { name: 'Disable…' }),
      ]) {
        assert.ok(await control.isDisabled());
      }

      const attempts = members.locator('table.signins tbody tr').filter({ hasText: 'Unknown account' });
      await attempts.filter({ hasText: 'nobody@example.com' }).waitFor();

      const invite = members.getByRole('textbox', { name: 'Email address to invite' });
      await invite.fill(' cy@example.com ');
      await members.getByRole('button', { name: 'Invite', exact: true }).click();
      await members.getByText('Invitation link for cy@example.com').waitFor();
      await members.getByText(' — also sent by email.').waitFor();
      const link = await members.locator('code.link').textContent();
      assert.match(link, /\/accept-invitation\?token=|token=/);
      await sink.waitFor('cy@example.com', link);
      await row('cy@example.com').getByText('Invited, not yet activated').waitFor();

      await sink.close();
      await invite.fill('di@example.com');
      await members.getByRole('button', { name: 'Invite', exact: true }).click();
      await members.getByText('Invitation link for di@example.com').waitFor();
      await members.getByText(/^ — the email did not go out \(.+\); send the link yourself\.$/).waitFor();

      await row('cy@example.com').getByRole('button', { name: 'Withdraw…' }).click();
      const withdraw = page.getByRole('dialog', { name: 'Withdraw this invitation?' });
      await withdraw.getByText('The account for cy@example.com will be removed').waitFor();
      await withdraw.getByRole('button', { name: 'Withdraw' }).click();
      await withdraw.waitFor({ state: 'detached' });
      await row('cy@example.com').waitFor({ state: 'detached' });

      await row('bo@example.com').getByRole('button', { name: 'Disable…' }).click();
      const disable = page.getByRole('dialog', { name: 'Disable this account?' });
      await disable.getByRole('button', { name: 'Disable' }).click();
      await disable.waitFor({ state: 'detached' });
      await row('bo@example.com').getByText(/^\s*Disabled \d{4}\/\d{2}\/\d{2}\s*$/).waitFor();
      assert.equal(await row('bo@example.com').getByRole('button', { name: 'Reset…' }).count(), 0);
      await members.locator('table.signins').getByText('Access revoked by admin').first().waitFor();
      await row('bo@example.com').getByRole('button', { name: 'Enable' }).click();
      await row('bo@example.com').getByText('Active', { exact: true }).waitFor();

      const saved = page.waitForResponse((r) => r.url().endsWith('/role'));
      await row('bo@example.com').getByRole('combobox').selectOption({ label: 'Administrator' });
      assert.ok((await saved).ok());
      await page.reload();
      await page.waitForSelector('details#members[open]');
      await row('bo@example.com').waitFor();
      assert.equal(await row('bo@example.com').getByRole('combobox').inputValue(), 'admin');
    } finally {
      await sink.close();
    }
  },

  async 'security: an email code the mail server drops says why, and nothing says a code was sent'({ page, base, restart }) {
    const sink = await withMail(restart);
    try {
      sink.drop = true;
      await onSite(page, base);
      await page.goto(base + '/enrol-second-factor');
      const byEmail = page.getByRole('button', { name: /Code by email/ });
      await byEmail.click();
      await page.getByRole('alert').filter({ hasText: /^the email code could not be sent: send mail: / }).waitFor();
      assert.equal(await page.getByText(/code was sent/).count(), 0);
      sink.drop = false;
      await byEmail.click();
      await page.getByText(`A six-digit code was sent to ${admin.email}.`).waitFor();
    } finally {
      await sink.close();
    }
  },

  async 'security: a sign-in code mail that did not go out says so, and the resend is offered at once'({ page, base, restart }) {
    const sink = await withMail(restart);
    try {
      await onSite(page, base);
      const begun = await page.request.post(base + '/api/security/factors/email/begin');
      assert.equal(begun.status(), 204, await begun.text());
      const enrolment = await sink.waitFor(admin.email, 'Your Zorvane sign-in code is');
      const code = enrolment.data.match(/code is (\w+)\./)[1];
      const confirmed = await page.request.post(base + '/api/security/factors/email/confirm', { data: { code } });
      assert.ok(confirmed.ok(), `${confirmed.status()} ${await confirmed.text()}`);
      await page.request.post(base + '/api/auth/logout');

      sink.drop = true;
      await page.goto(base + '/login');
      await page.getByLabel('Email').fill(admin.email);
      await page.getByLabel('Password').fill(admin.password);
      await page.getByRole('button', { name: 'Log in' }).click();
      await page.getByText(/^The email code could not be sent \(send mail: .+\)\.$/).waitFor();
      await page.getByText('No code was emailed: send the email again, or enter one of your recovery codes.').waitFor();
      assert.equal(await page.getByText(/code we emailed|code was sent/).count(), 0);
      const resend = page.getByRole('button', { name: 'Send the email again', exact: true });
      assert.ok(await resend.isEnabled(), 'the resend waits after a mail that did not go out');

      // A resend the mail server drops again leaves it offered at once.
      await resend.click();
      await page.getByText(/^The email code could not be sent: send mail: .+\.$/).waitFor();
      assert.ok(await resend.isEnabled());

      sink.drop = false;
      await resend.click();
      await page.getByText('A new code is on its way.').waitFor();
      await page.getByText('The code we emailed you, or one of your recovery codes.').waitFor();
      await page.getByRole('button', { name: /^Send the email again \(\d+s\)$/ }).waitFor();
      assert.ok(await page.getByRole('button', { name: /^Send the email again/ }).isDisabled());
    } finally {
      await sink.close();
    }
  },

  async 'security: a resend to a mail server that never answers waits for its answer, one mail a press, and says how it went'({ page, base, restart }) {
    const sink = await withMail(restart);
    try {
      await onSite(page, base);
      const begun = await page.request.post(base + '/api/security/factors/email/begin');
      assert.equal(begun.status(), 204, await begun.text());
      const enrolment = await sink.waitFor(admin.email, 'Your Zorvane sign-in code is');
      const code = enrolment.data.match(/code is (\w+)\./)[1];
      const confirmed = await page.request.post(base + '/api/security/factors/email/confirm', { data: { code } });
      assert.ok(confirmed.ok(), `${confirmed.status()} ${await confirmed.text()}`);
      await page.request.post(base + '/api/auth/logout');

      // The sign-in's own mail does not go out, so the resend is offered at once.
      sink.drop = true;
      await page.goto(base + '/login');
      await page.getByLabel('Email').fill(admin.email);
      await page.getByLabel('Password').fill(admin.password);
      await page.getByRole('button', { name: 'Log in' }).click();
      const status = page.getByRole('status');
      await status.filter({ hasText: /^The email code could not be sent \(send mail: .+\)\.$/ }).waitFor();

      sink.silent = true;
      const before = sink.connections;
      await page.getByRole('button', { name: 'Send the email again', exact: true }).click();
      const sending = page.getByRole('button', { name: 'Sending the email…' });
      await sending.waitFor();
      assert.ok(await sending.isDisabled(), 'the resend waits for its answer');
      await status.filter({ hasText: 'Sending the email…' }).waitFor();
      // A second press while it waits asks for nothing.
      await sending.click({ force: true });
      await sending.click({ force: true });

      // The mail server never answers: the attempt ends on the server's limit,
      // and the live region says why.
      await status.filter({ hasText: /^The email code could not be sent: send mail: .+\.$/ }).waitFor({ timeout: 180_000 });
      const resend = page.getByRole('button', { name: 'Send the email again', exact: true });
      assert.ok(await resend.isEnabled(), 'offered again once the attempt has ended');
      assert.equal(sink.connections - before, 1, 'one attempt for the presses');
    } finally {
      await sink.close();
    }
  },
};

export const securityJourneys = signedInJourneys(journeys);
