// Journeys of the guided set-up of a PDF statement format: an unknown
// statement dropped on the window, set up step by step from what the server
// worked out, with its date formats, saved and imported with its rules.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { pauseClock, settled, signedIn, signedInJourneys } from './journeys.mjs';
import { pdfOf, pdfOfPages } from './imports.mjs';
import { dropFiles } from './layout.mjs';
import { selectInStatement } from './pdfProfiles.mjs';
import { api } from './seed.mjs';

// A card statement of a format no book has: a closing date written out, an
// opening date with a two-digit year, a year-less one, and another date that
// can be read either way round.
export const testBankLines = [
  'Test Bank',
  'Visa Signature Card',
  'Account ending in 4242',
  'Opening Date 07/27/26',
  'Billing period from July 27',
  'Payment received 03/04/26',
  'Statement Date August 31, 2026',
  'Previous Balance $100.00',
  'New Balance $112.50',
  'Date Description Amount',
  '08/05 HARDWARE STORE 12.00',
  '08/09 BOOK SHOP 8.00',
  '08/12 PAYMENT THANK YOU -7.50',
  'Total Activity $12.50',
];

const setup = (page) => page.locator('.guided-setup');

// Chooses the option of a candidate list whose text holds `text`.
async function chooseCandidate(page, label, text) {
  await setup(page).getByRole('button', { name: label, exact: true }).click();
  await page.getByRole('listbox', { name: label }).getByRole('option').filter({ hasText: text }).click();
}

const journeys = {
  async 'PDF set-up: an unknown statement dropped on the window is set up step by step, its date formats chosen, saved and imported with its rules'({ page, base }) {
    await signedIn(page, base);
    const previews = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/api/imports/pdf/preview-profile')) previews.push(r.postDataJSON());
    });
    await dropFiles(page, [{ name: 'august.pdf', content: pdfOf(testBankLines).toString('latin1'), type: 'application/pdf' }]);
    await page.getByRole('heading', { name: "This statement's format is new" }).waitFor();
    await page.getByRole('heading', { name: 'Set up the rules for this statement' }).waitFor();
    await setup(page).getByText('Review every field on this page against your statement.').waitFor();
    assert.match(await setup(page).locator('[aria-current=step]').textContent(), /Statement Date/);

    // A date printed 03/04/26 reads either way round; the format decides.
    await chooseCandidate(page, 'Opening date', 'Payment received');
    await setup(page).getByRole('button', { name: 'Format: MM/DD/YY ▾' }).click();
    const formats = setup(page).getByRole('group', { name: 'Date format' });
    await formats.getByText('The statement prints 03/04/26.', { exact: false }).waitFor();
    const reading = async (format) => (await formats.locator('label').filter({ has: page.getByText(format, { exact: true }) }).textContent()).replace(/\s+/g, ' ');
    assert.match(await reading('MM/DD/YY'), /reads as Mar 4, 2026/);
    assert.match(await reading('DD/MM/YY'), /reads as Apr 3, 2026/);
    await setup(page).getByRole('button', { name: 'Format: MM/DD/YY ▾' }).click();

    // A year-less opening date is written as the closing date is: no layout of its own.
    await chooseCandidate(page, 'Opening date', 'Billing period');
    const yearless = await settled(
      () => previews.at(-1),
      (b) => b?.patterns.startDatePattern?.startsWith('Billing'),
    );
    assert.equal(yearless.patterns.dateLayout, 'January 2, 2006');
    assert.equal(yearless.patterns.startDateLayout, undefined);
    await chooseCandidate(page, 'Opening date', 'Opening Date 07/27/26');

    for (const label of ['Balances', 'Transactions', 'Account', 'Verify']) {
      await setup(page).getByRole('button', { name: 'Next' }).click();
      assert.match(await setup(page).locator('[aria-current=step]').textContent(), new RegExp(label));
    }
    await setup(page).getByLabel('Name for this format').fill('Test Bank Visa');
    // The check can show the page with what every rule reads painted on it.
    await setup(page).getByRole('button', { name: 'Show on the page' }).click();
    const legend = setup(page).getByRole('list', { name: 'What the colours mean' });
    await legend.getByText('Closing balance', { exact: true }).waitFor();
    await legend.getByText('Transaction row', { exact: true }).waitFor();
    await setup(page).getByRole('button', { name: 'Hide the page' }).click();
    const save = setup(page).getByRole('button', { name: 'Save and import' });
    await page.waitForFunction((b) => !b.disabled, await save.elementHandle());
    await save.click();

    const c = page.locator('article.card').filter({ has: page.getByRole('heading', { name: 'Account ending 4242' }) });
    await c.getByText('3 transactions', { exact: false }).waitFor();
    const [profile] = await api(page, 'GET', '/api/pdf-import-profiles');
    assert.equal(profile.name, 'Test Bank Visa');
    assert.equal(profile.patterns.startDateLayout, '01/02/06');
    assert.equal(profile.patterns.dateLayout, 'January 2, 2006');
    await pickAccount(c);
    await page.locator('article.card').getByText(' Read with the Test Bank Visa rules.', { exact: false }).waitFor();
  },
};

