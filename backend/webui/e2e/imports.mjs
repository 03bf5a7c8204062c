// Journeys of the statement import wizard: a bank export of two statements
// decided card by card, with its duplicates, envelopes, transfers and
// summary; a spreadsheet mapped and saved as a format; PDFs of a new format
// and of a saved one; leaving everything out; and imports left waiting.
import assert from 'node:assert/strict';
import { answersTaken, countAnswers, landsOn, onSite, phoneIn, settled, signedInJourneys } from './journeys.mjs';
import { dropFiles } from './layout.mjs';
import { api } from './seed.mjs';

// A bank export of two statements of Example Bank: checking 1111 and savings 2222.
function twoStatements() {
  const statement = (acct, type, rows, balance) => `<STMTTRNRS><STMTRS>
<BANKACCTFROM><BANKID>111<ACCTID>${acct}<ACCTTYPE>${type}</BANKACCTFROM>
<BANKTRANLIST>
${rows.map(([d, amt, id, name]) => `<STMTTRN><DTPOSTED>${d}<TRNAMT>${amt}<FITID>${id}<NAME>${name}</STMTTRN>`).join('\n')}
</BANKTRANLIST>
<LEDGERBAL><BALAMT>${balance}</LEDGERBAL>
</STMTRS></STMTTRNRS>`;
  return `OFXHEADER:100
<OFX><SIGNONMSGSRSV1><SONRS><FI><ORG>Example Bank<FID>111</FI></SONRS></SIGNONMSGSRSV1>
<BANKMSGSRSV1>
${statement('55551111', 'CHECKING', [['20240305', '-12.34', 'C1', 'Grocer'], ['20240310', '-50.00', 'C2', 'To savings'], ['20240312', '-4.00', 'C3', 'Cafe']], '933.66')}
${statement('55552222', 'SAVINGS', [['20240311', '50.00', 'S1', 'From checking']], '1050.00')}
</BANKMSGSRSV1></OFX>
`;
}

