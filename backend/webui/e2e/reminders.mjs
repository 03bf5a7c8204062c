// Journeys of the notification bell and panel, with reminders that the
// server's notifications runner made at its start: the count and its poll,
// the pages a reminder opens, dismissing, the panel opening by itself, and a
// reminder of another book.
import assert from 'node:assert/strict';
import { answersTaken, aTaskLater, countAnswers, landsOn, onSite, pauseClock, seedingRate, settled, signedInJourneys } from './journeys.mjs';
import { api } from './seed.mjs';

const bell = (page) => page.locator('header').getByRole('button', { name: /^Notifications/ });
const panel = (page) => page.getByRole('dialog', { name: 'Notifications' });
const reminderOf = (page, accountName) => panel(page).getByRole('listitem').filter({ hasText: accountName });

// A day every month has: the runner makes at least one reminder for it.
const day = 1;

// Starts the server again, so that its notifications runner makes the reminders
// of the accounts' days, and answers the waiting reminders once there are `atLeast`.
async function runReminders(page, restart, atLeast) {
  await restart(seedingRate);
  return settled(
    () => api(page, 'GET', '/api/notifications'),
    (list) => list.length >= atLeast,
  );
}

// The bell's accessible name once it reads `title`.
async function bellReads(page, title) {
  await page.locator('header').getByRole('button', { name: title, exact: true }).waitFor();
}

