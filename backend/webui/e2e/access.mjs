// Journeys of the budget page and the registers by keyboard and by screen
// reader: the envelope menu, the dialogs' Escape and where the focus goes
// after them, the pickers' highlighted option, the page's language, text
// contrast in both colour schemes (axe-core), the Stuff by Budget words and
// the phone's widths.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { pdfOf } from './imports.mjs';
import { testBankLines } from './pdfSetup.mjs';
import { completed } from './reconcile.mjs';
import { account, api, envelope, lineItem, txn } from './seed.mjs';
import { onSite, settled, signedInJourneys, slow } from './journeys.mjs';

const sidebar = (page) => page.getByTestId('sidebar');
const envelopeRow = (page, id) => sidebar(page).locator(`a[data-envelope-id="${id}"]`);
const dialog = (page, name) => page.getByRole('dialog', { name });

/** What has the keyboard: an envelope row by its id, else the control's name. */
const focused = (page) =>
  page.evaluate(() => {
    const a = document.activeElement;
    if (!a || a === document.body) return 'the page';
    if (a.dataset.envelopeId) return 'row ' + a.dataset.envelopeId;
    return a.getAttribute('aria-label') || a.getAttribute('placeholder') || a.textContent.trim();
  });

async function focusIs(page, want, what) {
  assert.equal(await settled(() => focused(page), (f) => f === want), want, what);
}

/** Opens the envelope's menu from the keyboard on its row: Shift+F10, or the menu key. */
async function menuByKeyboard(page, id, key = 'Shift+F10') {
  await envelopeRow(page, id).focus();
  await page.keyboard.press(key);
  await page.getByRole('menu').waitFor();
}

/** The envelope's menu opened by keyboard, its entry reached with the arrows and chosen with Enter. */
async function chooseByKeyboard(page, id, entry) {
  await menuByKeyboard(page, id);
  const names = (await page.getByRole('menu').getByRole('menuitem').allTextContents()).map((t) => t.trim());
  const at = names.indexOf(entry);
  assert.ok(at >= 0, `${entry} in ${names}`);
  for (let i = 0; i < at; i++) await page.keyboard.press('ArrowDown');
  await focusIs(page, entry, `the arrows reach ${entry}`);
  await page.keyboard.press('Enter');
  await page.getByRole('menu').waitFor({ state: 'detached' });
}

/** Escape closes the open dialog `d` and the keyboard is back on `back`. */
async function escapeCloses(page, d, back, what) {
  await d.waitFor();
  await page.keyboard.press('Escape');
  await d.waitFor({ state: 'detached' });
  await focusIs(page, back, what);
}

// axe-core, from the test dependencies (never part of the built application).
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

/** The contrast and language failures axe finds on the page as it is, one text each. */
async function axeFailures(page) {
  // Evaluated from the driver: the page's own rules allow no inline script.
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource);
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { runOnly: ['color-contrast', 'html-has-lang', 'html-lang-valid'], resultTypes: ['violations'] });
    return r.violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')} — ${n.any.map((c) => c.message).join('; ')}`));
  });
  return found;
}

