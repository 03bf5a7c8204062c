// Journeys of the transaction registers: the account register with splits,
// sorting, filtering and editing; selection, merging, dragging onto sidebar
// envelopes and deleting; the all-accounts and envelope registers; the
// transfer scan; and the payee rule offer.
import assert from 'node:assert/strict';
import { landsOn, setUp } from './journeys.mjs';

async function signedIn(page, base) {
  await setUp(page, base);
  await landsOn(page, '/');
  await sidebar(page).getByText('All Accounts').waitFor();
}

const sidebar = (page) => page.getByTestId('sidebar');
const envelopeRow = (page, name) => sidebar(page).locator('a.row').filter({ hasText: name });
const table = (page) => page.locator('table.reg-table');
const txRow = (page, text) => table(page).locator('tbody tr[id^="txn-"]').filter({ hasText: text });
const rowCells = async (row) => (await row.locator('td').allTextContents()).map((t) => t.replace(/\s+/g, ' ').trim());

async function api(page, method, path, body) {
  const res = await page.request.fetch(new URL(path, page.url()).href, { method, data: body, headers: { 'Content-Type': 'application/json' } });
  const text = await res.text();
  assert.ok(res.ok(), `${method} ${path}: ${res.status()} ${text}`);
  return text ? JSON.parse(text) : undefined;
}

const account = (page, name, type = 'checking') => api(page, 'POST', '/api/accounts', { name, type });
const envelope = (page, name) => api(page, 'POST', '/api/envelopes', { name });
function txn(page, accountId, date, payee, amountCents, allocations) {
  const body = { date, payee, amountCents, status: 'pending' };
  if (allocations) body.envelopeAllocations = allocations;
  return api(page, 'POST', `/api/accounts/${accountId}/transactions`, body);
}

// Picks an envelope in a searchable choice control.
async function chooseEnvelope(page, combobox, name) {
  await combobox.click();
  await combobox.fill(name);
  await page.getByRole('listbox').getByRole('option', { name, exact: true }).click();
}

async function openRegister(page, base, id) {
  await page.goto(`${base}/accounts/${id}`);
  await table(page).waitFor();
}

export const registerJourneys = {
  async 'account register: splits, running balances, sorting, filter and amount checks'({ page, base }) {
    await signedIn(page, base);
    const checking = await account(page, 'Checking');
    const groceries = await envelope(page, 'Groceries');
    const dining = await envelope(page, 'Dining');
    await txn(page, checking.id, '2026-03-01', 'Paycheck', 200000);
    await txn(page, checking.id, '2026-03-05', 'Market', -10000);
    await txn(page, checking.id, '2026-03-07', 'Bistro', -4250);
    await openRegister(page, base, checking.id);

    // Split the -100.00 row: "+" peels off an empty row, typing -30 leaves -70.00.
    await txRow(page, 'Market').getByRole('button', { name: 'Edit' }).click();
    const edit = table(page).locator('tr.reg-edit');
    await edit.getByRole('button', { name: 'Add envelope split' }).click();
    const amounts = edit.getByLabel('Split amount');
    assert.deepEqual(await amounts.evaluateAll((els) => els.map((e) => e.value)), ['-100.00', '']);
    await amounts.nth(1).fill('-30');
    assert.equal(await amounts.nth(0).inputValue(), '-70.00');
    await edit.getByText('Fully allocated').waitFor();
    await chooseEnvelope(page, edit.getByRole('combobox', { name: 'Envelope' }).nth(0), 'Groceries');
    await chooseEnvelope(page, edit.getByRole('combobox', { name: 'Envelope' }).nth(1), 'Dining');
    await edit.getByRole('button', { name: 'Save' }).click();
    await edit.waitFor({ state: 'detached' });
    assert.deepEqual((await rowCells(txRow(page, 'Market'))).slice(4, 7), ['+ Multiple', '-$100.00', '$1,900.00']);
    await envelopeRow(page, 'Groceries').filter({ hasText: '-$70.00' }).waitFor();
    await envelopeRow(page, 'Dining').filter({ hasText: '-$30.00' }).waitFor();

    // An earlier-dated row changes every later balance at once.
    await page.getByRole('button', { name: 'Add transaction' }).click();
    const add = page.getByTestId('add-row');
    await add.getByLabel('Date').fill('2026-02-15');
    await add.getByPlaceholder('Payee').fill('Opening gift');
    await add.getByPlaceholder('e.g. -42.50').fill('12.345');
    await add.getByRole('button', { name: 'Save' }).click();
    await page.getByRole('alert').filter({ hasText: 'Amount must be a valid number, e.g. -42.50' }).waitFor();
    await add.getByPlaceholder('e.g. -42.50').fill('1,000');
    await chooseEnvelope(page, add.getByRole('combobox', { name: 'Envelope' }), 'Income');
    await add.getByRole('button', { name: 'Save' }).click();
    await add.waitFor({ state: 'detached' });
    await txRow(page, 'Opening gift').waitFor();
    const balances = async () => table(page).locator('tbody tr[id^="txn-"] td:nth-child(7)').allTextContents();
    assert.deepEqual((await balances()).map((t) => t.trim()), ['$2,857.50', '$2,900.00', '$3,000.00', '$1,000.00']);
    await page.getByTestId('account-balance').filter({ hasText: '$2,857.50' }).waitFor();

    // Sorted by payee the balance means nothing.
    await table(page).getByRole('columnheader', { name: 'Payee' }).click();
    assert.deepEqual((await balances()).map((t) => t.trim()), ['------', '------', '------', '------']);
    const balanceHead = table(page).getByRole('columnheader', { name: 'Balance' });
    assert.equal(await balanceHead.getAttribute('title'), 'Balance only reflects running order when sorted by date');
    await table(page).getByRole('columnheader', { name: /Date/ }).click();
    assert.equal(await balanceHead.getAttribute('title'), null);

    // The filter reads the formatted amount.
    await page.getByPlaceholder('Filter transactions…').fill('42.50');
    await table(page).locator('tbody tr[id^="txn-"]').first().waitFor();
    assert.equal(await table(page).locator('tbody tr[id^="txn-"]').count(), 1);
    assert.match((await rowCells(txRow(page, 'Bistro')))[5], /-\$42\.50/);
    await page.getByPlaceholder('Filter transactions…').fill('nothing like this');
    await page.getByText('No transactions match "nothing like this".').waitFor();
  },
};