const sectionedLines = [
  'Sectioned Bank',
  'Account ending in 5151',
  'Statement Date 08/31/2026',
  'Previous Balance $100.00',
  'New Balance $112.50',
  'Date Description Amount',
  'Payments and Credits',
  '08/12 PAYMENT THANK YOU 7.50',
  'Purchases',
  '08/05 HARDWARE STORE 12.00',
  '08/09 BOOK SHOP 8.00',
  'Total Activity $12.50',
];

const card = (page, title) => page.locator('article.card').filter({ has: page.getByRole('heading', { name: title, exact: true }) });

async function openImportWith(page, base, name, lines) {
  await page.goto(`${base}/accounts/import`);
  await page.getByLabel('Choose a bank export, a statement PDF or a spreadsheet').setInputFiles({ name, mimeType: 'application/pdf', buffer: pdfOf(lines) });
}

// The Test Bank format with a row pattern that reads nothing on its statements.
const blindRules = {
  name: 'Test Bank Old',
  patterns: {
    matcherPattern: String.raw`Test\s+Bank`,
    datePattern: String.raw`Statement\s+Date\s+([A-Za-z]+ \d{1,2}, \d{4})`,
    dateLayout: 'January 2, 2006',
    endingBalancePattern: String.raw`New\s+Balance\s+(\$?[\d,]+\.\d{2})`,
    accountRefPattern: String.raw`Account\s+ending\s+in\s+(\d{4})`,
    activityStartPattern: 'Never\\s+Printed',
    activityEndPattern: String.raw`Total\s+Activity`,
    transactionRowPattern: String.raw`^NEVER (\d{2})/(\d{2}) (.+) (\S+)$`,
  },
  signConvention: 'signed',
  skipZeroAmountRows: false,
  amountsReversed: false,
};

// Answers the card's account question with a new account.
async function pickAccount(c) {
  await c.getByRole('button', { name: 'Create account' }).click();
}

Object.assign(journeys, {
  async 'PDF set-up: sectioned rows, headings typed or printed nowhere, and no starting balance'({ page, base }) {
    await signedIn(page, base);
    await openImportWith(page, base, 'sectioned.pdf', sectionedLines);
    await setup(page).getByText('Review every field on this page against your statement.').waitFor();
    await setup(page).getByTitle('Go to Balances').click();
    await chooseCandidate(page, 'Starting (previous) balance (optional)', 'None');
    await setup(page).getByTitle('Go to Transactions').click();

    // Read as printed (a card account holds them negated): rows under the payments heading are the
    // card's credits, the others its charges.
    const rows = setup(page).locator('table.statement-rows tbody tr');
    await rows.filter({ hasText: 'PAYMENT THANK YOU' }).getByText('-$7.50', { exact: true }).waitFor();
    await rows.filter({ hasText: 'HARDWARE STORE' }).getByText('$12.00', { exact: true }).waitFor();

    const typed = setup(page).getByPlaceholder('e.g. Payments and Other Credits');
    await typed.fill('refunds issued');
    await setup(page).getByRole('button', { name: 'Add', exact: true }).click();
    await setup(page).getByText('“refunds issued” is not printed on this part of the statement.').waitFor();
    await typed.fill('sectioned BANK');
    await setup(page).getByRole('button', { name: 'Add', exact: true }).click();
    const added = setup(page).locator('.headings li').filter({ hasText: 'Sectioned Bank' });
    await added.waitFor();
    assert.equal(await typed.inputValue(), '');
    await added.getByRole('button', { name: 'Remove' }).click();
    await added.waitFor({ state: 'detached' });

    await setup(page).getByTitle('Go to Verify').click();
    await setup(page).getByLabel('Name for this format').fill('Sectioned Card');
    const save = setup(page).getByRole('button', { name: 'Save and import' });
    await page.waitForFunction((b) => !b.disabled, await save.elementHandle());
    await save.click();
    await card(page, 'Account ending 5151').waitFor();
    const [profile] = await api(page, 'GET', '/api/pdf-import-profiles');
    assert.equal(profile.signConvention, 'sectioned');
    assert.deepEqual(profile.patterns.sectionSigns, { 'Payments and Credits': 'credit', Purchases: 'charge' });
    assert.equal(profile.patterns.startingBalancePattern, undefined);
  },

  async 'PDF set-up: correcting rules that read no rows keeps the format’s own rules and takes the rows worked out from the statement'({ page, base }) {
    await page.clock.install();
    await signedIn(page, base);
    const saved = await api(page, 'POST', '/api/pdf-import-profiles', blindRules);
    const previews = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/api/imports/pdf/preview-profile')) previews.push(r.postDataJSON());
    });
    await openImportWith(page, base, 'august.pdf', testBankLines);
    const c = card(page, 'Account ending 4242');
    await pickAccount(c);
    const made = page.locator('article.card').first();
    await made.getByText('No transactions in this statement period.', { exact: false }).waitFor();
    await made.getByRole('button', { name: 'Correct the rules' }).click();
    await made
      .getByText(
        'The current rules read no transactions here; rules read from the statement itself find 3. Check each part, then save them to read the file again.',
      )
      .waitFor();
    await made.getByRole('heading', { name: 'Correct the rules for Test Bank Old' }).waitFor();

    // Edits are previewed once per pause, not once per key.
    await pauseClock(page);
    await made.getByTitle('Go to Verify').click();
    const name = made.getByLabel('Name for this format');
    await name.click();
    await name.press('End');
    const before = previews.length;
    await name.pressSequentially(' Fixed');
    await page.clock.runFor(400);
    assert.equal(
      await settled(
        () => previews.length,
        (n) => n === before + 1,
      ),
      before + 1,
    );
    await page.clock.runFor(2_000);
    assert.equal(previews.length, before + 1, 'one preview for the pause');
    await page.clock.resume();

    const save = made.getByRole('button', { name: 'Save and read again' });
    await page.waitForFunction((b) => !b.disabled, await save.elementHandle());
    await save.click();
    await page.locator('article.card').first().getByText(' Read with the Test Bank Old Fixed rules.', { exact: false }).waitFor();
    const [profile] = await api(page, 'GET', '/api/pdf-import-profiles');
    assert.equal(profile.id, saved.id);
    assert.equal(profile.name, 'Test Bank Old Fixed');
    for (const key of ['matcherPattern', 'datePattern', 'dateLayout', 'endingBalancePattern', 'accountRefPattern']) assert.equal(profile.patterns[key], blindRules.patterns[key], key);
    assert.notEqual(profile.patterns.transactionRowPattern, blindRules.patterns.transactionRowPattern);
    assert.equal(profile.patterns.activityStartPattern, String.raw`Date\s+Description\s+Amount`);
  },

  async 'PDF set-up: the rules of a format deleted since cannot be corrected'({ page, base }) {
    await signedIn(page, base);
    const saved = await api(page, 'POST', '/api/pdf-import-profiles', blindRules);
    await openImportWith(page, base, 'august.pdf', testBankLines);
    await pickAccount(card(page, 'Account ending 4242'));
    const made = page.locator('article.card').first();
    await made.getByRole('button', { name: 'Correct the rules' }).waitFor();
    await api(page, 'DELETE', `/api/pdf-import-profiles/${saved.id}`);
    await made.getByRole('button', { name: 'Correct the rules' }).click();
    await made.getByText('The rules used for this statement could not be found.').waitFor();
    await made.getByRole('button', { name: 'Close' }).click();
    await made.getByRole('button', { name: 'Correct the rules' }).waitFor();
  },
});

