// Journeys of the summary pages: the dashboard, the reports, the budget page
// with its line items, and Stuff by Budget.
import assert from 'node:assert/strict';
import { account, api, envelope, lineItem, txn } from './seed.mjs';
import { eventWait, landsOn, onSite, signedInJourneys, signedIn, slow } from './journeys.mjs';
import { lowContrasts } from './contrast.mjs';

const today = new Date().toISOString().slice(0, 10);
const monthStart = today.slice(0, 8) + '01';
const usd = new Intl.NumberFormat('en-US', { style: 'currency', currency: 'USD' });
const money = (cents) => usd.format(cents / 100);


// The rows of a chart's fallback table: label, then one text per series.
async function chartTable(page, caption) {
  const table = page.locator('canvas table', { has: page.locator('caption', { hasText: caption }) });
  await table.waitFor({ state: 'attached' });
  return table.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.children].map((c) => c.textContent.trim())));
}

// The chart code's chunk, watched for on every page load.
function watchChartCode(page) {
  const seen = [];
  page.on('response', (r) => {
    if (/\/assets\/charts-[^/]*\.js$/.test(new URL(r.url()).pathname)) seen.push(r.url());
  });
  return seen;
}

// Polls a condition of the journey's own records.
async function until(condition, ms = eventWait) {
  const end = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 25));
  }
}

// The report requests sent from now on.
function watchReports(page) {
  const sent = [];
  page.on('request', (r) => {
    const p = new URL(r.url()).pathname;
    if (p.startsWith('/api/reports/')) sent.push(p);
  });
  return sent;
}

async function choose(page, combobox, option) {
  await combobox.click();
  await page.getByRole('listbox').getByRole('option', { name: option, exact: true }).click();
}

const expenseTableRows = (page) =>
  page.getByRole('table', { name: 'Expense budgets' }).locator('tbody tr').evaluateAll((trs) => trs.map((tr) => tr.children[2].textContent.trim()));