const journeys = {
  async 'reminders: the bell counts them, each opens its page, dismissing the last closes the panel, the count poll fetches only on a change'({ page, base, restart }) {
    await page.clock.install();
    await onSite(page, base);
    const card = await api(page, 'POST', '/api/accounts', { name: 'Visa Card', type: 'credit_card', institution: 'First Bank', statementDay: day });
    const loan = await api(page, 'POST', '/api/accounts', { name: 'Car Loan', type: 'loan', paymentDay: day });
    const waiting = await runReminders(page, restart, 2);
    const n = waiting.length;
    assert.ok(waiting.some((r) => r.kind === 'statement_reminder' && r.accountId === card.id));
    assert.ok(waiting.some((r) => r.kind === 'payment_reminder' && r.accountId === loan.id));

    const listRequests = [];
    page.on('request', (r) => new URL(r.url()).pathname === '/api/notifications' && listRequests.push(r));
    await countAnswers(page, '/api/notifications/unread-count');
    await page.goto(base + '/');
    await pauseClock(page);
    await bellReads(page, `Notifications (${n} waiting)`);
    assert.equal((await bell(page).textContent()).replace(/\D/g, ''), String(n), 'the badge shows the count');
    assert.equal(await panel(page).count(), 0, 'the panel does not open by itself by default');

    // The poll asks the count; it equals the list held, so no list is fetched.
    const listsBefore = listRequests.length;
    await page.clock.runFor(600_000);
    await settled(() => answersTaken(page), (c) => c >= 1);
    await aTaskLater(page);
    assert.equal(listRequests.length, listsBefore, 'no list request after an unchanged count');

    // A statement reminder opens the reconciliation page, a payment reminder the register.
    await bell(page).click();
    const statement = reminderOf(page, 'Visa Card').first().getByRole('link');
    assert.equal(await statement.getAttribute('title'), "Open this account's reconciliation page");
    assert.match(await reminderOf(page, 'Visa Card').first().textContent(), /First Bank.*Statement expected \w+ \d+, \d{4}/);
    await statement.click();
    await landsOn(page, `/accounts/${card.id}/reconcile`);
    await panel(page).waitFor({ state: 'detached' });
    await bell(page).click();
    const payment = reminderOf(page, 'Car Loan').first().getByRole('link');
    assert.equal(await payment.getAttribute('title'), "Open this account's transactions");
    assert.match(await reminderOf(page, 'Car Loan').first().textContent(), /Payment due \w+ \d+, \d{4}/);
    await payment.click();
    await landsOn(page, `/accounts/${loan.id}`);

    // Dismissing one by one: the panel stays until the last is gone.
    await bell(page).click();
    for (let left = n; left > 1; left--) {
      await panel(page).getByRole('button', { name: 'Dismiss', exact: true }).first().click();
      await bellReads(page, `Notifications (${left - 1} waiting)`);
      assert.equal(await panel(page).getByRole('listitem').count(), left - 1);
    }
    await panel(page).getByRole('button', { name: 'Dismiss', exact: true }).click();
    await panel(page).waitFor({ state: 'detached' });
    await bellReads(page, 'Notifications');
    await settled(
      () => api(page, 'GET', '/api/notifications'),
      (list) => list.length === 0,
    ).then((list) => assert.deepEqual(list, []));

    // New reminders reach the bell with the next poll; "Dismiss all" empties the list.
    await api(page, 'POST', '/api/accounts', { name: 'Savings', type: 'savings', statementDay: day });
    const more = await runReminders(page, restart, 1);
    await page.clock.runFor(600_000);
    await bellReads(page, `Notifications (${more.length} waiting)`);
    await bell(page).click();
    await panel(page).getByRole('button', { name: 'Dismiss all' }).click();
    await panel(page).waitFor({ state: 'detached' });
    await bellReads(page, 'Notifications');
    const after = await settled(
      () => api(page, 'GET', '/api/notifications'),
      (list) => list.length === 0,
    );
    assert.deepEqual(after, []);
    await bell(page).click();
    await panel(page).getByText('Nothing waiting. Reminders appear here once you set a statement day or a payment day on an account.').waitFor();
  },

  async 'reminders: the panel opens by itself once per page load when asked to, never when not; another book’s reminder names its book'({ page, base, restart }) {
    await onSite(page, base);
    const home = (await api(page, 'GET', '/api/books')).find((b) => b.isActive);
    await api(page, 'POST', '/api/accounts', { name: 'Everyday', type: 'checking', statementDay: day });
    const cabin = await api(page, 'POST', '/api/books', { name: 'Cabin' });
    await api(page, 'POST', `/api/books/${cabin.id}/switch`);
    const cabinCard = await api(page, 'POST', '/api/accounts', { name: 'Cabin Card', type: 'credit_card', statementDay: day });
    await api(page, 'POST', `/api/books/${home.id}/switch`);
    await api(page, 'PUT', '/api/notifications/preferences', { showOnSignin: true, emailEnabled: false });
    const waiting = await runReminders(page, restart, 2);
    assert.ok(waiting.some((r) => r.bookId === cabin.id));

    await page.goto(base + '/');
    await panel(page).waitFor();
    await panel(page).getByRole('button', { name: 'Close' }).click();
    await panel(page).waitFor({ state: 'detached' });
    // Moving between the layout's pages does not open it again.
    await page.getByRole('link', { name: 'Reports' }).click();
    await landsOn(page, '/reports');
    await page.getByRole('link', { name: 'Transactions' }).click();
    await landsOn(page, '/');
    assert.equal(await panel(page).count(), 0);

    // A new page load opens it again; the other book's reminder opens in this book and names its own.
    await page.reload();
    await panel(page).waitFor();
    await reminderOf(page, 'Cabin Card').getByRole('link').click();
    await landsOn(page, `/accounts/${cabinCard.id}/reconcile`);
    await page.getByRole('alert').filter({ hasText: 'This account is in the book "Cabin", not in the book open now. Switch to "Cabin" to see it.' }).waitFor();
    assert.equal((await api(page, 'GET', '/api/books')).find((b) => b.isActive).id, home.id, 'the book was not switched');
    await page.goto(`${base}/accounts/${cabinCard.id}`);
    await page.getByRole('alert').filter({ hasText: 'This account is in the book "Cabin"' }).waitFor();

    // Switched off, it never opens by itself, though reminders wait.
    await api(page, 'PUT', '/api/notifications/preferences', { showOnSignin: false, emailEnabled: false });
    await page.goto(base + '/');
    await bellReads(page, `Notifications (${waiting.length} waiting)`);
    await aTaskLater(page);
    assert.equal(await panel(page).count(), 0);
  },
};

export const reminderJourneys = signedInJourneys(journeys);