const threeLineLines = [
  'Three Line Bank',
  'Account ending in 6161',
  'Statement Date 08/31/2026',
  'Previous Balance $100.00',
  'New Balance $112.50',
  'Date Description Amount',
  '08/05 HARDWARE',
  'STORE',
  '12.00',
  '08/09 BOOK',
  'SHOP',
  '8.00',
  '08/12 PAYMENT',
  'THANK YOU',
  '-7.50',
  'Total Activity $12.50',
];

Object.assign(journeys, {
  async 'PDF set-up: rows over three lines, their payee pointed at again, and a balance picked in the text'({ page, base }) {
    await signedIn(page, base);
    await openImportWith(page, base, 'three.pdf', threeLineLines);
    await setup(page).getByTitle('Go to Balances').click();

    // The ending balance picked in the statement's text, where the field's current match is marked
    // and brought to the middle of the block (a low window makes the block scroll).
    const ending = setup(page).locator('.field').filter({ hasText: 'Ending (new) balance' });
    const size = page.viewportSize();
    await page.setViewportSize({ width: size.width, height: 400 });
    await ending.getByRole('button', { name: 'Manually select…' }).click();
    await ending.getByRole('button', { name: 'Switch to Text' }).click();
    const textPicker = ending.locator('.text-picker');
    await page.waitForFunction((pre) => {
      const el = pre.querySelector('.sh-current');
      return el && pre.scrollTop > 0 && Math.abs(pre.scrollTop - (el.offsetTop - (pre.clientHeight - el.offsetHeight) / 2)) <= 1;
    }, await textPicker.locator('pre').elementHandle());
    await page.setViewportSize(size);
    await textPicker.getByRole('list', { name: 'What the colours mean' }).getByText('Current value', { exact: true }).waitFor();
    const marked = (cls) => textPicker.locator(`pre .${cls}`).evaluateAll((els) => els.map((e) => e.textContent).join(''));
    assert.equal(await marked('sh-current'), 'New Balance $112.50');
    const useHighlighted = ending.getByRole('button', { name: 'Use highlighted text' });
    await useHighlighted.click();
    await textPicker.getByText('Highlight the text in the statement below first.').waitFor();
    await selectInStatement(page, 'Previous Balance $100.00', '$100.00');
    await useHighlighted.click();
    const draft = ending.getByRole('group', { name: 'Draft pattern' });
    const matchLine = draft.locator('.matches');
    await matchLine.getByText('✓ matches: $100.00', { exact: true }).waitFor();
    // The pick is painted in the text, its ends marked.
    assert.equal(await marked('sh-selected'), '$100.00');
    await textPicker.locator('pre .sh-selected.opens.closes').waitFor();

    // Only the highlighted label word stays fixed; the other words vary.
    const keep = draft.getByRole('button', { name: 'Keep only the highlighted words' });
    await keep.click();
    await textPicker.getByText('Highlight the label words to keep first.').waitFor();
    await selectInStatement(page, 'New Balance $112.50', 'New');
    await keep.click();
    await textPicker.getByText("Highlight words on the value's own line.").waitFor();
    await selectInStatement(page, 'Previous Balance $100.00', 'Balance');
    await keep.click();
    await draft.getByRole('button', { name: 'Previous', exact: true, pressed: false }).waitFor();
    assert.equal(await draft.getByRole('button', { name: 'Balance', exact: true }).getAttribute('aria-pressed'), 'true');
    await matchLine.getByText('2 matches, e.g. $100.00', { exact: true }).waitFor();

    // The pattern written by hand: checked before it is used.
    await draft.getByRole('button', { name: 'Switch to regex' }).click();
    const editor = draft.getByLabel('Pattern');
    assert.equal(await editor.inputValue(), String.raw`Balance\s+([+-]?\$?[\d,]+\.\d{2}-?)`);
    await editor.fill('Previous Balance (');
    await matchLine.getByText('not a valid pattern', { exact: true }).waitFor();
    await editor.fill(String.raw`Previous Balance \$[\d,.]+`);
    await draft.getByRole('button', { name: 'Use this pattern' }).click();
    const noGroup = draft.getByText('The pattern needs one capture group — parentheses around the part that is the value.');
    await noGroup.waitFor();
    await editor.fill(String.raw`Previous Balance (\$[\d,.]+)`);
    await noGroup.waitFor({ state: 'detached' });
    await draft.getByText(String.raw`the part in parentheses: \$[\d,.]+`, { exact: false }).waitFor();
    await draft.locator('.on-line strong').getByText('$100.00', { exact: true }).waitFor();
    await matchLine.getByText('✓ matches: $100.00', { exact: true }).waitFor();
    assert.equal(await draft.getByRole('button', { name: 'Keep only the highlighted words' }).count(), 0, 'no extra actions while editing');
    await draft.getByRole('button', { name: 'Use this pattern' }).click();
    await ending.getByRole('button', { name: 'Ending (new) balance' }).getByText('$100.00', { exact: true }).first().waitFor();
    assert.equal(await ending.getByRole('button', { name: 'Close select…' }).count(), 0, 'the picker closes');
    await chooseCandidate(page, 'Ending (new) balance', 'New Balance $112.50');

    await setup(page).getByTitle('Go to Transactions').click();
    await setup(page).getByText('3 transaction row(s) found', { exact: false }).waitFor();
    const mapper = setup(page).locator('.row-mapper');
    await mapper.getByText('08/05 HARDWARE STORE 12.00').waitFor();
    // Another example row picked on the page: a word of it takes the whole row, over its three lines.
    await setup(page).getByRole('button', { name: 'Pick an example row from the statement…' }).click();
    await setup(page).locator('.page-picker .word[title="BOOK"]').click();
    await mapper.getByText('08/09 BOOK SHOP 8.00').waitFor();
    assert.equal(await setup(page).locator('.page-picker').count(), 0, 'the row picker closes');
    // Pointing at the payee on the page: the row's three lines are three columns, so a word takes its column.
    const payee = mapper.locator('.field').filter({ hasText: 'Payee' });
    await payee.getByRole('button', { name: 'Point at it on the statement' }).click();
    const pointer = setup(page).locator('.page-picker');
    await pointer.locator('.highlight.sh-current[title^="Example row: 08/09 BOOK"]').waitFor();
    await pointer.locator('.word[title="HARDWARE"]').click();
    await pointer.getByText('Pick words of the highlighted example row.').waitFor();
    await pointer.locator('.word[title="SHOP"]').click();
    await pointer.waitFor({ state: 'detached' });
    assert.equal((await payee.locator('.value').textContent()).trim(), 'SHOP');
    // The row's own words beside the mapper point too.
    await payee.getByRole('button', { name: 'Point at it on the statement' }).click();
    const words = mapper.getByRole('group', { name: 'Words of the example row' });
    await words.getByRole('button', { name: 'BOOK', exact: true }).dragTo(words.getByRole('button', { name: 'SHOP', exact: true }));
    await mapper.getByText('This layout matches 3 row(s) on the statement.').waitFor();
    assert.equal((await payee.locator('.value').textContent()).trim(), 'BOOK SHOP');
    // Dragging over two words on the page, across the row's line break, takes both.
    await pointer.waitFor({ state: 'detached' });
    await payee.getByRole('button', { name: 'Point at it on the statement' }).click();
    await pointer.locator('.word[title="SHOP"]').click();
    await payee.locator('.value').getByText('SHOP', { exact: true }).waitFor();
    await payee.getByRole('button', { name: 'Point at it on the statement' }).click();
    await pointer.locator('.word[title="BOOK"]').dragTo(pointer.locator('.word[title="SHOP"]'));
    await payee.locator('.value').getByText('BOOK SHOP', { exact: true }).waitFor();
    await mapper.getByText('This layout matches 3 row(s) on the statement.').waitFor();

    await setup(page).getByTitle('Go to Verify').click();
    await setup(page).getByLabel('Name for this format').fill('Three Line Card');
    const save = setup(page).getByRole('button', { name: 'Save and import' });
    // A change is held from saving until its preview has answered, so the button never turns off under the click.
    assert.equal(await save.isDisabled(), true, 'held until the change is previewed');
    await page.waitForFunction((b) => !b.disabled, await save.elementHandle());
    await save.click();
    await card(page, 'Account ending 6161').getByText('3 transactions', { exact: false }).waitFor();
    const [profile] = await api(page, 'GET', '/api/pdf-import-profiles');
    assert.equal(profile.patterns.rowLineCount, 3);
    assert.match(profile.patterns.transactionRowPattern, /^\^\(\\d\{2\}\)\/\(\\d\{2\}\)/);
  },
});