const runs = {
  async 'dashboard: empty book, totals with an archived account, ten newest rows linking to registers, chart code only where charts are'({ page, base }) {
    const chartCode = watchChartCode(page);
    await signedIn(page, base);
    await page.getByText('No transactions yet.').waitFor();

    const a = await account(page, 'Checking');
    const b = await account(page, 'Old savings');
    const food = await envelope(page, 'Food');
    for (let i = 1; i <= 11; i++) await txn(page, a.id, 1000 * i, undefined, 'Pay ' + i, `2025-01-${String(i).padStart(2, '0')}`);
    await txn(page, a.id, -2500, food.id, 'Grocer', '2025-01-20');
    await txn(page, b.id, 70000, undefined, 'Opening', '2024-12-01');
    await api(page, 'POST', `/api/accounts/${b.id}/archive`);

    await page.reload();
    const accounts = await api(page, 'GET', '/api/accounts');
    const total = accounts.reduce((s, x) => s + x.balanceCents, 0);
    assert.equal(total, 66000 - 2500 + 70000);
    await page.getByTestId('total-across-accounts').filter({ hasText: money(total) }).waitFor();
    const { readyToBudgetCents } = await api(page, 'GET', '/api/budget/ready-to-budget');
    await page.getByTestId('ready-to-budget').filter({ hasText: money(readyToBudgetCents) }).waitFor();

    const rows = page.locator('table.recent tbody tr');
    await rows.nth(9).waitFor();
    assert.equal(await rows.count(), 10);
    assert.deepEqual((await rows.locator('td:nth-child(3)').allTextContents()).map((t) => t.trim()), [
      'Grocer',
      ...Array.from({ length: 9 }, (_, i) => 'Pay ' + (11 - i)),
    ]);
    for (const href of await rows.getByRole('link').evaluateAll((as) => as.map((x) => x.getAttribute('href')))) assert.equal(href, `/accounts/${a.id}`);

    await rows.first().getByRole('link', { name: 'Checking' }).click();
    await landsOn(page, `/accounts/${a.id}`);
    await page.goto(base + `/accounts/${a.id}`);
    await page.getByTestId('sidebar').getByText('All Accounts').waitFor();
    assert.deepEqual(chartCode, [], 'the dashboard and a register load no chart code');

    await page.getByRole('link', { name: 'Reports' }).click();
    await page.getByRole('heading', { name: 'Money in vs. money out' }).waitFor();
    await page.waitForFunction(() => performance.getEntriesByType('resource').some((e) => /\/assets\/charts-/.test(e.name)));
    assert.equal(chartCode.length, 1);
    await page.goto(base + '/budget');
    await page.getByRole('heading', { name: 'Actual vs. Budgeted' }).waitFor();
    await page.waitForFunction(() => performance.getEntriesByType('resource').some((e) => /\/assets\/charts-/.test(e.name)));
  },

  async 'reports: grouping without reloads, the range error, eight slices and Other, transfers left out of income and expense'({ page, base }) {
    await onSite(page, base);
    const a = await account(page, 'Checking', 'Bank A');
    const b = await account(page, 'Wallet');
    const stack = await api(page, 'POST', '/api/stacks', { name: 'Home' });
    const envelopes = [];
    for (let i = 1; i <= 10; i++) envelopes.push(await envelope(page, 'Env ' + String(i).padStart(2, '0'), i <= 5 ? stack.id : undefined));
    await txn(page, a.id, 500000, undefined, 'Salary');
    for (const [i, e] of envelopes.entries()) await txn(page, i % 2 ? a.id : b.id, -100 * (i + 1), e.id, 'Shop ' + i);

    const sent = watchReports(page);
    await page.goto(base + '/reports');
    const groups = page.locator('table.groups tbody tr');
    await groups.nth(1).waitFor();
    const labels = async () => (await groups.locator('td:first-child').allTextContents()).map((t) => t.trim()).sort();
    const chooseGroup = (name) => choose(page, page.getByRole('combobox', { name: 'Group by' }), name);

    await chooseGroup('Institution');
    await groups.filter({ hasText: 'No institution' }).waitFor();
    assert.deepEqual(await labels(), ['Bank A', 'No institution']);
    await chooseGroup('Stack');
    await groups.filter({ hasText: 'Ungrouped' }).waitFor();
    assert.deepEqual(await labels(), ['Default', 'Home', 'Ungrouped'], 'Income sits in the system stack');
    await chooseGroup('Envelope');
    await groups.nth(10).waitFor();
    assert.equal(await groups.count(), 11, 'ten expense envelopes and Income');
    assert.deepEqual(sent.sort(), ['/api/reports/by-account', '/api/reports/by-envelope'], 'grouping sends no request');

    // Ten spending envelopes: eight slices and "Other" with the two smallest (1.00 + 2.00).
    const slices = await chartTable(page, 'Expense Breakdown');
    assert.deepEqual(slices.map((r) => r[0]), ['Env 10', 'Env 09', 'Env 08', 'Env 07', 'Env 06', 'Env 05', 'Env 04', 'Env 03', 'Other']);
    assert.equal(slices[8][1], '$3.00');

    const monthly = await chartTable(page, 'Money in vs. money out');
    assert.equal(monthly.length, 1);
    assert.deepEqual(monthly[0].slice(1), ['$5,000.00', '$55.00']);

    // A transfer between the two accounts changes neither series; a plain
    // expense of 10.00 made with it shows that the chart was reloaded.
    const out = await txn(page, a.id, -20000, undefined, 'To wallet');
    const into = await txn(page, b.id, 20000, undefined, 'From checking');
    await api(page, 'POST', '/api/transactions/transfer', { transactionIds: [out.id, into.id] });
    await txn(page, b.id, -1000, envelopes[0].id, 'Shop again');

    sent.length = 0;
    await page.getByLabel('From').fill(monthStart);
    await until(() => sent.length >= 2);
    assert.deepEqual([...sent].sort(), ['/api/reports/by-account', '/api/reports/by-envelope'], 'a new From sends both');
    await page.locator('canvas table', { has: page.locator('caption', { hasText: 'Money in vs. money out' }) }).getByText('$65.00').waitFor({ state: 'attached' });
    assert.deepEqual((await chartTable(page, 'Money in vs. money out'))[0].slice(1), ['$5,000.00', '$65.00']);

    await page.getByLabel('To').fill('2000-01-01');
    await page.getByRole('alert').filter({ hasText: 'invalid date range' }).waitFor();
  },

  'budget: signed amounts, the fill check, a new envelope from the form, totals, the Show choice, reordering whole and narrowed': slow(async ({ page, base }) => {
    await page.goto(base + '/budget');
    await page.getByText('No expense budgets defined yet.').waitFor();

    await choose(page, page.getByRole('combobox', { name: 'Chart type' }), 'Budgeted totals');
    await page.getByText('No budget line items in this range.').waitFor();
    await choose(page, page.getByRole('combobox', { name: 'Chart type' }), 'Bar');

    await page.getByRole('button', { name: 'Add income budget' }).click();
    const income = page.getByRole('form', { name: 'Income budget' });
    await income.getByLabel('Amount').fill('-50');
    assert.equal(await income.getByLabel('Amount').inputValue(), '50');
    await income.getByRole('button', { name: 'Cancel' }).click();

    await page.getByRole('button', { name: 'Add expense budget' }).click();
    const form = page.getByRole('form', { name: 'Expense budget' });
    await form.getByLabel('Amount').fill('50');
    assert.equal(await form.getByLabel('Amount').inputValue(), '-50');
    await form.getByRole('combobox', { name: 'Envelope' }).fill('Pets');
    await form.getByPlaceholder('e.g. Groceries').click();
    await choose(page, form.getByRole('combobox', { name: 'Fill period unit' }), 'Month(s)');
    await form.getByRole('button', { name: 'Create' }).click();
    await form.getByText('Enter a valid fill period value, or clear the fill period unit.').waitFor();
    await form.getByLabel('Fill period value').fill('1');
    await form.getByRole('button', { name: 'Create' }).click();
    const ask = page.getByRole('dialog', { name: 'Create the envelope?' });
    await ask.getByText('There is no envelope called Pets.').waitFor();
    await ask.getByRole('button', { name: 'Create envelope' }).click();
    await page.getByRole('table', { name: 'Expense budgets' }).getByText('Pets').waitFor();
    const pets = (await api(page, 'GET', '/api/envelopes')).find((e) => e.name === 'Pets');
    const saved = await api(page, 'GET', '/api/budget-line-items');
    assert.deepEqual(saved.map((i) => [i.envelopeId, i.amountCents, i.fillValue, i.fillUnit]), [[pets.id, -5000, 1, 'month']]);

    // Five more items on two envelopes, interleaved: Pets, A1, B1, A2, B2, A3.
    const a = await envelope(page, 'Alpha');
    const b = await envelope(page, 'Beta');
    for (const [e, name] of [[a, 'A1'], [b, 'B1'], [a, 'A2'], [b, 'B2'], [a, 'A3']]) await lineItem(page, e.id, -1000, { name });

    await page.reload();
    const table = page.getByRole('table', { name: 'Expense budgets' });
    await table.getByText('A3').waitFor();
    assert.deepEqual(await expenseTableRows(page), ['—', 'A1', 'B1', 'A2', 'B2', 'A3']);
    await table.locator('tbody tr').nth(2).locator('td.handle').dragTo(table.locator('tbody tr').nth(0));
    await page.waitForFunction(() => document.querySelectorAll('[aria-label="Expense budgets"] tbody tr')[0]?.children[2].textContent.trim() === 'B1');
    await page.reload();
    await table.getByText('A3').waitFor();
    assert.deepEqual(await expenseTableRows(page), ['B1', '—', 'A1', 'A2', 'B2', 'A3']);

    // Narrowed to Alpha: its last item dragged to the top; everything else keeps its place.
    await page.goto(base + '/budget?envelopeId=' + a.id);
    await page.getByText('Showing budgets for Alpha').waitFor();
    await page.getByRole('link', { name: 'Show all' }).waitFor();
    assert.equal(await page.getByRole('combobox', { name: 'Show' }).count(), 0);
    await page.getByRole('heading', { name: 'Alpha Budgets' }).waitFor();
    await table.getByText('A3').waitFor();
    assert.deepEqual(await expenseTableRows(page), ['A1', 'A2', 'A3']);
    await table.locator('tbody tr').nth(2).locator('td.handle').dragTo(table.locator('tbody tr').nth(0));
    await page.waitForFunction(() => document.querySelectorAll('[aria-label="Expense budgets"] tbody tr')[0]?.children[2].textContent.trim() === 'A3');
    const order = (await api(page, 'GET', '/api/budget-line-items')).map((i) => i.name ?? '—');
    assert.deepEqual(order, ['B1', '—', 'A3', 'A1', 'B2', 'A2']);

    // The Show choice survives a reload.
    await page.getByRole('link', { name: 'Show all' }).click();
    await landsOn(page, '/budget');
    await choose(page, page.getByRole('combobox', { name: 'Show' }), 'Beta');
    await page.reload();
    await page.getByRole('heading', { name: 'Expense Budgets' }).waitFor();
    await page.waitForFunction(() => document.querySelector('input[aria-label="Show"]')?.value === 'Beta');
  }),

  async 'Stuff by Budget: fills ticked, nothing ticked, confirmed with balances following, and Income short'({ page, base }) {
    await onSite(page, base);
    const a = await account(page, 'Checking');
    await txn(page, a.id, 50000, undefined, 'Salary');
    const rent = await envelope(page, 'Rent');
    const food = await envelope(page, 'Food');
    await lineItem(page, rent.id, -30000);
    await lineItem(page, food.id, -10000);
    await page.goto(base + '/');

    const sidebar = page.getByTestId('sidebar');
    await sidebar.getByRole('button', { name: 'Stuff by Budget' }).click();
    const d = page.getByRole('dialog', { name: 'Stuff by Budget' });
    const boxes = d.getByRole('checkbox');
    await d.getByText('Tick the fills to make, in priority order:').waitFor();
    assert.equal(await boxes.count(), 3);
    for (let i = 0; i < 3; i++) assert.ok(await boxes.nth(i).isChecked());
    await d.getByText('Total to transfer: $400.00 (2 of 2) — Income $500.00 → $100.00').waitFor();

    await d.getByRole('checkbox', { name: 'Select all fills' }).uncheck();
    await d.getByText('Nothing ticked — nothing will be transferred.').waitFor();
    assert.ok(await d.getByRole('button', { name: 'Confirm' }).isDisabled());
    await d.getByRole('checkbox', { name: 'Select all fills' }).check();
    await d.getByRole('button', { name: 'Confirm' }).click();
    const done = page.getByRole('dialog', { name: 'Envelopes stuffed' });
    await done.getByText('Transferred the following out of Income, in priority order:').waitFor();
    await done.getByRole('button', { name: 'Close' }).click();
    await sidebar.locator(`[data-envelope-id="${rent.id}"]`).filter({ hasText: '$300.00' }).waitFor();
    await sidebar.locator(`[data-envelope-id="${food.id}"]`).filter({ hasText: '$100.00' }).waitFor();

    // Now Income holds 100.00 while 50.00 and 250.00 fall due: one fits.
    const car = await envelope(page, 'Car');
    const boat = await envelope(page, 'Boat');
    await lineItem(page, car.id, -5000);
    await lineItem(page, boat.id, -25000);
    await page.reload();
    await sidebar.locator(`[data-envelope-id="${car.id}"]`).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Stuff by Budget' }).click();
    const one = page.getByRole('dialog', { name: 'Stuff Car by Budget' });
    await one.getByText('Total to transfer: $50.00 (1 of 1) — Income $100.00 → $50.00').waitFor();
    await one.getByRole('button', { name: 'Cancel' }).click();
    await one.waitFor({ state: 'hidden' });

    await sidebar.getByRole('button', { name: 'Stuff by Budget' }).click();
    await d
      .getByText("Income doesn't have enough to fully catch up every envelope this round — this will fund what it can, in priority order.")
      .waitFor();
    await d.getByText('Total to transfer: $50.00 (1 of 1) — Income $100.00 → $50.00').waitFor();
    assert.ok(await d.getByRole('button', { name: 'Confirm' }).isEnabled());
    await d.getByRole('button', { name: 'Cancel' }).click();
    await d.waitFor({ state: 'hidden' });

    // Boat's 250.00 is due and Income cannot pay it: short, never "caught up".
    await sidebar.locator(`[data-envelope-id="${boat.id}"]`).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Stuff by Budget' }).click();
    const short = page.getByRole('dialog', { name: 'Stuff Boat by Budget' });
    await short
      .getByText("Income doesn't have enough to fully catch up Boat this round — this will fund what it can, in priority order.")
      .waitFor();
    assert.equal(await short.getByText('Boat is already caught up through the end of this month.').count(), 0);
  },

  async 'budget: five expense lines keep every control inside their card at 1280 and 1400 wide, and no amount or date wraps at 1366'({ page, base }) {
    await onSite(page, base);
    const a = await account(page, 'Everyday Checking');
    for (const name of ['Groceries and Household Supplies', 'Car Insurance', 'Mortgage', 'Vacation Fund', 'Utilities']) {
      const e = await envelope(page, name);
      await lineItem(page, e.id, -123456789, { name: 'Every week of the year', fillValue: 1, fillUnit: 'week' });
      await txn(page, a.id, -145000, e.id, 'Statement payment', monthStart);
    }
    await txn(page, a.id, 1234567, null, 'Salary', monthStart);
    await page.setViewportSize({ width: 1366, height: 768 });
    await page.goto(base + '/budget');
    await page.locator('table.stats').waitFor();
    await page.getByRole('table', { name: 'Expense budgets' }).getByRole('button', { name: 'Delete' }).nth(4).waitFor();
    // Each figure's text stays on one line: all the boxes of its words share a top.
    const wrapped = await page.locator('section.budget').evaluate((s) => {
      const out = [];
      for (const td of s.querySelectorAll('table td')) {
        const walker = document.createTreeWalker(td, NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          if (!/\d/.test(n.textContent)) continue;
          const range = document.createRange();
          range.selectNodeContents(n);
          const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
          if (tops.size > 1) out.push(n.textContent.trim());
        }
      }
      return out;
    });
    assert.deepEqual(wrapped, [], 'at 1366 by 768');
    for (const width of [1280, 1400]) {
      await page.setViewportSize({ width, height: 900 });
      await page.goto(base + '/budget');
      const card = page.locator('.card', { has: page.getByRole('table', { name: 'Expense budgets' }) });
      await card.getByRole('button', { name: 'Delete' }).nth(4).waitFor();
      const outside = await card.evaluate((c) => {
        const box = c.getBoundingClientRect();
        return [...c.querySelectorAll('button, input, select, a, td, th')]
          .map((el) => [el.tagName + ' ' + el.textContent.trim().slice(0, 20), el.getBoundingClientRect()])
          .filter(([, r]) => r.width > 0 && (r.left < box.left - 0.5 || r.right > box.right + 0.5))
          .map(([what, r]) => `${what} ${r.left}-${r.right} (card ${box.left}-${box.right})`);
      });
      assert.deepEqual(outside, [], `at ${width} wide`);
    }
  },

  async 'budget: the period under each Min and Max figure reads at 4.5:1 at least, in light and in dark'({ page, base }) {
    await onSite(page, base);
    const a = await account(page, 'Everyday Checking');
    const e = await envelope(page, 'Groceries');
    // Whole months before this one, so that Min and Max have figures.
    for (const back of [1, 2]) {
      const d = new Date(`${monthStart}T00:00:00Z`);
      d.setUTCMonth(d.getUTCMonth() - back);
      await txn(page, a.id, -1000 * back, e.id, 'Grocer', d.toISOString().slice(0, 10));
      await txn(page, a.id, 5000 * back, null, 'Salary', d.toISOString().slice(0, 10));
    }
    await page.setViewportSize({ width: 1366, height: 768 });
    await page.goto(base + '/budget');
    const periods = page.locator('table.stats .period');
    await periods.first().waitFor();
    for (const colorScheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme });
      assert.deepEqual(await lowContrasts(periods), [], colorScheme);
    }
  },

  async "today is the household's own date: at 08:30 on 1 March in Sydney a new row, Reports and Budget say 1 March"({ context, base }) {
    const sydney = await context.browser().newContext({ locale: 'en-US', timezoneId: 'Australia/Sydney', storageState: await context.storageState() });
    try {
      sydney.setDefaultTimeout(eventWait);
      const page = await sydney.newPage();
      // 21:30 on 28 February in UTC.
      await page.clock.setFixedTime(new Date('2026-02-28T21:30:00Z'));
      await onSite(page, base);
      const a = await account(page, 'Checking');
      await page.goto(base + `/accounts/${a.id}`);
      await page.getByRole('button', { name: 'Add transaction' }).click();
      assert.equal(await page.getByTestId('add-row').getByLabel('Date').inputValue(), '2026-03-01');
      await page.goto(base + '/reports');
      assert.equal(await page.getByLabel('To').inputValue(), '2026-03-01');
      await page.goto(base + '/budget');
      assert.equal(await page.getByLabel('To').inputValue(), '2026-03-01');
    } finally {
      await sydney.close();
    }
  },
};

export const budgetJourneys = signedInJourneys(runs);
