// Journeys of statement reconciliation: the account's page with its history,
// missing statements, start, review and finish; the page of one
// reconciliation; and the sidebar's statement marks.
import assert from 'node:assert/strict';
import { landsOn, onSite, pauseClock, phoneIn, settled, signedInJourneys, slow } from './journeys.mjs';
import { api, createEach } from './seed.mjs';

const sidebar = (page) => page.getByTestId('sidebar');

async function account(page, name, more = {}) {
  return api(page, 'POST', '/api/accounts', { name, type: 'checking', ...more });
}

async function txn(page, accountId, date, payee, cents, status = 'cleared') {
  return api(page, 'POST', `/api/accounts/${accountId}/transactions`, { date, payee, amountCents: cents, status });
}

// A reconciliation started and finished through the server, with the given transactions.
export async function completed(page, accountId, start, end, startingCents, endingCents, ids) {
  const { reconciliation } = await api(page, 'POST', `/api/accounts/${accountId}/reconciliations`, {
    statementDate: end,
    ...(start ? { statementStartDate: start } : {}),
    startingBalanceCents: startingCents,
    statementEndingBalanceCents: endingCents,
  });
  await api(page, 'POST', `/api/reconciliations/${reconciliation.id}/finish`, { transactionIds: ids });
  return reconciliation;
}

const field = (page, label) => page.getByLabel(label, { exact: true });
const difference = (page) => page.getByTestId('difference');
const cleared = (page) => page.getByTestId('cleared-balance');
// The text of a figure once it reads `want` (figures follow ticks and answers
// a moment later); the last reading when it never does.
const settledText = (locator, want) => settled(() => locator.textContent(), (t) => t === want);
const tickOf = (page, id) => page.locator(`#txn-${id} input[type=checkbox]`);
const hint = 'Check off transactions until the difference is $0.00 to finish.';

// The start form: the statement's dates, then its starting and ending balances.
async function fillStart(page, start, end, starting, ending) {
  await field(page, 'Statement start date').fill(start);
  await field(page, 'Statement end date').fill(end);
  await page.getByPlaceholder('e.g. 1234.56').first().fill(starting);
  await page.getByPlaceholder('e.g. 1234.56').nth(1).fill(ending);
}

async function openReconcile(page, base, accountId, query = '') {
  await page.goto(`${base}/accounts/${accountId}/reconcile${query}`);
  await page.getByRole('heading', { name: 'Reconciliation History' }).waitFor();
}

// What of the review's rows a screen shows: the rows wholly between the
// foot of the table's head and the top of the footer with Finish (or the
// window's edges), and that room's height. Element geometry, read in the page.
const rowsInSight = (p) =>
  p.evaluate(() => {
    const main = document.querySelector('main.content').getBoundingClientRect();
    const head = document.querySelector('table.candidates thead').getBoundingClientRect();
    const foot = [...document.querySelectorAll('main button')].find((b) => b.textContent.trim() === 'Finish reconciliation').closest('div').getBoundingClientRect();
    const top = Math.max(main.top, 0, head.bottom);
    const bottom = Math.min(main.bottom, window.innerHeight, foot.top);
    const rows = [...document.querySelectorAll('table.candidates tbody tr[id^="txn-"]')];
    const seen = rows.filter((r) => {
      const b = r.getBoundingClientRect();
      return b.top >= top - 1 && b.bottom <= bottom + 1;
    });
    const at = seen.map((r) => Number(r.dataset.winRow));
    return { height: Math.round(bottom - top), rows: seen.length, first: Math.min(...at), last: Math.max(-1, ...at) };
  });

/** Whether `locator`'s middle is in the window and it is what a tap there reaches. */
const tappable = (locator) =>
  locator.evaluate((el) => {
    const b = el.getBoundingClientRect();
    const x = b.left + b.width / 2;
    const y = b.top + b.height / 2;
    return x >= 0 && y >= 0 && x <= window.innerWidth && y <= window.innerHeight && el.contains(document.elementFromPoint(x, y));
  });