Object.assign(journeys, {
  async 'PDF set-up: with the page view switched off, pickers open on the text and pointing at a column says why it cannot'({ page, base }) {
    await signedIn(page, base);
    await page.evaluate(() => localStorage.setItem('zorv.features.visualStatementSetup', 'off'));
    await openImportWith(page, base, 'three.pdf', threeLineLines);
    await setup(page).getByTitle('Go to Balances').click();
    const ending = setup(page).locator('.field').filter({ hasText: 'Ending (new) balance' });
    await ending.getByRole('button', { name: 'Manually select…' }).click();
    await ending.locator('.text-picker').waitFor();
    assert.equal(await ending.getByRole('button', { name: 'Switch to PDF' }).count(), 0);
    await ending.getByRole('button', { name: 'Close select…' }).click();

    await setup(page).getByTitle('Go to Transactions').click();
    const payee = setup(page).locator('.row-mapper .field').filter({ hasText: 'Payee' });
    await payee.getByRole('button', { name: 'Point at it on the statement' }).click();
    const why = setup(page).getByText(
      'Pointing at a column needs the statement page, which cannot be shown here; use the roles beside each column instead.',
    );
    await why.waitFor();
    assert.equal(await setup(page).locator('.page-picker').count(), 0);
    await setup(page).getByRole('button', { name: 'Close', exact: true }).click();
    await why.waitFor({ state: 'detached' });
  },

  async 'PDF set-up: values picked on the rendered page, a closing date on page 2, and an image-only page sent to the text'({ page, base }) {
    await signedIn(page, base);
    const statement = pdfOfPages([
      ['Paged Bank', 'Account ending in 7171', 'Opening Date 07/27/26', 'Previous Balance $100.00', 'New Balance $112.50', 'Date Description Amount', '08/05 HARDWARE STORE 12.00', 'Total Activity $12.00'],
      ['Paged Bank continued', 'Statement Date Aug 31, 2026', 'Thank you for banking with us'],
      null,
    ]);
    await page.goto(`${base}/accounts/import`);
    await page.getByLabel('Choose a bank export, a statement PDF or a spreadsheet').setInputFiles({ name: 'paged.pdf', mimeType: 'application/pdf', buffer: statement });
    await setup(page).getByText('Review every field on this page against your statement.').waitFor();

    // The opening date's picker opens on page 1, and says where the closing date is.
    const opening = setup(page).locator('.field').filter({ hasText: 'Opening date (optional)' });
    await opening.getByRole('button', { name: 'Manually select…' }).click();
    const picker = setup(page).locator('.page-picker');
    await picker.getByText('Page 1 of 3', { exact: false }).waitFor();
    // The field's current match is outlined on the page.
    await picker.getByRole('list', { name: 'What the colours mean' }).getByText('Current value', { exact: true }).waitFor();
    assert.equal(await picker.locator('.highlight.sh-current').getAttribute('title'), 'Current value: Opening Date 07/27/26');
    await picker.getByText('Closing date is on page', { exact: false }).waitFor();
    await picker.locator('.elsewhere').getByRole('button', { name: '2' }).click();
    await picker.getByText('Page 2 of 3', { exact: false }).waitFor();

    // A click on the year of a written-out date takes the whole date.
    await picker.locator('.word[title="2026"]').click();
    const draft = picker.getByRole('group', { name: 'Draft pattern' });
    await draft.locator('.draft-word.value').getByText('Aug 31, 2026', { exact: true }).waitFor();
    await draft.getByRole('button', { name: 'Start over' }).click();
    await draft.waitFor({ state: 'detached' });

    // The image-only page: nothing to pick, so the text is offered.
    await picker.getByRole('button', { name: 'Next page →' }).click();
    await setup(page).getByText('This page has no text to select — it may be a scan. Pick in the text instead.').waitFor();
    await setup(page).locator('.text-picker').waitFor();
    await opening.getByRole('button', { name: 'Close select…' }).click();

    // The ending balance picked on the page: drafted, then used.
    await setup(page).getByTitle('Go to Balances').click();
    const ending = setup(page).locator('.field').filter({ hasText: 'Ending (new) balance' });
    await ending.getByRole('button', { name: 'Manually select…' }).click();
    // Dragging from one line down to the next gives both lines as the block, with no value yet.
    await ending.locator('.page-picker .word[title="Previous"]').dragTo(ending.locator('.page-picker .word[title="New"]'));
    const valueDraft = ending.getByRole('group', { name: 'Draft pattern' });
    await valueDraft.getByText('click the word that is the value', { exact: false }).waitFor();
    assert.equal(await valueDraft.getByRole('button', { name: 'Use this pattern' }).isDisabled(), true);
    const selectedWords = await ending.locator('.page-picker .word.selected').evaluateAll((ws) => ws.map((w) => w.title).join(' '));
    assert.equal(selectedWords, 'Previous Balance $100.00 New Balance $112.50', 'both whole lines are selected, each word whole');
    await valueDraft.getByTitle('Line break').waitFor();
    await valueDraft.getByRole('button', { name: '$112.50', exact: true }).click();
    await valueDraft.locator('.draft-word.value').getByText('$112.50', { exact: true }).waitFor();
    await valueDraft.getByRole('button', { name: 'Start over' }).click();
    await valueDraft.waitFor({ state: 'detached' });
    await ending.locator('.page-picker .word[title="$100.00"]').click();
    const valueIs = (t) => valueDraft.locator('.draft-word.value').getByText(t, { exact: true }).waitFor();
    await valueIs('$100.00');
    // "Keep only the value" lets every other word vary.
    await valueDraft.getByRole('button', { name: 'Keep only the value' }).click();
    await valueDraft.getByRole('button', { name: 'Previous', exact: true, pressed: false }).waitFor();
    await valueDraft.getByRole('button', { name: 'Balance', exact: true, pressed: false }).waitFor();
    // "Change", then a click sets the value and a shift-click widens it; the page follows.
    await valueDraft.getByRole('button', { name: 'Change' }).click();
    await valueDraft.getByRole('button', { name: 'Balance', exact: true }).click();
    await valueIs('Balance');
    await ending.locator('.page-picker .word.selected[title="Balance"]').waitFor();
    await valueDraft.getByRole('button', { name: '$100.00', exact: true }).click({ modifiers: ['Shift'] });
    await valueIs('Balance $100.00');
    // "Start over" drops the pick; the amount is picked afresh.
    await valueDraft.getByRole('button', { name: 'Start over' }).click();
    await valueDraft.waitFor({ state: 'detached' });
    assert.equal(await ending.locator('.page-picker .word.selected').count(), 0);
    await ending.locator('.page-picker .word[title="$100.00"]').click();
    await valueIs('$100.00');
    await valueDraft.getByRole('button', { name: 'Previous', exact: true }).click();
    assert.equal(await valueDraft.getByRole('button', { name: 'Previous', exact: true }).getAttribute('aria-pressed'), 'false');
    // Switching to the text keeps the pick: its block, its value and each word's state.
    await ending.getByRole('button', { name: 'Switch to Text' }).click();
    await ending.locator('.text-picker').waitFor();
    await valueIs('$100.00');
    assert.equal(await valueDraft.getByRole('button', { name: 'Previous', exact: true }).getAttribute('aria-pressed'), 'false');
    assert.equal(await valueDraft.getByRole('button', { name: 'Balance', exact: true }).getAttribute('aria-pressed'), 'true');
    await valueDraft.getByRole('button', { name: 'Use this pattern' }).click();
    await ending.getByRole('button', { name: 'Ending (new) balance' }).getByText('$100.00', { exact: true }).first().waitFor();
    assert.equal(await ending.locator('.text-picker').count(), 0, 'the picker closes');
  },

  async 'PDF set-up: a two-page bank statement with a running balance, set up by picking whole numbers on its pages'({ page, base }) {
    await signedIn(page, base);
    const statement = pdfOfPages([harborPage1, harborPage2]);
    await page.goto(`${base}/accounts/import`);
    await page.getByLabel('Choose a bank export, a statement PDF or a spreadsheet').setInputFiles({ name: 'harbor.pdf', mimeType: 'application/pdf', buffer: statement });
    await setup(page).getByText('Review every field on this page against your statement.').waitFor();

    // Every number on both pages is one word, however many digits "1" it holds.
    await setup(page).getByTitle('Go to Balances').click();
    const ending = setup(page).locator('.field').filter({ hasText: 'Ending (new) balance' });
    await ending.getByRole('button', { name: 'Manually select…' }).click();
    const picker = ending.locator('.page-picker');
    await picker.getByText('Page 1 of 2', { exact: false }).waitFor();
    const titles = () => picker.locator('.word').evaluateAll((ws) => ws.map((w) => w.title));
    const numbers = (lines) => lines.flatMap((l) => l.split(' ')).filter((w) => /\d/.test(w));
    await picker.locator('.word[title="$11,111.91"]').waitFor();
    assert.deepEqual((await titles()).filter((w) => /\d/.test(w)).sort(), numbers(harborPage1).sort());
    await picker.getByRole('button', { name: 'Next page →' }).click();
    await picker.getByText('Page 2 of 2', { exact: false }).waitFor();
    await picker.locator('.word[title="1,000.80"]').waitFor();
    assert.deepEqual((await titles()).filter((w) => /\d/.test(w)).sort(), numbers(harborPage2).sort());

    // A click on the closing balance takes the whole number.
    await picker.getByRole('button', { name: '← Previous page' }).click();
    await picker.locator('.word[title="$11,111.91"]').click();
    const draft = ending.getByRole('group', { name: 'Draft pattern' });
    await draft.locator('.draft-word.value').getByText('$11,111.91', { exact: true }).waitFor();
    await draft.getByRole('button', { name: 'Use this pattern' }).click();
    await ending.getByRole('button', { name: 'Ending (new) balance' }).getByText('$11,111.91', { exact: true }).first().waitFor();

    // The rows read their own amounts, not the running balance beside them.
    await setup(page).getByTitle('Go to Transactions').click();
    await setup(page).getByText('4 transaction row(s) found', { exact: false }).waitFor();
    assert.equal(await setup(page).getByText('from the row you highlighted', { exact: false }).count(), 0, 'no row was highlighted');
    const amounts = await setup(page).locator('table.statement-rows td.num').allTextContents();
    assert.ok(amounts.some((a) => a.includes('1,111.10')), `the payroll row reads its amount: ${amounts}`);
    assert.ok(!amounts.some((a) => a.includes('11,211.11')), `no running balance is an amount: ${amounts}`);

    // The check adds up, and the format is saved and imports the four rows.
    await setup(page).getByTitle('Go to Verify').click();
    await setup(page).getByLabel('Name for this format').fill('Harbor checking');
    await setup(page).getByText('starting balance + transactions matches the ending balance', { exact: false }).waitFor();
    assert.equal(await setup(page).locator('.unbalanced').count(), 0);
    const save = setup(page).getByRole('button', { name: 'Save and import' });
    await page.waitForFunction((b) => !b.disabled, await save.elementHandle());
    await save.click();
    await page.locator('article.card').getByText('4 transactions', { exact: false }).waitFor();
  },
});