// A PDF of pages in Helvetica, each a list of text lines (what a statement
// printed by a bank's system looks like to a reader), or null for a page that
// only draws, as a scan would: nothing on it to select.
export function pdfOfPages(pages, { padding = 0 } = {}) {
  const esc = (t) => t.replace(/[\\()]/g, (c) => '\\' + c);
  const objects = ['<< /Type /Catalog /Pages 2 0 R >>', null, '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>'];
  // `padding` bytes more in an object no page uses, as a scanned statement's images make a PDF large.
  if (padding > 0) objects.push(`<< /Length ${Math.round(padding)} >>\nstream\n${'%'.repeat(Math.round(padding))}\nendstream`);
  const kids = [];
  for (const lines of pages) {
    const stream = lines
      ? `BT /F1 12 Tf 14 TL 72 720 Td\n${lines.map((l, i) => (i ? 'T* ' : '') + `(${esc(l)}) Tj`).join('\n')}\nET\n`
      : '0.5 g 72 300 468 400 re f\n';
    objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents ${objects.length + 2} 0 R >>`);
    kids.push(`${objects.length} 0 R`);
    objects.push(`<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`);
  }
  objects[1] = `<< /Type /Pages /Kids [${kids.join(' ')}] /Count ${pages.length} >>`;
  let out = '%PDF-1.4\n';
  const offsets = objects.map((body, i) => {
    const at = out.length;
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
    return at;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n${offsets.map((o) => String(o).padStart(10, '0') + ' 00000 n \n').join('')}`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

// A PDF of text lines on one page.
export const pdfOf = (lines) => pdfOfPages([lines]);

// A card statement: charges positive; the card holds a credit of 100.00 at the start.
export const cardStatement = () =>
  pdfOf([
    'Example Card Services',
    'Card ending in 4242',
    'Opening Date: 03/01/2024',
    'Closing Date: 03/31/2024',
    'Previous Balance: -$100.00',
    'New Balance: -$80.00',
    'Date Description Amount',
    '03/05 HARDWARE STORE 12.00',
    '03/09 BOOK SHOP 8.00',
    'Total Activity',
  ]);

export const cardPatterns = {
  matcherPattern: 'Example Card Services',
  datePattern: 'Closing Date:\\s*(\\d{2}/\\d{2}/\\d{4})',
  dateLayout: '01/02/2006',
  startDatePattern: 'Opening Date:\\s*(\\d{2}/\\d{2}/\\d{4})',
  startDateLayout: '01/02/2006',
  accountRefPattern: 'Card ending in (\\d{4})',
  endingBalancePattern: 'New Balance:\\s*(-?\\$?[\\d,]+\\.\\d{2})',
  startingBalancePattern: 'Previous Balance:\\s*(-?\\$?[\\d,]+\\.\\d{2})',
  activityStartPattern: 'Date\\s+Description\\s+Amount',
  activityEndPattern: 'Total Activity',
  transactionRowPattern: '^(\\d{2})/(\\d{2})\\s+(.+?)\\s+(-?\\$?[\\d,]+\\.\\d{2})$',
};

// A bank's CSV export of `n` rows as households download it: title lines and
// a blank line above the table, a running balance, a line of totals below.
function harborExport(n) {
  const lines = ['Harbor Community Bank - Transaction Export', 'Account: Everyday Checking ...0042', '"Period: 11/01/2026 - 11/30/2026"', 'Exported 12/01/2026', ''];
  lines.push('Date,Description,Debit,Credit,Balance');
  let balance = 481233;
  for (let i = 0; i < n; i++) {
    const day = String(1 + (i % 30)).padStart(2, '0');
    const cents = 100 + ((i * 37) % 5000);
    const out = i % 5 !== 0;
    balance += out ? -cents : cents;
    const money = (c) => (c / 100).toFixed(2);
    lines.push(`11/${day}/2026,Harbor row ${i + 1},${out ? money(cents) : ''},${out ? '' : money(cents)},${money(balance)}`);
  }
  lines.push('Totals,,,,');
  return lines.join('\r\n') + '\r\n';
}

const fileInput = (page) => page.getByLabel('Choose a bank export, a statement PDF or a spreadsheet');
const choose = (page, name, content, mimeType = 'text/plain') => fileInput(page).setInputFiles({ name, mimeType, buffer: Buffer.from(content) });
const card = (page, title) => page.locator('article.card').filter({ has: page.getByRole('heading', { name: title, exact: true }) });
const bar = (page) => page.locator('.bar');

async function openImport(page, base, accountId) {
  await page.goto(accountId ? `${base}/accounts/${accountId}/import` : `${base}/accounts/import`);
  await fileInput(page).waitFor();
}

// Picks `name` in a searchable choice list.
export async function pick(page, combobox, name) {
  await combobox.click();
  if (await combobox.evaluate((e) => e.tagName === 'INPUT')) await combobox.fill(name);
  await page.getByRole('listbox').getByRole('option', { name, exact: true }).click();
}

const journeys = {
  async 'import: two statements decided card by card, with a duplicate, a refused accept, transfers and the summary'({ page, base }) {
    await onSite(page, base);
    const a = await api(page, 'POST', '/api/accounts', { name: 'Everyday', type: 'checking' });
    // What the account held before the statement: the bank's balance less its lines.
    await api(page, 'POST', `/api/accounts/${a.id}/transactions`, { date: '2024-03-01', payee: 'Deposit', amountCents: 100000, status: 'cleared' });
    await api(page, 'POST', `/api/accounts/${a.id}/transactions`, { date: '2024-03-05', payee: 'Grocer', amountCents: -1234, status: 'cleared' });
    await api(page, 'POST', '/api/envelopes', { name: 'Groceries' });
    await openImport(page, base);
    await choose(page, 'march.ofx', twoStatements());

    await bar(page).getByText(' covers 2 accounts.', { exact: false }).waitFor();
    assert.match(await bar(page).textContent(), /march\.ofx covers 2 accounts\.\s*2 need an account\./);
    const savings = card(page, 'Account ending 2222');
    const checking = card(page, 'Account ending 1111');

    // A new account for the savings statement: a badge, and a row in the sidebar.
    const name = await savings.getByRole('textbox', { name: 'Name' }).inputValue();
    assert.ok(name, 'the server suggested a name');
    await savings.getByRole('button', { name: 'Create account' }).click();
    const created = card(page, name);
    await created.locator('.badge').filter({ hasText: 'new account' }).waitFor();
    // The sidebar names it with its institution.
    await page.getByTestId('sidebar').getByText(`${name} - Example Bank`, { exact: true }).waitFor();

    // The checking statement into Everyday, which holds the grocer's row already.
    await pick(page, checking.getByRole('combobox', { name: 'Which account is this?' }), 'Everyday');
    await checking.getByRole('button', { name: 'Use this account' }).click();
    const everyday = card(page, 'Everyday');
    const dup = everyday.getByRole('checkbox', { name: 'Grocer is a duplicate' });
    await dup.waitFor();
    assert.ok(await dup.isChecked(), 'the duplicate is ticked');
    const grocerRow = everyday.locator('tbody tr').filter({ has: page.getByRole('checkbox', { name: 'Grocer is a duplicate' }) });
    await grocerRow.getByText('Already in this account:').waitFor();
    assert.equal(await grocerRow.getByRole('combobox', { name: 'Envelope' }).count(), 0, 'a duplicate has no envelope choice');
    // Ticked, the account agrees with the bank; taken in, the grocer's row would be in it twice.
    await everyday.getByText('After this import the account holds $933.66 on 2024/03/12, as the statement closes.').waitFor();
    await dup.uncheck();
    await grocerRow.getByRole('combobox', { name: 'Envelope' }).waitFor();
    assert.equal(await grocerRow.getByText('Already in this account:').count(), 0);
    await everyday
      .getByText("After this import the account holds $921.32 on 2024/03/12, $12.34 away from the statement's closing balance of $933.66, so it will not be reconciled.")
      .waitFor();

    // A row whose envelope was taken away on the server: the server refuses the accept, the card stays.
    const [open] = (await api(page, 'GET', '/api/imports/open')).filter((b) => b.accountId === a.id);
    const batch = await api(page, 'GET', `/api/imports/${open.id}`);
    const cafe = batch.staged.find((s) => s.payee === 'Cafe');
    await api(page, 'PUT', `/api/imports/${open.id}/staged/${cafe.id}/envelope`, { envelopeId: null });
    await everyday.getByRole('button', { name: 'Accept' }).click();
    await everyday.getByText(`every non-transfer row must have an envelope before committing: staged row ${cafe.id}`).waitFor();
    await everyday.getByRole('button', { name: 'Accept' }).waitFor();
    // An envelope chosen just before "Accept" reaches the server before the commit, however long its answer takes.
    const envelopeWrites = [];
    await page.route('**/api/imports/*/staged/*/envelope', (route) => void envelopeWrites.push(route));
    await pick(page, everyday.locator('tbody tr').filter({ hasText: 'Cafe' }).getByRole('combobox', { name: 'Envelope' }), 'Groceries');
    await settled(() => envelopeWrites.length, (n) => n === 1);
    await everyday.getByRole('button', { name: 'Accept' }).click();
    await envelopeWrites[0].continue();
    await page.unroute('**/api/imports/*/staged/*/envelope');
    await everyday.getByText('Imported 3 transactions.').waitFor();
    // The sentences of the card stay apart.
    const said = (await everyday.getByText('Imported 3 transactions.').textContent()).replace(/\s+/g, ' ').trim();
    assert.equal(said, "Imported 3 transactions. Not reconciled: The account is $12.34 away from the statement's closing balance.");
    // The savings commit is stored but its answer is lost on the way back:
    // the page sends it again under its key, hears the first answer, and the
    // card shows it done, never calling it a failure.
    await page.route(
      '**/api/imports/*/commit',
      async (route) => {
        await route.fetch();
        await route.abort('connectionreset');
      },
      { times: 1 },
    );
    await page.evaluate(() => {
      window.failureSaid = false;
      const look = () => (window.failureSaid ||= document.body.innerText.includes('Could not import this account'));
      new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await created.getByRole('button', { name: 'Accept' }).click();

    // The 50.00 that left checking and reached savings.
    await page.getByRole('heading', { name: 'One possible transfer' }).waitFor();
    assert.match(await page.locator('.transfers li').textContent(), /From Everyday.*To /s);
    await page.getByRole('button', { name: 'Confirm', exact: true }).click();
    await page.getByText('Transfer', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByText('1 transfer between your accounts recorded.').waitFor();
    await page.getByRole('heading', { name: 'Import finished' }).waitFor();
    const legs = (await api(page, 'GET', `/api/accounts/${a.id}/transactions`)).filter((t) => t.payee === 'To savings');
    assert.equal(legs.length, 1, 'the row was imported once');
    assert.equal(legs[0].transferAccountName, name, 'the transfer is recorded');
    assert.equal(await page.evaluate(() => window.failureSaid), false, 'the lost answer was never called a failure');
    await page.getByRole('button', { name: 'Done' }).click();
    await landsOn(page, '/');
  },

  async 'import: a statement into an account without an initial balance is offered the opening that agrees, and reconciles once it is set'({ page, base }) {
    await onSite(page, base);
    const a = await api(page, 'POST', '/api/accounts', { name: 'Everyday', type: 'checking' });
    await openImport(page, base, a.id);
    const [checking] = twoStatements().split('</STMTTRNRS>');
    await choose(page, 'march.ofx', `${checking}</STMTTRNRS>\n</BANKMSGSRSV1></OFX>\n`);
    const everyday = card(page, 'Everyday');
    await everyday
      .getByText("After this import the account holds -$66.34 on 2024/03/12, $1,000.00 away from the statement's closing balance of $933.66, so it will not be reconciled.")
      .waitFor();
    await everyday.getByText('This account has no initial balance. An initial balance of $1,000.00 as of 2024/03/04 would make it agree with the statement.').waitFor();
    await everyday.getByRole('button', { name: 'Set the initial balance' }).click();
    await everyday.getByText('After this import the account holds $933.66 on 2024/03/12, as the statement closes.').waitFor();
    await everyday.getByText('Initial balance $1,000.00 as of 2024/03/04.').waitFor();
    assert.equal((await api(page, 'GET', `/api/accounts/${a.id}`)).balanceCents, 100000);
    await everyday.getByRole('button', { name: 'Accept' }).click();
    await page.getByRole('heading', { name: 'Import finished' }).waitFor();
    await page.getByText('Closes at $933.66, as the statement says.').waitFor();
  },

  async 'import: a bank file without a header keeps its first line, and one with a Dr/Cr column reads each side as the bank wrote it'({ page, base }) {
    await onSite(page, base);
    const shown = async (label) => (await page.getByRole('combobox', { name: label, exact: true }).textContent()).replace('▾', '').trim();
    const pickColumn = async (label, option) => {
      await page.getByRole('combobox', { name: label, exact: true }).click();
      await page.getByRole('listbox').getByRole('option', { name: option, exact: true }).click();
    };
    // The bank opened at 1,000.00; its file has no column names.
    const a = await api(page, 'POST', '/api/accounts', { name: 'Everyday', type: 'checking' });
    await openImport(page, base, a.id);
    await choose(page, 'nohead.csv', '03/07/2025,-45.10,COFFEE CART,954.90\n04/07/2025,-20.00,BUS,934.90\n15/07/2025,1500.00,SALARY,2434.90\n', 'text/csv');
    await page.getByRole('heading', { name: 'Which column holds what?' }).waitFor();
    const noHeader = page.getByRole('checkbox', { name: 'The first line is data (the file has no column names)' });
    assert.ok(await noHeader.isChecked(), 'the first line reads as a row');
    assert.equal(await shown('Date'), 'Column 1');
    assert.equal(await shown('Date format'), 'DD/MM/YYYY');
    await pickColumn('Description', 'Column 3');
    await pickColumn('Amount', 'Column 2');
    await pickColumn('Balance', 'Column 4');
    await page.getByRole('button', { name: 'Continue' }).click();
    const everyday = card(page, 'Everyday');
    await everyday.getByText('3 of 3 will be imported.').waitFor();
    await everyday.getByText('This account has no initial balance. An initial balance of $1,000.00 as of 2025/07/02 would make it agree with the statement.').waitFor();
    await everyday.getByRole('button', { name: 'Set the initial balance' }).click();
    await everyday.getByText('After this import the account holds $2,434.90 on 2025/07/15, as the statement closes.').waitFor();
    await everyday.getByRole('button', { name: 'Accept' }).click();
    await page.getByRole('heading', { name: 'Import finished' }).waitFor();
    await page.getByText('Closes at $2,434.90, as the statement says.').waitFor();
    assert.equal((await api(page, 'GET', `/api/accounts/${a.id}`)).balanceCents, 243490);

    // A file whose amounts have their side in a column of their own, opening at 1,00,000.00.
    const b = await api(page, 'POST', '/api/accounts', { name: 'Savings', type: 'checking' });
    await openImport(page, base, b.id);
    const sides = 'Txn Date,Narration,Amount,Dr/Cr,Balance\n01/07/2025,ATM WDL,"1,245.50",DR,"98,754.50"\n02/07/2025,NEFT SALARY,"25,000.00",CR,"1,23,754.50"\n' +
      '13/07/2025,RTGS FLAT,"1,02,345.00",DR,"21,409.50"\n';
    await choose(page, 'sides.csv', sides, 'text/csv');
    await page.getByRole('heading', { name: 'Which column holds what?' }).waitFor();
    // The further options open for the Dr/Cr column; the first line names the columns.
    assert.ok(!(await noHeader.isChecked()), 'the first line names the columns');
    assert.equal(await shown('Date'), 'Txn Date');
    assert.equal(await shown('Dr/Cr'), 'Dr/Cr');
    assert.equal(await shown('Description'), 'Narration');
    assert.equal(await shown('Balance'), 'Balance');
    await page.getByRole('button', { name: 'Continue' }).click();
    const savings = card(page, 'Savings');
    await savings.getByText('3 of 3 will be imported.').waitFor();
    await savings.getByRole('button', { name: 'Set the initial balance' }).click();
    await savings.getByText('After this import the account holds $21,409.50 on 2025/07/13, as the statement closes.').waitFor();
    await savings.getByRole('button', { name: 'Accept' }).click();
    await page.getByText('Closes at $21,409.50, as the statement says.').waitFor();
    const amounts = (await api(page, 'GET', `/api/accounts/${b.id}/transactions`)).filter((t) => t.payee !== 'Initial Balance').map((t) => [t.payee, t.amountCents]);
    assert.deepEqual(amounts.sort(), [['ATM WDL', -124550], ['NEFT SALARY', 2500000], ['RTGS FLAT', -10234500]]);
  },

  async 'import: the mapper proposes the describing column and the amount\'s own Dr/Cr, and each export commits every line as the bank wrote it'({ page, base }) {
    await onSite(page, base);
    const shown = async (label) => (await page.getByRole('combobox', { name: label, exact: true }).textContent()).replace('▾', '').trim();
    const imported = async (id) =>
      (await api(page, 'GET', `/api/accounts/${id}/transactions`))
        .filter((t) => t.payee !== 'Initial Balance')
        .map((t) => [t.payee, t.amountCents])
        .sort();
    // A checking export whose first column names each line's kind (its
    // first rows DEBIT or CREDIT only), newest first; it opened at 1,000.00.
    const checking =
      'Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n' +
      'DEBIT,12/22/2025,CORNER GROCERY 1123,-45.10,DEBIT_CARD,2360.17,\n' +
      'CREDIT,12/19/2025,PAYROLL ACME CORP,1500.00,ACH_CREDIT,2405.27,\n' +
      'DEBIT,12/18/2025,ONLINE TRANSFER TO SAV 4421,-200.00,ACCT_XFER,905.27,\n' +
      'DEBIT,12/17/2025,STREAMFLIX.COM,-15.49,DEBIT_CARD,1105.27,\n' +
      'DEBIT,12/16/2025,FUEL STOP 0042,-38.00,DEBIT_CARD,1120.76,\n' +
      'DEBIT,12/15/2025,PHARMACY 7781,-12.99,DEBIT_CARD,1158.76,\n' +
      'CHECK,12/12/2025,CHECK 1042,-120.00,CHECK_PAID,1171.75,1042\n' +
      'DSLIP,12/10/2025,DEPOSIT ID NUMBER 55120,300.00,DEPOSIT,1291.75,\n' +
      'DEBIT,12/09/2025,CAFE LUNA,-8.25,DEBIT_CARD,991.75,\n';
    const a = await api(page, 'POST', '/api/accounts', { name: 'Checking', type: 'checking' });
    await openImport(page, base, a.id);
    await choose(page, 'activity.csv', checking, 'text/csv');
    await page.getByRole('heading', { name: 'Which column holds what?' }).waitFor();
    assert.equal(await shown('Description'), 'Description');
    assert.equal(await shown('Amount'), 'Amount');
    assert.equal(await shown('Balance'), 'Balance');
    // No Dr/Cr column: the further options stay shut.
    await page.getByRole('button', { name: 'More options' }).waitFor();
    await page.getByRole('button', { name: 'Continue' }).click();
    const checkingCard = card(page, 'Checking');
    await checkingCard.getByText('9 of 9 will be imported.').waitFor();
    await checkingCard.getByRole('button', { name: 'Set the initial balance' }).click();
    await checkingCard.getByText('After this import the account holds $2,360.17 on 2025/12/22, as the statement closes.').waitFor();
    await checkingCard.getByRole('button', { name: 'Accept' }).click();
    await page.getByText('Closes at $2,360.17, as the statement says.').waitFor();
    const payees = (await imported(a.id)).map(([payee]) => payee);
    assert.equal(payees.length, 9);
    assert.ok(payees.includes('CORNER GROCERY 1123') && payees.includes('CHECK 1042'), payees.join(', '));
    assert.ok(!payees.some((p) => ['DEBIT', 'CREDIT', 'CHECK', 'DSLIP'].includes(p)), payees.join(', '));

    // A transaction-type column whose first rows are DEBIT and CREDIT, and
    // later ones EFTPOS and TFR IN: no side column, every row read.
    const b = await api(page, 'POST', '/api/accounts', { name: 'Everyday', type: 'checking' });
    await openImport(page, base, b.id);
    const tranType =
      'Date,Unique Id,Tran Type,Cheque Number,Payee,Memo,Amount\n' +
      '13/12/2025,2025121301,DEBIT,,POWER CO,DD 4471,-142.00\n14/12/2025,2025121401,CREDIT,,SALARY,ACME LTD,2400.00\n' +
      '15/12/2025,2025121501,DEBIT,,RATES,DD 1123,-80.00\n16/12/2025,2025121601,CREDIT,,INTEREST,,1.20\n' +
      '17/12/2025,2025121701,DEBIT,,INSURANCE,DD 5561,-61.30\n18/12/2025,2025121801,EFTPOS,,SUPERMARKET,4835-1234,-96.40\n' +
      '19/12/2025,2025121901,TFR IN,,FROM SAVINGS,,250.00\n20/12/2025,2025122001,EFTPOS,,CAFE,4835-1234,-6.50\n';
    await choose(page, 'export.csv', tranType, 'text/csv');
    await page.getByRole('heading', { name: 'Which column holds what?' }).waitFor();
    assert.equal(await shown('Description'), 'Payee');
    assert.equal(await shown('Date format'), 'DD/MM/YYYY');
    await page.getByRole('button', { name: 'Fewer options' }).waitFor(); // opened for the memo
    assert.equal(await shown('Dr/Cr'), 'None');
    await page.getByRole('button', { name: 'Continue' }).click();
    const everyday = card(page, 'Everyday');
    await everyday.getByText('8 of 8 will be imported.').waitFor();
    await everyday.getByRole('button', { name: 'Accept' }).click();
    await page.getByRole('heading', { name: 'Import finished' }).waitFor();
    assert.deepEqual(
      await imported(b.id),
      [['CAFE', -650], ['FROM SAVINGS', 25000], ['INSURANCE', -6130], ['INTEREST', 120], ['POWER CO', -14200], ['RATES', -8000], ['SALARY', 240000], ['SUPERMARKET', -9640]],
    );

    // The amount's Dr / Cr beside it, the balance's (CR on every row) last,
    // both named alike; the bank opened at 1,00,000.00.
    const c = await api(page, 'POST', '/api/accounts', { name: 'Savings', type: 'checking' });
    await openImport(page, base, c.id);
    const twoSides =
      'Date,Description,Amount,Dr / Cr,Balance,Dr / Cr\n' +
      '01/07/2025,ATM WDL,"1,000.00",DR,"99,000.00",CR\n02/07/2025,NEFT SALARY,"50,000.00",CR,"1,49,000.00",CR\n' +
      '03/07/2025,UPI GROCER,"2,500.00",DR,"1,46,500.00",CR\n04/07/2025,RENT,"25,000.00",DR,"1,21,500.00",CR\n' +
      '15/07/2025,CARD BILL,"10,000.00",DR,"1,11,500.00",CR\n';
    await choose(page, 'statement.csv', twoSides, 'text/csv');
    await page.getByRole('heading', { name: 'Which column holds what?' }).waitFor();
    assert.equal(await shown('Dr/Cr'), 'Dr / Cr');
    assert.equal(await shown('Balance'), 'Balance');
    await page.getByRole('button', { name: 'Continue' }).click();
    const savings = card(page, 'Savings');
    await savings.getByText('5 of 5 will be imported.').waitFor();
    await savings.getByRole('button', { name: 'Set the initial balance' }).click();
    await savings.getByText('After this import the account holds $111,500.00 on 2025/07/15, as the statement closes.').waitFor();
    await savings.getByRole('button', { name: 'Accept' }).click();
    await page.getByText('Closes at $111,500.00, as the statement says.').waitFor();
    assert.deepEqual(await imported(c.id), [['ATM WDL', -100000], ['CARD BILL', -1000000], ['NEFT SALARY', 5000000], ['RENT', -2500000], ['UPI GROCER', -250000]]);
  },

  async 'import: a Windows-1252 spreadsheet mapped and saved as a format, a refused second import and its discard, a .txt file'({ page, base }) {
    await onSite(page, base);
    const a = await api(page, 'POST', '/api/accounts', { name: 'Everyday', type: 'checking' });
    // As a bank exports it: Windows-1252, not UTF-8.
    const csv = Buffer.from('Posted Date,Description,Debit,Credit\n2024-04-02,Café Müller,3.50,\n2024-04-03,Refund,,10.00\n', 'latin1');
    await page.goto(`${base}/accounts/${a.id}`);
    await page.getByRole('link', { name: 'Import File' }).click();
    await landsOn(page, `/accounts/${a.id}/import`);
    await page.getByRole('link', { name: '← Everyday' }).waitFor();
    await page.getByText('A file that does not say which account it is for goes to Everyday.').waitFor();
    await choose(page, 'big.csv', csv, 'text/csv');

    await page.getByRole('heading', { name: 'Which column holds what?' }).waitFor();
    const shown = async (label) => (await page.getByRole('combobox', { name: label, exact: true }).textContent()).replace('▾', '').trim();
    assert.equal(await shown('Date'), 'Posted Date');
    assert.equal(await shown('Description'), 'Description');
    assert.equal(await shown('Amounts are in'), 'Separate money in and money out');
    assert.equal(await shown('Money out'), 'Debit');
    assert.equal(await shown('Money in'), 'Credit');
    await page.getByPlaceholder('e.g. Big Bank export').fill('Big Bank export');
    await page.getByRole('button', { name: 'Continue' }).click();

    const everyday = card(page, 'Everyday');
    await everyday.getByText('The file does not say which account it is for, so it is going to the one you started from.').waitFor();
    await bar(page).getByText(' Read with the Big Bank export format.', { exact: false }).waitFor();
    const formats = await api(page, 'GET', '/api/csv-import-profiles');
    assert.deepEqual(
      formats.map((f) => [f.name, f.columnMapping, f.amountSignConvention]),
      [['Big Bank export', { date: 'Posted Date', debit: 'Debit', credit: 'Credit', payee: 'Description' }, 'debit_credit']],
    );

    // The same file again from the register while its batch waits: refused, until the waiting one is discarded.
    await page.getByRole('link', { name: '← Everyday' }).click();
    await page.getByRole('link', { name: 'Import File' }).click();
    // A spreadsheet whose columns are new is refused at once, before they are asked for.
    await choose(page, 'other.csv', 'When,What,How much\n2024-04-05,Shop,1.00\n', 'text/csv');
    await page.getByText('you have an import of big.csv still waiting.', { exact: false }).waitFor();
    assert.equal(await page.getByRole('heading', { name: 'Which column holds what?' }).count(), 0, 'no columns asked for');
    await choose(page, 'big.csv', csv, 'text/csv');
    await page.getByText('you have an import of big.csv still waiting.', { exact: false }).waitFor();
    await page.getByText('One account is still waiting to be finished in this ledger:').waitFor();
    await page.getByRole('button', { name: 'Discard it and import this file instead' }).click();
    await everyday.getByText('2 of 2 will be imported.').waitFor();
    assert.equal((await api(page, 'GET', '/api/imports/open')).length, 1, 'only the new batch waits');
    await everyday.getByRole('button', { name: 'Accept' }).click();
    await page.getByRole('heading', { name: 'Import finished' }).waitFor();
    await page.getByText('2 transactions imported').waitFor();
    const payees = (await api(page, 'GET', `/api/accounts/${a.id}/transactions`)).map((t) => t.payee);
    assert.deepEqual(payees.sort(), ['Café Müller', 'Refund'], 'the accented payee is stored as written');
    await page.getByRole('button', { name: 'Done' }).click();
    await landsOn(page, `/accounts/${a.id}`);

    // A ".txt" file is a spreadsheet too.
    await openImport(page, base, a.id);
    await choose(page, 'export.txt', 'When,What,How much\n2024-04-05,Shop,1.00\n');
    await page.getByRole('heading', { name: 'Which column holds what?' }).waitFor();
    await page.getByRole('button', { name: 'Continue' }).waitFor();
    assert.ok(await page.getByRole('button', { name: 'Continue' }).isDisabled(), 'nothing guessed: the columns must be chosen');
    await page.getByText('Choose the date column.').waitFor();

    // Another file instead: a bank's export with title lines and a blank line
    // above its table and a line of totals below it.
    await page.getByRole('button', { name: 'Choose another file' }).click();
    await choose(page, 'harbor.csv', harborExport(300), 'text/csv');
    await page.getByRole('heading', { name: 'Which column holds what?' }).waitFor();
    assert.equal(await shown('Date'), 'Date');
    assert.equal(await shown('Description'), 'Description');
    assert.equal(await shown('Money out'), 'Debit');
    assert.equal(await shown('Money in'), 'Credit');
    assert.equal(await shown('Balance'), 'Balance');
    await page.getByRole('combobox', { name: 'Date format', exact: true }).click();
    await page.getByRole('listbox').getByRole('option', { name: 'MM/DD/YYYY', exact: true }).click();
    await page.getByPlaceholder('e.g. Big Bank export').fill('Harbor export');
    await page.getByRole('button', { name: 'Continue' }).click();
    await everyday.getByText('300 of 300 will be imported.').waitFor();
    await everyday.getByRole('button', { name: 'Accept' }).click();
    await page.getByText('300 transactions imported').waitFor();
    const harbor = (await api(page, 'GET', '/api/csv-import-profiles')).find((f) => f.name === 'Harbor export');
    assert.deepEqual(harbor.columnMapping, { date: 'Date', debit: 'Debit', credit: 'Credit', payee: 'Description', balance: 'Balance' });
  },

  async 'import on phones of 390 and 360 with touch: a month-first export reaches review as the sample shows it; a sample read both ways asks; the words name formats as the picker does'({ page, context, base }) {
    await onSite(page, base);
    const csvOf = (dates) => ['Date,Description,Amount', ...dates.map((d, i) => `${d},Shop ${i + 1},-${i + 1}.00`)].join('\n') + '\n';
    for (const [n, viewport] of [{ width: 390, height: 844 }, { width: 360, height: 800 }].entries()) {
      const account = await api(page, 'POST', '/api/accounts', { name: `Checking ${n + 1}`, type: 'checking' });
      const { phone, page: p } = await phoneIn(context, viewport);
      try {
        const shown = async (label) => (await p.getByRole('combobox', { name: label, exact: true }).textContent()).replace('▾', '').trim();
        // A checking export, newest first: the 15th says the month comes first.
        await openImport(p, base, account.id);
        const december = ['12/15/2026', '12/14/2026', '12/10/2026', '12/03/2026', '12/01/2026', '11/28/2026', '11/20/2026'].map((d) => d.replace('2026', String(2026 + n)));
        await choose(p, 'checking.csv', csvOf(december), 'text/csv');
        await p.getByRole('heading', { name: 'Which column holds what?' }).waitFor();
        assert.equal(await shown('Date format'), 'MM/DD/YYYY');
        await p.getByRole('button', { name: 'Continue' }).tap();
        const review = card(p, `Checking ${n + 1}`);
        await review.getByText('7 of 7 will be imported.').waitFor();
        await review.getByRole('button', { name: 'Accept' }).tap();
        await p.getByRole('heading', { name: 'Import finished' }).waitFor();
        const dates = async () => (await api(page, 'GET', `/api/accounts/${account.id}/transactions`)).map((t) => t.date).sort();
        assert.ok((await dates()).includes(`${2026 + n}-12-15`), 'read month first');

        // Every date reads as a month first and as a day first: the page asks, with both readings of the first.
        await openImport(p, base, account.id);
        const spring = ['03/04/2026', '03/05/2026', '04/05/2026', '05/06/2026', '06/07/2026', '06/08/2026', '31/31/2026'].map((d) => d.replace('2026', String(2030 + n)));
        await choose(p, 'spring.csv', csvOf(spring), 'text/csv');
        const question = p.getByRole('group', { name: `How does the file write its dates? 03/04/${2030 + n} is` });
        await question.getByText(`Mar 4, ${2030 + n} (MM/DD/YYYY)`).waitFor();
        await question.getByText(`Apr 3, ${2030 + n} (DD/MM/YYYY)`).waitFor();
        assert.ok(await p.getByRole('button', { name: 'Continue' }).isDisabled(), 'the question is answered first');
        await p.getByText(`Say how the file writes its dates: is 03/04/${2030 + n} Mar 4, ${2030 + n} or Apr 3, ${2030 + n}?`).waitFor();
        // An answer gives the picker its format.
        await question.getByText(`Apr 3, ${2030 + n} (DD/MM/YYYY)`).tap();
        await question.waitFor({ state: 'detached' });
        assert.equal(await shown('Date format'), 'DD/MM/YYYY');
        // A format that reads none of the rows: the words name it as the picker does.
        await pick(p, p.getByRole('combobox', { name: 'Date format', exact: true }), 'YYYY-MM-DD');
        await p.getByRole('button', { name: 'Continue' }).tap();
        const refusal = p.getByRole('alert').filter({ hasText: 'no valid rows found in file' });
        await refusal.getByText('row 2: invalid date for format "YYYY-MM-DD"', { exact: false }).waitFor();
        assert.doesNotMatch(await refusal.textContent(), /2006/);
        // The answer to the question: the rows are read, and the one that is no day is named as the picker names the format.
        await pick(p, p.getByRole('combobox', { name: 'Date format', exact: true }), 'MM/DD/YYYY');
        await p.getByRole('button', { name: 'Continue' }).tap();
        await review.getByText('6 of 6 will be imported.').waitFor();
        await review.getByText('1 row could not be read').tap();
        await review.getByText('row 8: invalid date for format "MM/DD/YYYY"', { exact: true }).waitFor();
        await review.getByRole('button', { name: 'Accept' }).tap();
        await p.getByRole('heading', { name: 'Import finished' }).waitFor();
        assert.ok((await dates()).includes(`${2030 + n}-03-04`), 'read as the person said');
      } finally {
        await phone.close();
      }
    }
  },

  async 'import: a PDF of a new format, then one of a saved format into a new credit card, reconciled by hand'({ page, base }) {
    await onSite(page, base);
    const books = await api(page, 'GET', '/api/books');
    await api(page, 'PUT', `/api/books/${books.find((b) => b.isActive).id}/settings`, { autoReconcileImports: false });
    await openImport(page, base);
    await fileInput(page).setInputFiles({ name: 'other.pdf', mimeType: 'application/pdf', buffer: pdfOf(['Some Other Bank', 'Nothing to see']) });
    await page.getByRole('heading', { name: "This statement's format is new" }).waitFor();
    await page.getByText('No saved format recognises other.pdf.', { exact: false }).waitFor();

    await api(page, 'POST', '/api/pdf-import-profiles', { name: 'Example Card', patterns: cardPatterns, signConvention: 'signed', skipZeroAmountRows: false, amountsReversed: false });
    await page.getByRole('button', { name: 'Choose another file' }).click();
    await fileInput(page).setInputFiles({ name: 'card.pdf', mimeType: 'application/pdf', buffer: cardStatement() });
    const c = card(page, 'Account ending 4242');
    await c.getByRole('button', { name: 'Create account' }).waitFor();
    await pick(page, c.getByRole('combobox', { name: 'Account type' }), 'Credit Card');
    // Shown as the credit card will hold them: charges negative, the balances turned round.
    await c.locator('tbody tr').filter({ hasText: 'HARDWARE STORE' }).getByText('-$12.00').waitFor();
    await c.getByText('opened $100.00 · closed $80.00', { exact: false }).waitFor();
    const name = await c.getByRole('textbox', { name: 'Name' }).inputValue();
    await c.getByRole('button', { name: 'Create account' }).click();

    const made = card(page, name);
    await made.getByText('Initial balance $100.00 as of 2024/02/29, the day before the statement opens.').waitFor();
    assert.equal(await made.locator('.opening button').count(), 0, 'nothing to decide');
    await made.getByRole('button', { name: 'Accept' }).click();
    // The only card decided, the summary follows at once.
    await page.getByRole('heading', { name: 'Import finished' }).waitFor();
    await page.getByText('Not reconciled. This ledger reconciles by hand.').waitFor();
    await page.getByRole('button', { name: 'Reconcile' }).click();
    const account = (await api(page, 'GET', '/api/accounts')).find((x) => x.name === name);
    await landsOn(
      page,
      `/accounts/${account.id}/reconcile?statementDate=2024-03-31&statementStartDate=2024-03-01&statementStartingBalance=100.00&statementEndingBalance=80.00`,
    );
    await page.getByLabel('Auto-finish if balanced').uncheck();
    await page.getByRole('button', { name: 'Start reconciling' }).click();
    const imported = (await api(page, 'GET', `/api/accounts/${account.id}/transactions`)).filter((t) => t.payee !== 'Initial balance' && t.date >= '2024-03-01');
    assert.equal(imported.length, 2);
    for (const t of imported) await page.waitForFunction((id) => document.querySelector(`#txn-${id} input[type=checkbox]`)?.checked === true, t.id);
  },

  async 'import: failures leave nothing stale: saved formats that do not load, a duplicate box, a retried move, an older file’s late answer'({ page, base }) {
    await onSite(page, base);
    const a = await api(page, 'POST', '/api/accounts', { name: 'Everyday', type: 'checking' });
    await api(page, 'POST', `/api/accounts/${a.id}/transactions`, { date: '2024-03-05', payee: 'Grocer', amountCents: -1234, status: 'cleared' });
    const failWith = (status) => (route) => void route.fulfill({ status, json: { error: 'the server is unwell' } });

    // An answer for a file that was replaced while it was read is left aside.
    await countAnswers(page, '/accounts/import/ofx');
    await openImport(page, base);
    const held = [];
    await page.route('**/api/accounts/import/ofx', (route) => (held.length === 0 ? void held.push(route) : void route.continue()));
    await choose(page, 'old.ofx', twoStatements().replace('55552222', '55553333'));
    await page.getByText('Reading old.ofx…').waitFor();
    await dropFiles(page, [{ name: 'march.ofx', content: twoStatements(), type: 'text/plain' }]);
    await bar(page).getByText('march.ofx', { exact: true }).waitFor();
    await held[0].continue();
    assert.equal(
      await settled(
        () => answersTaken(page),
        (n) => n === 2,
      ),
      2,
    );
    await card(page, 'Account ending 2222').waitFor();
    assert.equal(await card(page, 'Account ending 3333').count(), 0, 'the older file’s answer replaced nothing');
    await page.unroute('**/api/accounts/import/ofx');

    // Saved spreadsheet formats that cannot be loaded: the columns are asked for, the file is not called unreadable.
    await page.route('**/api/csv-import-profiles', failWith(500));
    await page.getByRole('link', { name: '← Transactions' }).click();
    await landsOn(page, '/');
    await openImport(page, base);
    await choose(page, 'bank.csv', 'Date,Description,Amount\n2024-04-02,Bakery,-3.50\n', 'text/csv');
    await page.getByRole('heading', { name: 'Which column holds what?' }).waitFor();
    assert.equal(await page.getByText('Could not read that file').count(), 0);
    await page.unroute('**/api/csv-import-profiles');
    await page.getByRole('link', { name: '← Transactions' }).click();
    await landsOn(page, '/');
    await openImport(page, base);
    await choose(page, 'march.ofx', twoStatements());
    await card(page, 'Account ending 1111').waitFor();

    // A duplicate mark the server refuses: the box shows what the server holds.
    const checking = card(page, 'Account ending 1111');
    await pick(page, checking.getByRole('combobox', { name: 'Which account is this?' }), 'Everyday');
    await checking.getByRole('button', { name: 'Use this account' }).click();
    const everyday = card(page, 'Everyday');
    const dup = everyday.getByRole('checkbox', { name: 'Grocer is a duplicate' });
    await dup.waitFor();
    await page.route('**/api/imports/*/staged/*/include', failWith(500));
    await dup.click();
    await everyday.getByText('the server is unwell').waitFor();
    assert.ok(await dup.isChecked(), 'the refused change is not shown');
    await page.unroute('**/api/imports/*/staged/*/include');

    // A move into a new account that fails after the account was made: the retry uses that account.
    const savings = card(page, 'Account ending 2222');
    const newName = await savings.getByRole('textbox', { name: 'Name' }).inputValue();
    await savings.getByRole('button', { name: 'Create account' }).click();
    const made = card(page, newName);
    await made.getByRole('button', { name: 'Not this account?' }).click();
    await pick(page, made.getByRole('combobox', { name: 'Import into…' }), 'Create a new account');
    await made.getByRole('textbox', { name: 'Name' }).fill('Rainy Day');
    await page.route('**/api/imports/*/account', failWith(500));
    await made.getByRole('button', { name: 'Move' }).click();
    await made.getByText('the server is unwell').waitFor();
    await page.unroute('**/api/imports/*/account');
    await made.getByRole('button', { name: 'Move' }).click();
    await card(page, 'Rainy Day').getByRole('button', { name: 'Accept' }).waitFor();
    const named = (await api(page, 'GET', '/api/accounts')).filter((x) => x.name === 'Rainy Day');
    assert.equal(named.length, 1, 'one account made, however many tries');
  },

  async 'import: every card left out, and a ready card left behind waits on return until discarded'({ page, base }) {
    await onSite(page, base);
    await openImport(page, base);
    await choose(page, 'march.qfx', twoStatements());
    for (const title of ['Account ending 1111', 'Account ending 2222']) await card(page, title).getByRole('button', { name: 'Leave out' }).click();
    await page.getByRole('heading', { name: 'Import finished' }).waitFor();
    assert.equal(await page.getByText('Left out. Nothing was recorded.').count(), 2);
    await page.getByRole('button', { name: 'Done' }).click();
    await landsOn(page, '/');

    await openImport(page, base);
    await choose(page, 'march.qfx', twoStatements());
    await card(page, 'Account ending 2222').getByRole('button', { name: 'Create account' }).click();
    await page.locator('.badge').filter({ hasText: 'new account' }).waitFor();
    await page.getByRole('link', { name: '← Transactions' }).click();
    await landsOn(page, '/');
    await openImport(page, base);
    await page.getByText('One account is still waiting to be finished in this ledger:').waitFor();
    await page.getByText('from march.qfx').waitFor();
    await page.getByRole('button', { name: 'Discard all 1' }).click();
    await page.getByText('One account is still waiting to be finished in this ledger:').waitFor({ state: 'detached' });
    assert.deepEqual(await api(page, 'GET', '/api/imports/open'), []);
  },
};

export const importJourneys = signedInJourneys(journeys);