const journeys = {
  async 'reconciliation: a first reconciliation that adds up finishes on its own'({ page, base }) {
    await onSite(page, base);
    const a = await account(page, 'Checking');
    await txn(page, a.id, '2024-03-05', 'Salary', 100000);
    await txn(page, a.id, '2024-03-10', 'Rent', -20000);
    await openReconcile(page, base, a.id);
    await page.getByText('No reconciliations yet for this account.').waitFor();
    const create = page.getByRole('button', { name: 'Create reconciliation' });
    await create.click();
    assert.equal(await create.count(), 0, 'the button goes once the form shows');
    await fillStart(page, '2024-03-01', '2024-03-31', '0.00', '800.00');
    assert.ok(await page.getByLabel('Auto-finish if balanced').isChecked());
    await page.getByRole('button', { name: 'Start reconciling' }).click();
    await page.getByText('Reconciliation completed.').waitFor();
    await page.locator('.history').getByText(/^Completed /).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Create reconciliation' }).count(), 0, 'with a history there is no create button');
    const [r] = await api(page, 'GET', `/api/accounts/${a.id}/reconciliations`);
    assert.ok(r.completedAt, 'the server has it completed');

    // In the register those rows read "reconciled" and offer only the envelope-only Edit.
    await page.goto(`${base}/accounts/${a.id}`);
    const rent = page.locator('tbody tr[id^="txn-"]').filter({ hasText: 'Rent' });
    await rent.waitFor();
    assert.equal((await rent.locator('td').nth(3).textContent()).trim(), 'reconciled');
    assert.equal(await rent.getByRole('button', { name: 'Delete' }).count(), 0);
    await rent.getByRole('button', { name: 'Edit' }).click();
    // The row keeps its payee as text (a full edit would turn it into a field) and gains the envelope choice.
    await rent.getByRole('combobox', { name: 'Envelope' }).waitFor();

    // A new account's opening balance is cleared and dated before its first
    // statement: the statement's own rows balance it in one step.
    const savings = await account(page, 'Savings');
    const opening = await api(page, 'POST', `/api/accounts/${savings.id}/initial-balance`, { date: '2026-10-31', amountCents: 481233 });
    const november = [];
    for (const [date, payee, cents] of [['2026-11-02', 'Payroll', 120000], ['2026-11-09', 'Grocer', -21506], ['2026-11-20', 'Power bill', -10700]]) {
      november.push(await txn(page, savings.id, date, payee, cents));
    }
    await openReconcile(page, base, savings.id);
    await page.getByRole('button', { name: 'Create reconciliation' }).click();
    await fillStart(page, '2026-11-01', '2026-11-30', '4812.33', '5690.27');
    const sent = page.waitForRequest((r) => r.url().endsWith('/finish') && r.method() === 'POST');
    await page.getByRole('button', { name: 'Start reconciling' }).click();
    const ids = JSON.parse((await sent).postData()).transactionIds;
    assert.deepEqual([...ids].sort(), november.map((t) => t.id).sort());
    assert.ok(!ids.includes(opening.id), 'the opening balance belongs to no statement of this period');
    await page.getByText('Reconciliation completed.').waitFor();
  },

  async 'reconciliation: the review: difference, ticks, date range, hidden ticks, added rows and a refused finish'({ page, base }) {
    await onSite(page, base);
    const acct = await account(page, 'Checking');
    const older = await txn(page, acct.id, '2024-02-20', 'Older fee', -3000);
    const salary = await txn(page, acct.id, '2024-03-05', 'Salary', 100000);
    const rent = await txn(page, acct.id, '2024-03-10', 'Rent', -20000);
    const shop = await txn(page, acct.id, '2024-03-12', 'Shop', -5000, 'pending');
    await openReconcile(page, base, acct.id);
    await page.getByRole('button', { name: 'Create reconciliation' }).click();
    await fillStart(page, '2024-03-01', '2024-03-31', '0.00', '750.00');
    await page.getByLabel('Auto-finish if balanced').uncheck();
    await page.getByRole('button', { name: 'Start reconciling' }).click();

    // The cleared ones of the period are ticked; the older one, dated before its start, is not: 800 against 750.
    await difference(page).waitFor();
    assert.equal(await settledText(cleared(page), '$800.00'), '$800.00');
    assert.equal(await settledText(difference(page), '-$50.00'), '-$50.00');
    assert.equal(await difference(page).evaluate((e) => getComputedStyle(e).color), 'rgb(128, 87, 0)');
    await page.getByText(hint).waitFor();
    assert.ok(await page.getByRole('button', { name: 'Finish reconciliation' }).isDisabled());
    assert.equal(await page.locator(`#txn-${older.id}`).count(), 0, 'the range hides the older row');
    await tickOf(page, shop.id).check();
    await page.waitForFunction(() => document.querySelector('[data-testid=difference]')?.textContent === '$0.00');
    assert.equal(await difference(page).evaluate((e) => getComputedStyle(e).color), 'rgb(0, 107, 72)');
    await page.getByText(hint).waitFor({ state: 'hidden' });
    assert.ok(await page.getByRole('button', { name: 'Finish reconciliation' }).isEnabled());

    // An earlier end date drops the rows after it, and their ticks.
    await field(page, 'Statement end date').fill('2024-03-08');
    await field(page, 'Statement end date').dispatchEvent('change');
    await page.locator(`#txn-${rent.id}`).waitFor({ state: 'detached' });
    assert.equal(await settledText(cleared(page), '$1,000.00'), '$1,000.00');
    await field(page, 'Statement end date').fill('2024-03-31');
    await field(page, 'Statement end date').dispatchEvent('change');
    await page.locator(`#txn-${rent.id}`).waitFor();
    assert.ok(!(await tickOf(page, rent.id).isChecked()), 'a row back among the candidates comes back unticked');
    await tickOf(page, rent.id).check();
    await tickOf(page, shop.id).check();
    await page.waitForFunction(() => document.querySelector('[data-testid=difference]')?.textContent === '$0.00');

    // Without the range the older row shows, unticked; ticked by hand and
    // hidden again, it still counts, and the page says so.
    await page.getByLabel('Restrict to date range').uncheck();
    await page.locator(`#txn-${older.id}`).waitFor();
    assert.ok(!(await tickOf(page, older.id).isChecked()));
    await tickOf(page, older.id).check();
    await page.getByLabel('Restrict to date range').check();
    await page.locator(`#txn-${older.id}`).waitFor({ state: 'detached' });
    assert.equal(await settledText(difference(page), '$30.00'), '$30.00');
    await page.getByText('One ticked transaction is dated before the start date and hidden by “Restrict to date range”', { exact: false }).waitFor();
    await field(page, 'Ending balance').fill('720.00');
    await field(page, 'Ending balance').dispatchEvent('change');
    assert.equal(await settledText(difference(page), '$0.00'), '$0.00');

    // A transaction added in the review is on the statement: saved cleared, and ticked. Without an envelope it says what is missing.
    await page.getByRole('button', { name: 'Add transaction' }).click();
    const form = page.getByRole('form', { name: 'Add transaction' });
    await form.getByLabel('Date').fill('2024-03-20');
    await form.getByLabel('Payee').fill('Refund');
    await form.getByLabel('Amount').fill('5.00');
    assert.equal(await form.getByLabel('Status').inputValue(), 'cleared');
    await form.getByRole('button', { name: 'Save' }).click();
    await form.getByRole('alert').filter({ hasText: 'Choose an envelope for every split' }).waitFor();
    const envelope = form.getByRole('combobox', { name: 'Envelope' });
    await envelope.click();
    await envelope.fill('Income');
    await page.getByRole('listbox').getByRole('option', { name: 'Income', exact: true }).click();
    await form.getByRole('button', { name: 'Save' }).click();
    const added = page.locator('tr', { hasText: 'Refund' });
    await added.waitFor();
    await form.waitFor({ state: 'detached' });
    assert.ok(await added.locator('input[type=checkbox]').isChecked(), 'the added row is ticked');
    const refund = (await api(page, 'GET', `/api/accounts/${acct.id}/transactions`)).find((t) => t.payee === 'Refund');
    assert.equal(refund.status, 'cleared');
    assert.equal(await settledText(difference(page), '-$5.00'), '-$5.00');
    await added.locator('input[type=checkbox]').uncheck();
    assert.equal(await settledText(difference(page), '$0.00'), '$0.00');

    // Another tab changes a ticked amount: the server refuses, in money, the
    // figures shown are read again, and it is no fault to report.
    const current = await api(page, 'GET', `/api/transactions/${rent.id}`);
    await api(page, 'PUT', `/api/transactions/${rent.id}`, { date: current.date, payee: current.payee, amountCents: -21000, status: 'cleared', version: current.version });
    await page.getByRole('button', { name: 'Finish reconciliation' }).click();
    const refusal = page.getByRole('alert').filter({ hasText: 'The ticked transactions total' });
    await refusal.waitFor();
    assert.match((await refusal.textContent()).trim(), /^The ticked transactions total \$[\d,]+\.\d\d; the statement expects \$[\d,]+\.\d\d \(\$10\.00 apart\)\./);
    assert.doesNotMatch(await refusal.textContent(), /cents|delta/);
    assert.equal(await refusal.getByRole('button', { name: 'Report this' }).count(), 0);
    assert.equal(await settledText(difference(page), '$10.00'), '$10.00');
    await page.locator(`#txn-${rent.id}`).filter({ hasText: '-$210.00' }).waitFor();
    assert.ok(await page.getByRole('button', { name: 'Finish reconciliation' }).isDisabled());

    // The statement's balance set to match, the finish goes through, and it carried the hidden older row.
    await field(page, 'Ending balance').fill('710.00');
    await field(page, 'Ending balance').dispatchEvent('change');
    assert.equal(await settledText(difference(page), '$0.00'), '$0.00');
    const sent = page.waitForRequest((r) => r.url().endsWith('/finish') && r.method() === 'POST');
    await page.getByRole('button', { name: 'Finish reconciliation' }).click();
    const ids = JSON.parse((await sent).postData()).transactionIds;
    assert.deepEqual([...ids].sort(), [older.id, salary.id, rent.id, shop.id].sort());
    await page.getByText('Reconciliation completed.').waitFor();
  },

  'reconciliation: thousands of candidates are drawn a window at a time, and all of them count': slow(async ({ page, base }) => {
    await onSite(page, base);
    const acct = await account(page, 'Old account');
    // Pending, so that nothing starts ticked: one request each (an import would clear them).
    await createEach(
      page,
      acct.id,
      Array.from({ length: 2000 }, (_, day) => {
        const date = new Date(Date.UTC(2018, 0, 1 + Math.floor(day / 2))).toISOString().slice(0, 10);
        return { date, payee: `Payee ${day}`, amountCents: -100, status: 'pending' };
      }),
    );
    await openReconcile(page, base, acct.id);
    await page.getByRole('button', { name: 'Create reconciliation' }).click();
    await field(page, 'Statement start date').fill('2018-01-01');
    await field(page, 'Statement end date').fill('2024-12-31');
    await page.getByPlaceholder('e.g. 1234.56').first().fill('0.00');
    await page.getByPlaceholder('e.g. 1234.56').nth(1).fill('-2000.00');
    await page.getByRole('button', { name: 'Start reconciling' }).click();
    await difference(page).waitFor();
    const drawn = await page.locator('tr[id^="txn-"]').count();
    assert.ok(drawn > 0 && drawn < 200, `rows drawn: ${drawn}`);
    await page.getByRole('checkbox', { name: 'Cleared', exact: true }).check();
    await page.waitForFunction(() => document.querySelector('[data-testid=difference]')?.textContent === '$0.00');
    assert.equal(await settledText(cleared(page), '-$2,000.00'), '-$2,000.00');
    // The page scrolled to the end (the rows scroll with it), the last rows are drawn.
    await page.locator('main.content').evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.getByText('Payee 1999').waitFor();
  }),

  async 'reconciliation: a missing statement after a completed one fills the next period, locked to it'({ page, base }) {
    await onSite(page, base);
    const acct = await account(page, 'Checking');
    const march = await txn(page, acct.id, '2024-03-05', 'Salary', 100000);
    await txn(page, acct.id, '2024-04-03', 'Groceries', -4500);
    await completed(page, acct.id, '2024-03-01', '2024-03-31', 0, 100000, [march.id]);
    await openReconcile(page, base, acct.id);
    const rows = page.locator('.history tbody tr');
    await rows.first().waitFor();
    assert.match(await rows.nth(0).textContent(), /Missing statement/);
    assert.match(await rows.nth(1).textContent(), /Completed/);
    await rows.nth(0).getByRole('button', { name: 'Create' }).click();
    assert.equal(await field(page, 'Statement start date').inputValue(), '2024-04-01');
    const starting = page.getByPlaceholder('e.g. 1234.56').first();
    assert.equal(await starting.inputValue(), '1000.00');
    assert.ok(await starting.evaluate((e) => e.readOnly), 'the starting balance is locked');
    await page.getByRole('img', { name: 'Why is starting balance locked?' }).waitFor();
  },

  async 'reconciliation: the import summary opens the form filled and in view'({ page, base }) {
    await onSite(page, base);
    const acct = await account(page, 'Checking');
    await page.setViewportSize({ width: 1200, height: 420 });
    await openReconcile(page, base, acct.id, '?statementDate=2024-03-31&statementEndingBalance=720.00');
    const form = page.getByRole('form', { name: 'Start a reconciliation' });
    await form.waitFor();
    assert.equal(await field(page, 'Statement end date').inputValue(), '2024-03-31');
    assert.equal(await page.getByPlaceholder('e.g. 1234.56').nth(1).inputValue(), '720.00');
    await page.waitForFunction(() => {
      const r = document.querySelector('form[aria-label="Start a reconciliation"]').getBoundingClientRect();
      return r.top >= 0 && r.bottom <= window.innerHeight;
    });
  },

  async 'reconciliation: the page of one reconciliation: completed, in progress, deleted, unknown'({ page, base }) {
    await onSite(page, base);
    const acct = await account(page, 'Checking');
    const salary = await txn(page, acct.id, '2024-03-05', 'Salary', 100000);
    const done = await completed(page, acct.id, '2024-03-01', '2024-03-31', 5000, 105000, [salary.id]);
    await txn(page, acct.id, '2024-03-20', 'Late entry', -1500);

    await page.goto(`${base}/reconciliations/${done.id}?accountId=${acct.id}`);
    await page.getByText(/reconciliation history$/).waitFor();
    await cleared(page).waitFor();
    assert.equal(await settledText(cleared(page), '$1,000.00'), '$1,000.00');
    assert.equal(await page.locator('main input[type=checkbox]').count(), 0);
    assert.equal(await page.getByText('Difference').count(), 0);
    assert.equal(await page.locator('main button:not(.sort)').count(), 0, 'nothing to press but the column heads');
    const later = page.getByRole('table', { name: 'Unreconciled transactions in this period' });
    await later.getByText('Late entry').waitFor();

    // One in progress: the late entry, dated before its start, is not ticked
    // until it is shown and ticked by hand; finishing it then turns the page
    // into the completed view.
    const { reconciliation: wip } = await api(page, 'POST', `/api/accounts/${acct.id}/reconciliations`, {
      statementStartDate: '2024-04-01', statementDate: '2024-04-30', startingBalanceCents: 105000, statementEndingBalanceCents: 103500,
    });
    await page.goto(`${base}/reconciliations/${wip.id}?accountId=${acct.id}`);
    await difference(page).waitFor();
    assert.equal(await settledText(difference(page), '-$15.00'), '-$15.00');
    await page.getByLabel('Restrict to date range').uncheck();
    await page.getByRole('row', { name: /Late entry/ }).getByRole('checkbox').check();
    assert.equal(await settledText(difference(page), '$0.00'), '$0.00');
    await page.getByRole('button', { name: 'Finish reconciliation' }).click();
    await page.getByText(/^Completed /).waitFor();
    assert.equal(await page.getByText('Difference').count(), 0);

    // Deleting goes back to the history, without it.
    const { reconciliation: gone } = await api(page, 'POST', `/api/accounts/${acct.id}/reconciliations`, {
      statementStartDate: '2024-05-01', statementDate: '2024-05-31', startingBalanceCents: 103500, statementEndingBalanceCents: 90000,
    });
    await page.goto(`${base}/reconciliations/${gone.id}?accountId=${acct.id}`);
    await page.getByRole('button', { name: 'Delete this reconciliation' }).click();
    await landsOn(page, `/accounts/${acct.id}/reconcile`);
    await page.locator(`.history tr[data-reconciliation-id="${wip.id}"]`).waitFor();
    assert.equal(await page.locator(`.history tr[data-reconciliation-id="${gone.id}"]`).count(), 0);

    await page.goto(`${base}/reconciliations/00000000-0000-4000-8000-000000000000`);
    await page.getByRole('alert').filter({ hasText: 'reconciliation not found' }).waitFor();
    assert.equal(await page.locator('table').count(), 0);
  },

  async 'reconciliation: statement marks show on reconciliation routes and follow a finish'({ page, base }) {
    await onSite(page, base);
    const acct = await account(page, 'Card', { statementDay: 1 });
    const [status] = await api(page, 'GET', '/api/reconciliations/statement-status');
    const mark = sidebar(page).locator(`a[data-account-id="${acct.id}"] .statement-mark.missing`);
    await page.goto(base + '/reconcile');
    await page.getByRole('heading', { name: 'Reconciliation' }).waitFor();
    await mark.waitFor();
    assert.match(await mark.getAttribute('title'), /^The statement of .+ has not been reconciled yet$/);
    await page.goto(base + '/');
    await sidebar(page).getByText('Card').waitFor();
    assert.equal(await sidebar(page).locator('.statement-mark').count(), 0, 'no marks outside reconciliation');

    await openReconcile(page, base, acct.id);
    await mark.waitFor();
    await page.getByRole('button', { name: 'Create reconciliation' }).click();
    await field(page, 'Statement end date').fill(status.expectedStatementDate);
    await page.getByPlaceholder('e.g. 1234.56').first().fill('0.00');
    await page.getByPlaceholder('e.g. 1234.56').nth(1).fill('0.00');
    await field(page, 'Statement start date').fill(status.expectedStatementDate);
    await page.getByRole('button', { name: 'Start reconciling' }).click();
    await page.getByText('Reconciliation completed.').waitFor();
    await mark.waitFor({ state: 'detached' });
  },

  async 'reconciliation: a failing status route is asked again only after growing pauses'({ page, base }) {
    await onSite(page, base);
    await account(page, 'Card', { statementDay: 1 });
    let asked = 0;
    await page.route('**/api/reconciliations/statement-status', (route) => {
      asked++;
      return route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"down"}' });
    });
    await page.clock.install();
    const first = page.waitForRequest('**/api/reconciliations/statement-status');
    await page.goto(base + '/reconcile');
    await page.getByRole('heading', { name: 'Reconciliation' }).waitFor();
    await first;
    await pauseClock(page);
    // Ten minutes of the page's clock in steps of 5 s; after each step a round trip of the page's own lets
    // an answer already on its way arrive before the clock moves on.
    for (let t = 0; t < 600_000; t += 5_000) {
      await page.clock.runFor(5_000);
      await page.evaluate(() => fetch('/healthz').then((r) => r.text()));
    }
    // The first ask, then after pauses of 5, 10, 20, 40, 80, 160 and 300 s. Until the clock is stopped the page
    // runs in real time, and stopping it ends the pause then running at once: seven asks in the ten minutes that
    // follow, or eight when the machine took long enough before the stop for a pause or two to end in real time
    // (each later pause then ends earlier in the ten minutes). Never fewer, never more: the pauses grow.
    assert.ok(asked >= 7 && asked <= 8, `asked ${asked} times in ten minutes`);
  },
  async 'reconciliation: on phones and a laptop, with touch, the rows to tick fill the window, one swipe scrolls to the last and Finish stays in reach, started or opened again'({ page, context, base }) {
    await onSite(page, base);
    const acct = await account(page, 'Checking');
    const count = 40;
    await createEach(page, acct.id, Array.from({ length: count }, (_, i) => ({
      date: `2024-03-${String(1 + (i % 28)).padStart(2, '0')}`, payee: `Corner shop ${i + 1}`, amountCents: -(1000 + i), status: 'pending',
    })));
    const sizes = [
      { viewport: { width: 360, height: 800 }, mobile: true },
      { viewport: { width: 390, height: 844 }, mobile: true },
      { viewport: { width: 1366, height: 768 }, mobile: false },
    ];
    for (const { viewport, mobile } of sizes) {
      const { phone, page: p } = mobile
        ? await phoneIn(context, viewport)
        : await context.browser().newContext({ locale: 'en-US', timezoneId: 'UTC', viewport, hasTouch: true, storageState: await context.storageState() }).then(async (phone) => ({ phone, page: await phone.newPage() }));
      try {
        const cdp = await phone.newCDPSession(p);
        // A finger swiping up the window's middle by `by` pixels, in steps.
        const swipe = async (by) => {
          const x = Math.round(viewport.width / 2);
          const y = Math.round(viewport.height * 0.7);
          const touch = (type, points) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points.map(([x, y]) => ({ x, y })) });
          await touch('touchStart', [[x, y]]);
          for (let dy = 20; dy <= by; dy += 20) await touch('touchMove', [[x, y - dy]]);
          await touch('touchEnd', []);
          // The fling that follows, until the page stands still.
          await p.waitForFunction(() => {
            const top = document.querySelector('main.content').scrollTop;
            const still = window.lastScrollTop === top;
            window.lastScrollTop = top;
            return still;
          }, null, { polling: 200 });
        };
        const at = (how) => `${viewport.width}x${viewport.height}, ${how}`;
        // Swipes until the last row is in sight (a bounded number of them); then it can be ticked.
        const toTheLast = async (how) => {
          let sight = await rowsInSight(p);
          for (let i = 0; i < 30 && sight.last < count - 1; i++) {
            await swipe(Math.round(viewport.height / 2));
            sight = await rowsInSight(p);
          }
          assert.equal(sight.last, count - 1, at(`${how}: the last row comes into sight`));
          const last = p.locator(`table.candidates tbody tr[data-win-row="${count - 1}"] input[type=checkbox]`);
          await last.tap();
          assert.ok(await last.isChecked(), at(`${how}: the last row is ticked`));
          assert.ok(await tappable(p.getByRole('button', { name: 'Finish reconciliation' })), at(`${how}: Finish is in reach`));
        };
        const measure = async (how) => {
          await p.locator('table.candidates tbody tr[data-win-row="0"]').waitFor();
          // One swipe takes the fields above the rows out of sight.
          await swipe(viewport.height);
          const sight = await rowsInSight(p);
          // A phone stacks each row on two lines (its amount in sight beside its box, its Edit and Delete a finger's size below).
          const least = mobile ? 5 : 8;
          assert.ok(sight.rows >= least, at(`${how}: ${sight.rows} rows in sight in ${sight.height} px`));
          assert.ok(await tappable(p.getByRole('button', { name: 'Finish reconciliation' })), at(`${how}: Finish is in reach`));
          if (mobile) {
            // A row's Edit and Delete: each at least 44 px a side, 8 px or more apart.
            const first = p.locator(`table.candidates tbody tr[data-win-row="${sight.first}"]`);
            const [edit, del] = await Promise.all(['Edit', 'Delete'].map((name) => first.getByRole('button', { name }).boundingBox()));
            for (const b of [edit, del]) assert.ok(b.width >= 44 && b.height >= 44, at(`${how}: a row's button is ${b.width}x${b.height}`));
            assert.ok(del.x - (edit.x + edit.width) >= 8, at(`${how}: Edit and Delete ${del.x - (edit.x + edit.width)} px apart`));
          }
          await toTheLast(how);
        };

        await p.goto(`${base}/accounts/${acct.id}/reconcile`);
        await p.getByRole('heading', { name: 'Reconciliation History' }).waitFor();
        await p.getByRole('button', { name: 'Create reconciliation' }).tap();
        await fillStart(p, '2024-03-01', '2024-03-31', '0.00', '-100.00');
        await p.getByLabel('Auto-finish if balanced').uncheck();
        await p.getByRole('button', { name: 'Start reconciling' }).tap();
        await measure('just started');

        // Opened again from the history: the page of the reconciliation in progress.
        await p.goto(`${base}/accounts/${acct.id}/reconcile`);
        await p.getByRole('link', { name: 'View' }).tap();
        await p.getByRole('button', { name: 'Delete this reconciliation' }).waitFor();
        await measure('opened again');
        const remove = p.getByRole('button', { name: 'Delete this reconciliation' });
        assert.ok(await tappable(remove), at('Delete is in reach'));
        await remove.tap();
        await landsOn(p, `/accounts/${acct.id}/reconcile`);
      } finally {
        await phone.close();
      }
    }
  },
};

export const reconcileJourneys = signedInJourneys(journeys);