/** axe's findings on the page as it stands, in the light scheme and then the dark one, each named by `where`. */
async function inBothSchemes(page, where) {
  // The colours ease in over half a second: read them settled.
  await page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; }' });
  const failures = [];
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const f of await axeFailures(page)) failures.push(`${scheme} ${where} ${f}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
  return failures;
}

const runs = {
  'the envelope menu by keyboard: into it, arrows, Home and End, Escape back to the row; its dialogs close on Escape and give the row back, a deleted row its neighbour': slow(async ({ page, base }) => {
    await onSite(page, base);
    const a = await account(page, 'Checking');
    await txn(page, a.id, 100000, undefined, 'Salary');
    const rent = await envelope(page, 'Rent');
    const food = await envelope(page, 'Food');
    const spare = await envelope(page, 'Spare');
    await envelope(page, 'Tools');
    await txn(page, a.id, -2500, food.id, 'Grocer');
    await lineItem(page, rent.id, -30000);
    await page.setViewportSize({ width: 1366, height: 768 });
    await page.goto(base + '/budget');
    await envelopeRow(page, rent.id).waitFor();

    // Into the menu, round it with the arrows, Home and End, and out with Escape.
    await menuByKeyboard(page, rent.id);
    await focusIs(page, 'Edit', 'the focus is on the first entry');
    await page.keyboard.press('ArrowDown');
    await focusIs(page, 'Stuff Amount…');
    await page.keyboard.press('End');
    await focusIs(page, 'Delete');
    await page.keyboard.press('ArrowDown');
    await focusIs(page, 'Edit', 'ArrowDown wraps round');
    await page.keyboard.press('ArrowUp');
    await focusIs(page, 'Delete', 'ArrowUp wraps round');
    await page.keyboard.press('Home');
    await focusIs(page, 'Edit');
    await page.keyboard.press('Escape');
    await page.getByRole('menu').waitFor({ state: 'detached' });
    await focusIs(page, 'row ' + rent.id, 'Escape gives the row back');
    // The menu key opens it as well; Tab closes it and gives the row back.
    await menuByKeyboard(page, rent.id, 'ContextMenu');
    await focusIs(page, 'Edit', 'the menu key puts the focus on the first entry');
    await page.keyboard.press('Tab');
    await page.getByRole('menu').waitFor({ state: 'detached' });
    await focusIs(page, 'row ' + rent.id, 'Tab gives the row back');

    // Edit envelope, saved with Enter: the row again.
    await chooseByKeyboard(page, rent.id, 'Edit');
    const edit = dialog(page, 'Edit envelope');
    await edit.getByLabel('Envelope name').fill('Rent and rates');
    await page.keyboard.press('Enter');
    await edit.waitFor({ state: 'detached' });
    await envelopeRow(page, rent.id).filter({ hasText: 'Rent and rates' }).waitFor();
    await focusIs(page, 'row ' + rent.id, 'after Edit envelope');

    // Stuff Amount: Escape closes it, then a stuff made with Enter; the row each time.
    await chooseByKeyboard(page, rent.id, 'Stuff Amount…');
    const stuff = dialog(page, 'Stuff "Rent and rates" from Income');
    await escapeCloses(page, stuff, 'row ' + rent.id, 'after Escape in Stuff Amount');
    await chooseByKeyboard(page, rent.id, 'Stuff Amount…');
    await page.keyboard.type('10');
    await page.keyboard.press('Enter');
    await stuff.waitFor({ state: 'detached' });
    await envelopeRow(page, rent.id).filter({ hasText: '$10.00' }).waitFor();
    await focusIs(page, 'row ' + rent.id, 'after Stuff Amount');

    // Stuff to Zero on the envelope below zero.
    await chooseByKeyboard(page, food.id, 'Stuff to Zero');
    await envelopeRow(page, food.id).filter({ hasText: '$0.00' }).waitFor();
    await focusIs(page, 'row ' + food.id, 'after Stuff to Zero');

    // Change icon closes on Escape.
    await chooseByKeyboard(page, food.id, 'Change icon…');
    await escapeCloses(page, dialog(page, 'Change icon for "Food"'), 'row ' + food.id, 'after Escape in Change icon');

    // Stuff by Budget for one envelope: Escape, then Confirm by keyboard moves on to Close, and Close gives the row back.
    await chooseByKeyboard(page, rent.id, 'Stuff by Budget');
    const fill = dialog(page, 'Stuff Rent and rates by Budget');
    await fill.getByRole('button', { name: 'Confirm' }).waitFor();
    await escapeCloses(page, fill, 'row ' + rent.id, 'after Escape in Stuff by Budget');
    await chooseByKeyboard(page, rent.id, 'Stuff by Budget');
    await fill.getByRole('button', { name: 'Confirm' }).focus();
    await page.keyboard.press('Enter');
    const stuffed = dialog(page, 'Rent and rates stuffed');
    await stuffed.waitFor();
    await focusIs(page, 'Close', 'Confirm hands the keyboard to Close');
    await page.keyboard.press('Enter');
    await stuffed.waitFor({ state: 'detached' });
    await focusIs(page, 'row ' + rent.id, 'after Stuff by Budget');

    // Delete: Escape keeps the envelope; a delete gives the keyboard to the next row.
    const rows = await sidebar(page).locator('a[data-envelope-id]').evaluateAll((as) => as.map((x) => x.dataset.envelopeId));
    const next = rows[rows.indexOf(spare.id) + 1];
    assert.ok(next, `a row follows Spare: ${rows}`);
    await chooseByKeyboard(page, spare.id, 'Delete');
    const del = dialog(page, 'Delete envelope?');
    await escapeCloses(page, del, 'row ' + spare.id, 'after Escape in Delete envelope');
    await chooseByKeyboard(page, spare.id, 'Delete');
    await del.getByRole('button', { name: 'Delete' }).focus();
    await page.keyboard.press('Enter');
    await envelopeRow(page, spare.id).waitFor({ state: 'detached' });
    await focusIs(page, 'row ' + next, 'the deleted row hands the keyboard to the next one');

    // The book's rename closes on Escape, back to the book menu's button.
    const bookButton = page.getByRole('button', { name: 'Book actions' });
    await bookButton.focus();
    await page.keyboard.press('Enter');
    await focusIs(page, 'Create new book…');
    for (let i = 0; i < 2; i++) await page.keyboard.press('ArrowDown');
    await focusIs(page, 'Rename book…');
    await page.keyboard.press('Enter');
    const rename = page.getByRole('dialog').filter({ has: page.getByRole('heading', { name: /Rename/ }) });
    await escapeCloses(page, rename, 'Book actions', 'after Escape in the rename');
  }),

  async 'budget lines by keyboard: "Groce" and Enter picks the one match, the form gives the keyboard back, the fill order moves with the arrows, Escape answers "Create a new envelope?"'({ page, base }) {
    await onSite(page, base);
    const groceries = await envelope(page, 'Groceries');
    const car = await envelope(page, 'Car');
    await lineItem(page, car.id, -10000, { name: 'First' });
    await lineItem(page, car.id, -20000, { name: 'Second' });
    await page.setViewportSize({ width: 1366, height: 768 });
    await page.goto(base + '/budget');
    const table = page.getByRole('table', { name: 'Expense budgets' });
    await table.getByText('Second').waitFor();

    const add = page.getByRole('button', { name: 'Add expense budget' });
    await add.focus();
    await page.keyboard.press('Enter');
    const form = page.getByRole('form', { name: 'Expense budget' });
    const field = form.getByRole('combobox', { name: 'Envelope' });
    await field.focus();
    await page.keyboard.type('Groce');
    await page.keyboard.press('Enter');
    assert.equal(await page.getByRole('dialog', { name: 'Create a new envelope?' }).count(), 0);
    await settled(() => field.inputValue(), (v) => v === 'Groceries');
    assert.equal(await field.inputValue(), 'Groceries', 'Enter picked the one match');
    await form.getByLabel('Amount').fill('40');
    await form.getByLabel('Amount').press('Enter');
    await form.waitFor({ state: 'detached' });
    await table.getByText('Groceries').waitFor();
    await focusIs(page, 'Add expense budget', 'after "Add expense budget"');
    const saved = (await api(page, 'GET', '/api/budget-line-items')).map((i) => [i.envelopeId, i.amountCents]);
    assert.deepEqual(saved.at(-1), [groceries.id, -4000]);

    // A name that matches nothing asks; Escape answers the question and keeps the form.
    await page.keyboard.press('Enter');
    await field.focus();
    await page.keyboard.type('Pets');
    await page.keyboard.press('Enter');
    const ask = page.getByRole('dialog', { name: 'Create a new envelope?' });
    await ask.waitFor();
    await page.keyboard.press('Escape');
    await ask.waitFor({ state: 'detached' });
    await form.getByRole('button', { name: 'Cancel' }).click();
    await form.waitFor({ state: 'detached' });
    await focusIs(page, 'Add expense budget', 'after Cancel');

    // The fill order: the handle takes the keyboard, the arrows move the line and the handle keeps it.
    const names = () => table.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => tr.children[2].textContent.trim()));
    assert.deepEqual(await names(), ['First', 'Second', '—']);
    await table.getByRole('button', { name: /^Priority 3 of 3/ }).focus();
    await page.keyboard.press('ArrowUp');
    assert.deepEqual(await settled(names, (n) => n[1] === '—'), ['First', '—', 'Second']);
    await focusIs(page, 'Priority 2 of 3: Groceries', 'the moved handle keeps the keyboard');
    await page.keyboard.press('Home');
    assert.deepEqual(await settled(names, (n) => n[0] === '—'), ['—', 'First', 'Second']);
    const order = (await api(page, 'GET', '/api/budget-line-items')).filter((i) => i.amountCents < 0).map((i) => i.name ?? '—');
    assert.deepEqual(order, ['—', 'First', 'Second']);

    // Delete by keyboard: the next line's handle has the keyboard.
    await table.locator('tbody tr').first().getByRole('button', { name: 'Delete' }).focus();
    await page.keyboard.press('Enter');
    await settled(names, (n) => n.length === 2);
    await focusIs(page, 'Priority 1 of 2: Car First', 'after deleting a line');
  },

  async 'a register by keyboard: Enter in a split amount saves, Tab skips the hidden helper input, Escape cancels an edited row and answers "Delete transaction?", the row menu from its controls'({ page, base }) {
    await onSite(page, base);
    const a = await account(page, 'Checking');
    const food = await envelope(page, 'Food');
    const fuel = await envelope(page, 'Fuel');
    const t = await txn(page, a.id, -5000, food.id, 'Market');
    await page.setViewportSize({ width: 1366, height: 768 });
    await page.goto(base + `/accounts/${a.id}`);
    const row = page.getByTestId('register-table').locator(`#txn-${t.id}`);
    await row.getByRole('button', { name: 'Edit' }).click();

    // Two splits; Tab goes from the first envelope to the split amount, never to a hidden input.
    await row.getByRole('button', { name: 'Add envelope split' }).first().click();
    const envelopes = row.getByRole('combobox', { name: 'Envelope' });
    await envelopes.nth(1).fill('Fuel');
    await page.getByRole('listbox').getByRole('option', { name: 'Fuel', exact: true }).click();
    const stops = [];
    await envelopes.first().focus();
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press('Tab');
      stops.push(await page.evaluate(() => [document.activeElement.tagName, document.activeElement.getAttribute('aria-label'), document.activeElement.offsetParent !== null]));
    }
    for (const [tag, label, shown] of stops) assert.ok(shown && label, `a Tab stop on a hidden or nameless ${tag}: ${JSON.stringify(stops)}`);
    const amounts = row.getByRole('textbox', { name: 'Split amount' });
    await amounts.first().fill('-30');
    await amounts.nth(1).fill('-20');
    await amounts.nth(1).press('Enter');
    await row.getByRole('button', { name: 'Edit' }).waitFor();
    const [savedRow] = (await api(page, 'GET', `/api/accounts/${a.id}/transactions`)).filter((x) => x.id === t.id);
    assert.deepEqual(savedRow.envelopeAllocations.map((x) => [x.envelopeId, x.amountCents]).sort(), [[food.id, -3000], [fuel.id, -2000]].sort());

    // Escape cancels the edit and leaves the row as saved; the row's Edit has the keyboard.
    await row.getByRole('button', { name: 'Edit' }).click();
    await row.getByLabel('Payee').fill('Changed');
    await page.keyboard.press('Escape');
    await row.getByRole('button', { name: 'Edit' }).waitFor();
    await focusIs(page, 'Edit', 'the row gives the keyboard back to its Edit');
    assert.equal((await api(page, 'GET', `/api/accounts/${a.id}/transactions`)).find((x) => x.id === t.id).payee, 'Market');

    // Delete transaction? closes on Escape and the row stays.
    await row.getByRole('button', { name: 'Delete' }).click();
    const ask = page.getByRole('dialog', { name: 'Delete transaction?' });
    await escapeCloses(page, ask, 'Delete', 'the row gives the keyboard back to its Delete');
    await row.waitFor();

    // The row's menu takes the keyboard too: its entries by the arrows, Tab closes it.
    await row.locator('td').first().click({ button: 'right' });
    const menu = page.getByRole('menu');
    const entries = (await menu.getByRole('menuitem').allTextContents()).map((t) => t.trim());
    await focusIs(page, entries[0], 'the focus is on the first entry');
    await page.keyboard.press('End');
    await focusIs(page, 'Delete transaction');
    await page.keyboard.press('Tab');
    await menu.waitFor({ state: 'detached' });

    // From the keyboard alone: Shift+F10 or the menu key on a control of the row opens its menu
    // in the window, the focus on its first entry; the arrows go round, Escape gives the control back.
    for (const [control, key] of [['Edit', 'Shift+F10'], ['Delete', 'ContextMenu']]) {
      await row.getByRole('button', { name: control }).focus();
      await page.keyboard.press(key);
      await menu.waitFor();
      await focusIs(page, entries[0], `${key} on ${control}: the focus is on the first entry`);
      const box = await menu.boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= 1366 && box.y + box.height <= 768, `the menu in the window: ${JSON.stringify(box)}`);
      await page.keyboard.press('ArrowUp');
      await focusIs(page, 'Delete transaction', 'ArrowUp wraps round');
      await page.keyboard.press('ArrowDown');
      await focusIs(page, entries[0], 'ArrowDown wraps round');
      await page.keyboard.press('Escape');
      await menu.waitFor({ state: 'detached' });
      await focusIs(page, control, `Escape gives ${control} back`);
    }
    // Its colours read in both schemes.
    await row.getByRole('button', { name: 'Edit' }).focus();
    await page.keyboard.press('Shift+F10');
    await menu.waitFor();
    const failures = await inBothSchemes(page, 'the row menu');
    assert.deepEqual(failures, [], failures.join('\n'));
    // An entry chosen with Enter: Delete transaction asks, and Escape on the question gives Edit back.
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    await menu.waitFor({ state: 'detached' });
    await escapeCloses(page, ask, 'Edit', 'after the menu\'s Delete transaction?');
    await row.waitFor();
  },

  async 'Stuff by Budget with one of three due fills unticked: the money moves and the words say what is left, not that Income is short'({ page, base }) {
    await onSite(page, base);
    const a = await account(page, 'Checking');
    await txn(page, a.id, 12862611, undefined, 'Salary');
    const rent = await envelope(page, 'Rent');
    const food = await envelope(page, 'Food');
    const car = await envelope(page, 'Car');
    await lineItem(page, rent.id, -50000);
    await lineItem(page, food.id, -15000);
    await lineItem(page, car.id, -7500);
    await page.goto(base + '/');
    await sidebar(page).getByRole('button', { name: 'Stuff by Budget' }).click();
    const d = dialog(page, 'Stuff by Budget');
    await d.getByText('Total to transfer: $725.00 (3 of 3)', { exact: false }).waitFor();
    await d.getByRole('checkbox', { name: /^Fill Car / }).uncheck();
    await d.getByText('Total to transfer: $650.00 (2 of 3)', { exact: false }).waitFor();
    await d.getByRole('button', { name: 'Confirm' }).click();
    const done = dialog(page, 'Envelopes stuffed');
    await done.getByText('Total transferred: $650.00 — Income $128,626.11 → $127,976.11').waitFor();
    await done.getByText('1 fill left unticked is still due.').waitFor();
    assert.equal(await done.getByText("Income doesn't have enough", { exact: false }).count(), 0, 'Income held plenty');
    await done.getByRole('button', { name: 'Close' }).click();
    await envelopeRow(page, rent.id).filter({ hasText: '$500.00' }).waitFor();
    await envelopeRow(page, food.id).filter({ hasText: '$150.00' }).waitFor();
    await envelopeRow(page, car.id).filter({ hasText: '$0.00' }).waitFor();
  },

  'screen readers: the page has its language, the pickers point at the highlighted option, and axe finds no contrast failure on the budget, a register, the dashboard and the reports in either scheme': slow(async ({ page, base }) => {
    await onSite(page, base);
    const a = await account(page, 'Checking');
    await account(page, 'Savings');
    const rent = await envelope(page, 'Rent');
    await envelope(page, 'Empty');
    await txn(page, a.id, 250000, undefined, 'Salary');
    await txn(page, a.id, -4000, rent.id, 'Landlord');
    await lineItem(page, rent.id, -30000, { name: 'Monthly' });
    const income = (await api(page, 'GET', '/api/envelopes')).find((e) => e.systemKind === 'income');
    await lineItem(page, income.id, 250000, { name: 'Pay' });
    await page.setViewportSize({ width: 1366, height: 768 });

    await page.goto(base + '/budget');
    await page.getByRole('table', { name: 'Expense budgets' }).getByText('Monthly').waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en-US');

    // The chart's picker: the highlighted option is the one the combobox points at, and it has an id.
    const picker = page.getByRole('combobox', { name: 'Chart type' });
    await picker.focus();
    await page.keyboard.press('ArrowDown');
    await page.getByRole('listbox').waitFor();
    await page.keyboard.press('ArrowDown');
    const pointed = async (combobox) => {
      const id = await combobox.getAttribute('aria-activedescendant');
      assert.ok(id, 'aria-activedescendant is set while the list is open');
      return page.locator(`[id="${id}"]`).evaluate((o) => [o.getAttribute('role'), o.classList.contains('highlighted'), o.textContent.trim()]);
    };
    const [role, highlighted] = await pointed(picker);
    assert.deepEqual([role, highlighted], ['option', true]);
    await page.keyboard.press('Escape');
    assert.equal(await picker.getAttribute('aria-activedescendant'), null, 'nothing is pointed at once the list is closed');

    // A searchable picker in the register's add row (the Status picker and the Envelope one).
    await page.goto(base + `/accounts/${a.id}`);
    await page.getByRole('button', { name: 'Add transaction' }).click();
    const addRow = page.getByTestId('add-row');
    const status = addRow.getByRole('combobox', { name: 'Status' });
    await status.focus();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal((await pointed(status))[1], true);
    await page.keyboard.press('Escape');
    const env = addRow.getByRole('combobox', { name: 'Envelope' });
    await env.fill('Re');
    await page.keyboard.press('ArrowDown');
    assert.deepEqual((await pointed(env)).slice(1), [true, 'Rent']);
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    await addRow.waitFor({ state: 'detached' });

    const failures = [];
    for (const [path, ready] of [
      ['/budget', (p) => p.getByRole('table', { name: 'Expense budgets' }).getByText('Monthly').waitFor()],
      [`/accounts/${a.id}`, (p) => p.getByTestId('register-table').getByText('Landlord').waitFor()],
      ['/', (p) => p.locator('table.recent').getByText('Landlord').waitFor()],
      ['/reports', (p) => p.locator('table.groups tbody tr').first().waitFor()],
    ]) {
      await page.goto(base + path);
      await ready(page);
      await sidebar(page).locator(`a[data-envelope-id="${rent.id}"]`).waitFor();
      failures.push(...(await inBothSchemes(page, path)));
    }
    assert.deepEqual(failures, [], failures.join('\n'));
  }),

  'axe finds no contrast failure on the import screens (a PDF statement being set up, the spreadsheet mapper and review), reconciliation and settings in either scheme': slow(async ({ page, base }) => {
    await onSite(page, base);
    const a = await account(page, 'Everyday');
    await page.setViewportSize({ width: 1366, height: 768 });
    const failures = [];
    const fileInput = page.getByLabel('Choose a bank export, a statement PDF or a spreadsheet');

    // A statement of a new format, set up step by step; on the rows' step, amounts said to be
    // positive on a statement without section headings bring up a warning.
    await page.goto(base + '/accounts/import');
    await fileInput.setInputFiles({ name: 'august.pdf', mimeType: 'application/pdf', buffer: pdfOf(testBankLines) });
    const setup = page.locator('.guided-setup');
    await setup.getByText('Review every field on this page against your statement.').waitFor();
    failures.push(...(await inBothSchemes(page, 'PDF set-up: dates')));
    for (const step of ['Balances', 'Transactions']) {
      await setup.getByRole('button', { name: 'Next' }).click();
      await setup.locator('[aria-current=step]').filter({ hasText: step }).waitFor();
    }
    await setup.getByText('transaction row(s) found', { exact: false }).waitFor();
    await setup.getByLabel('Every amount is positive', { exact: false }).check();
    await setup.getByText('No section headings were found between the transactions', { exact: false }).waitFor();
    failures.push(...(await inBothSchemes(page, 'PDF set-up: rows')));

    // A spreadsheet whose columns must be chosen, then one mapped and read, a row of it unreadable.
    await page.goto(base + `/accounts/${a.id}/import`);
    await fileInput.setInputFiles({ name: 'export.csv', mimeType: 'text/csv', buffer: Buffer.from('When,What,How much\n2024-04-05,Shop,1.00\n') });
    await page.getByText('Choose the date column.').waitFor();
    failures.push(...(await inBothSchemes(page, 'CSV mapper')));
    await page.getByRole('button', { name: 'Choose another file' }).click();
    const csv = 'Date,Description,Debit,Credit\n2024-04-02,Grocer,3.50,\n2024-04-03,Refund,,10.00\nnot a date,Broken,1.00,\n';
    await fileInput.setInputFiles({ name: 'bank.csv', mimeType: 'text/csv', buffer: Buffer.from(csv) });
    await page.getByRole('button', { name: 'Continue' }).click();
    const review = page.locator('article.card').filter({ has: page.getByRole('heading', { name: 'Everyday', exact: true }) });
    await review.getByText('2 of 2 will be imported.').waitFor();
    failures.push(...(await inBothSchemes(page, 'CSV review')));

    // Reconciliation: the list of accounts, an account's history, one in progress that is off and then balanced, one completed.
    const cleared = (date, payee, amountCents) => api(page, 'POST', `/api/accounts/${a.id}/transactions`, { date, payee, amountCents, status: 'cleared' });
    const salary = await cleared('2024-03-05', 'Salary', 100000);
    await cleared('2024-04-10', 'Rent', -20000);
    const done = await completed(page, a.id, '2024-03-01', '2024-03-31', 0, 100000, [salary.id]);
    const { reconciliation: open } = await api(page, 'POST', `/api/accounts/${a.id}/reconciliations`, {
      statementStartDate: '2024-04-01', statementDate: '2024-04-30', startingBalanceCents: 100000, statementEndingBalanceCents: 75000,
    });
    await page.goto(base + '/reconcile');
    await page.getByRole('heading', { name: 'Reconciliation' }).waitFor();
    await sidebar(page).getByText('Everyday').waitFor();
    failures.push(...(await inBothSchemes(page, '/reconcile')));
    await page.goto(base + `/accounts/${a.id}/reconcile`);
    await page.locator(`.history tr[data-reconciliation-id="${done.id}"]`).waitFor();
    failures.push(...(await inBothSchemes(page, 'reconciliation history')));
    await page.goto(base + `/reconciliations/${open.id}?accountId=${a.id}`);
    const difference = page.getByTestId('difference');
    await page.waitForFunction(() => document.querySelector('[data-testid=difference]')?.textContent === '-$50.00');
    // A balance it cannot read says so under the field.
    await page.getByRole('textbox', { name: 'Ending balance' }).fill('seven');
    await page.locator('.money-reading.unread').waitFor();
    failures.push(...(await inBothSchemes(page, 'reconciliation off')));
    await cleared('2024-04-12', 'Fee', -5000);
    await page.reload();
    await page.getByRole('row', { name: /Fee/ }).getByRole('checkbox').check();
    await page.waitForFunction(() => document.querySelector('[data-testid=difference]')?.textContent === '$0.00');
    await difference.waitFor();
    failures.push(...(await inBothSchemes(page, 'reconciliation balanced')));
    await page.goto(base + `/reconciliations/${done.id}?accountId=${a.id}`);
    await page.getByText(/reconciliation history$/).waitFor();
    await page.getByTestId('cleared-balance').waitFor();
    failures.push(...(await inBothSchemes(page, 'reconciliation completed')));

    // Settings with every section open.
    await page.goto(base + '/settings');
    const sections = page.locator('details.section');
    await sections.first().waitFor();
    for (const summary of await sections.locator(':scope > summary').all()) {
      if (!(await summary.evaluate((s) => s.parentElement.open))) await summary.click();
    }
    await page.locator('details.section:not([open])').first().waitFor({ state: 'detached' });
    await page.locator('details#import-profiles').getByText(/./).first().waitFor();
    failures.push(...(await inBothSchemes(page, '/settings')));

    assert.deepEqual(failures, [], failures.join('\n'));
  }),

  async 'the top bar: every control is a 24 px target on the laptop and on both phones'({ page, base }) {
    await onSite(page, base);
    await api(page, 'POST', '/api/accounts', { name: 'Everyday', type: 'checking' });
    const small = [];
    for (const [width, height] of [[1366, 768], [390, 844], [360, 800]]) {
      await page.setViewportSize({ width, height });
      await page.goto(base + '/');
      await page.getByRole('button', { name: 'Book actions' }).waitFor();
      const boxes = await page.locator('header.topbar').evaluate((bar) =>
        [...bar.querySelectorAll('a[href], button, input:not([type=hidden]), [role=combobox], [tabindex]:not([tabindex="-1"])')]
          .filter((e) => e.offsetParent !== null)
          .map((e) => ({ name: e.getAttribute('aria-label') || e.textContent.trim(), ...e.getBoundingClientRect().toJSON() })),
      );
      assert.ok(boxes.length >= 8, `the bar's controls at ${width}: ${boxes.map((b) => b.name)}`);
      for (const b of boxes) if (b.width < 24 || b.height < 24) small.push(`${width}: ${b.name} is ${b.width}x${b.height}`);
    }
    assert.deepEqual(small, [], small.join('\n'));
  },

  async 'phones: at 360 every link of the bar is in sight without scrolling, at 390 the dashboard shows the Amount, and the bell and the tick boxes are 24 px targets'({ page, base }) {
    await onSite(page, base);
    const a = await account(page, 'Everyday');
    await txn(page, a.id, -1234, undefined, 'Corner shop');
    const rent = await envelope(page, 'Rent');
    await lineItem(page, rent.id, -30000);
    await txn(page, a.id, 100000, undefined, 'Salary');

    await page.setViewportSize({ width: 360, height: 800 });
    await page.goto(base + '/');
    await page.locator('table.recent').getByText('Corner shop').waitFor();
    for (const name of ['Transactions', 'Reconciliation', 'Reports', 'Budget']) {
      const box = await page.locator('header.topbar').getByRole('link', { name, exact: true }).boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= 360, `${name} at ${box.x}..${box.x + box.width} without scrolling`);
    }
    const bell = await page.getByRole('button', { name: /reminder|notification/i }).first().boundingBox();
    assert.ok(bell.width >= 24 && bell.height >= 24, `the bell is ${bell.width}x${bell.height}`);

    await page.setViewportSize({ width: 390, height: 844 });
    await page.goto(base + '/');
    await page.locator('table.recent').getByText('Corner shop').waitFor();
    const amount = page.locator('table.recent').getByRole('columnheader', { name: 'Amount' });
    await amount.waitFor();
    const head = await amount.boundingBox();
    assert.ok(head && head.width > 0 && head.x + head.width <= 390, `the Amount column at ${JSON.stringify(head)}`);
    const cell = await page.locator('table.recent').getByText('-$12.34').boundingBox();
    assert.ok(cell && cell.x + cell.width <= 390, `the amount at ${JSON.stringify(cell)}`);

    await page.getByRole('button', { name: 'Expand sidebar' }).click();
    await sidebar(page).getByRole('button', { name: 'Stuff by Budget' }).click();
    const d = dialog(page, 'Stuff by Budget');
    await d.getByRole('button', { name: 'Confirm' }).waitFor();
    for (const box of await d.getByRole('checkbox').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().toJSON())))
      assert.ok(box.width >= 24 && box.height >= 24, `a tick box of ${box.width}x${box.height}`);
  },
};

export const accessJourneys = signedInJourneys(runs);