// A checking statement over two pages, its numbers full of the digit 1, with
// a running balance beside each row's amount.
const harborPage1 = [
  'Harbor Community Bank',
  'Everyday Checking Statement',
  'Account number 0042-771911',
  'Statement period 11/01/2026 to 11/30/2026',
  'Beginning balance $10,111.11',
  'Ending balance $11,111.91',
  'Date Description Amount Balance',
  '11/02 PAYROLL 1,111.10 11,222.21',
  '11/11 GROCER -11.10 11,211.11',
];
const harborPage2 = [
  'Harbor Community Bank page 2',
  '11/19 POWER BILL -100.20 11,110.91',
  '11/21 BOOK SHOP 1.00 11,111.91',
  'Total activity 1,000.80',
];

// A checking statement whose withdrawals and deposits stand in columns of
// their own, printed without sign, a running balance beside each row and
// carried over the page break.
const columnPages = [
  [
    'Riverside Savings Bank',
    'Everyday Checking',
    'Account ending in 6161',
    'Statement Period 08/01/2026 to 08/31/2026',
    'Beginning Balance: 2,000.00',
    'Ending Balance: 2,150.00',
    'Page 1 of 2',
    'Date Description Withdrawals Deposits Balance',
    '08/03 PAYROLL ACME 1,000.00 3,000.00',
    '08/05 RENT PAYMENT 800.00 2,200.00',
    'Balance carried forward 2,200.00',
  ],
  ['Riverside Savings Bank', 'Page 2 of 2', 'Date Description Withdrawals Deposits Balance', 'Balance brought forward 2,200.00', '08/12 CAFE ON MAIN 50.00 2,150.00', 'Totals 850.00 1,000.00'],
];

