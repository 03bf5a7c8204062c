// Journeys of the guided set-up of a PDF statement format: an unknown
// statement dropped on the window, set up step by step from what the server
// worked out, with its date formats, saved and imported with its rules.
import assert from 'node:assert/strict';
import { settled, signedIn, signedInJourneys } from './journeys.mjs';
import { pdfOf } from './imports.mjs';
import { dropFiles } from './layout.mjs';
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

// Answers the card's account question with a new account.
async function pickAccount(c) {
  await c.getByRole('button', { name: 'Create account' }).click();
}

export const pdfSetupJourneys = signedInJourneys(journeys);