Object.assign(journeys, {
  async 'PDF set-up: withdrawals and deposits in columns take their signs from the running balance, a setting the rules keep'({ page, base }) {
    await signedIn(page, base);
    await page.goto(`${base}/accounts/import`);
    await page
      .getByLabel('Choose a bank export, a statement PDF or a spreadsheet')
      .setInputFiles({ name: 'columns.pdf', mimeType: 'application/pdf', buffer: pdfOfPages(columnPages) });
    await setup(page).getByText('Review every field on this page against your statement.').waitFor();
    await setup(page).getByTitle('Go to Transactions').click();
    const sign = setup(page).getByRole('combobox', { name: 'Where the sign is' });
    assert.match(await sign.textContent(), /columns of their own/);
    const rows = setup(page).locator('table.statement-rows tbody tr');
    await rows.filter({ hasText: 'PAYROLL ACME' }).getByText('$1,000.00', { exact: true }).waitFor();
    await rows.filter({ hasText: 'RENT PAYMENT' }).getByText('-$800.00', { exact: true }).waitFor();
    await rows.filter({ hasText: 'CAFE ON MAIN' }).getByText('-$50.00', { exact: true }).waitFor();
    assert.equal(await rows.filter({ hasText: 'forward' }).count(), 0, 'a balance carried over the page is no row');

    // Read as signed amounts, the unsigned withdrawals would be money in.
    await sign.click();
    await page.getByRole('listbox').getByRole('option').filter({ hasText: 'With the amount' }).click();
    await rows.filter({ hasText: 'RENT PAYMENT' }).getByText('$800.00', { exact: true }).waitFor();
    // On a 360 phone the long choice wraps inside the window, never cut.
    await page.setViewportSize({ width: 360, height: 800 });
    const cut = await sign.evaluate((b) => {
      const label = b.querySelector('.label');
      const r = b.getBoundingClientRect();
      return label.scrollWidth > label.clientWidth + 1 || r.left < 0 || r.right > window.innerWidth + 1 ? `${label.textContent} at ${r.left}..${r.right}` : '';
    });
    assert.equal(cut, '', 'the choice "Where the sign is" is whole at 360 px');
    await page.setViewportSize({ width: 1366, height: 768 });
    await sign.click();
    await page.getByRole('listbox').getByRole('option').filter({ hasText: 'columns of their own' }).click();
    await rows.filter({ hasText: 'RENT PAYMENT' }).getByText('-$800.00', { exact: true }).waitFor();

    await setup(page).getByTitle('Go to Verify').click();
    await setup(page).getByLabel('Name for this format').fill('Riverside Checking');
    const save = setup(page).getByRole('button', { name: 'Save and import' });
    await page.waitForFunction((b) => !b.disabled, await save.elementHandle());
    await save.click();
    await card(page, 'Account ending 6161').getByText('3 transactions', { exact: false }).waitFor();
    const [profile] = await api(page, 'GET', '/api/pdf-import-profiles');
    assert.equal(profile.patterns.amountSign, 'columns');
  },
});

// Statements printed from a bank's web pages (HTML tables printed to PDF by
// a browser), kept with the server's tests.
const printed = (name) => readFileSync(new URL(`../../internal/imports/testdata/printed/${name}.pdf`, import.meta.url));

// Sets a printed statement up with every proposal kept, saves the format and
// imports it into an account made for it: the rows staged, the closing read
// and one payee as printed.
async function keepTheProposal(page, base, file, rows, closing, payee) {
  await signedIn(page, base);
  const uploads = [];
  page.on('response', async (r) => {
    if (r.url().endsWith('/api/accounts/import/pdf') && r.status() === 201) uploads.push(await r.json());
  });
  await page.goto(`${base}/accounts/import`);
  await page.getByLabel('Choose a bank export, a statement PDF or a spreadsheet').setInputFiles({ name: `${file}.pdf`, mimeType: 'application/pdf', buffer: printed(file) });
  await setup(page).getByText('Review every field on this page against your statement.').waitFor();
  for (const label of ['Balances', 'Transactions', 'Account', 'Verify']) {
    await setup(page).getByRole('button', { name: 'Next' }).click();
    assert.match(await setup(page).locator('[aria-current=step]').textContent(), new RegExp(label));
  }
  const save = setup(page).getByRole('button', { name: 'Save and import' });
  await page.waitForFunction((b) => !b.disabled, await save.elementHandle());
  await save.click();
  const c = page.locator('article.card').filter({ has: page.getByRole('heading', { name: 'Account ending 4321' }) });
  await c.getByText(`${rows} transactions`, { exact: false }).waitFor();
  const [profile] = await api(page, 'GET', '/api/pdf-import-profiles');
  assert.ok(profile.patterns.endingBalancePattern, 'the closing balance is proposed');
  await pickAccount(c);
  const [open] = await settled(
    () => api(page, 'GET', '/api/imports/open'),
    (o) => o.length === 1,
  );
  const batch = await api(page, 'GET', `/api/imports/${open.id}`);
  assert.equal(uploads.at(-1)[0].statementEndingBalanceCents, closing);
  assert.equal(batch.staged.length, rows);
  assert.ok(batch.staged.some((s) => s.payee === payee), batch.staged.map((s) => s.payee).join(' | '));
}

Object.assign(journeys, {
  // Its opening and closing balances are dated rows of the table: the
  // closing row is the figure the set-up proposes, so the format saves.
  async 'PDF set-up: a statement printed from a web page with its balances as rows, the proposal kept'({ page, base }) {
    await keepTheProposal(page, base, 'balances_as_rows', 5, 436340, 'EFTPOS WOOLSHED GROCERIES');
  },
  async 'PDF set-up: a statement printed from a web page with every description over four lines, the proposal kept'({ page, base }) {
    await keepTheProposal(page, base, 'every_description_wraps', 8, 411234, 'POS PURCHASE FRESH MARKET #112 SPRINGFIELD IL CARD 4321');
  },
  // A landscape page saved upside down: refused in words that name the turn.
  async 'PDF set-up: a statement printed from a web page and saved upside down is refused'({ page, base }) {
    await signedIn(page, base);
    await page.goto(`${base}/accounts/import`);
    await page.getByLabel('Choose a bank export, a statement PDF or a spreadsheet').setInputFiles({ name: 'upside_down.pdf', mimeType: 'application/pdf', buffer: printed('upside_down') });
    await page.getByText('page 1 is upside down; turn it upright, save the PDF and upload again', { exact: false }).waitFor();
  },
});

export const pdfSetupJourneys = signedInJourneys(journeys);
