// Journeys of a saved PDF statement profile: its page with the rules it has
// and has not, removing it, the pattern builder on a sample statement (using
// a selection, marking a row's parts, what stops a save, the server preview
// after a pause and an older answer left aside, saving with and without a
// check), what a save keeps of a profile's own matcher and row date format,
// and the configuration-file instructions with their worked example.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { answersTaken, countAnswers, landsOn, onSite, pauseClock, settled, signedInJourneys } from './journeys.mjs';
import { pdfOf } from './imports.mjs';
import { api } from './seed.mjs';

const here = new URL('.', import.meta.url);
const exampleDir = new URL('instructions-example/', here);
// The statement the instructions' worked example was made from, and that file.
const statementLines = JSON.parse(readFileSync(new URL('statement-lines.json', exampleDir), 'utf8'));
const exampleFile = JSON.parse(readFileSync(new URL('examplecard-card.json', exampleDir), 'utf8'));
const instructions = readFileSync(new URL('../public/llm-config-instructions.md', here));

// The example file's entry as the configuration import posts it: without `app` and `type`.
const { app: _app, type: _type, ...exampleEntry } = exampleFile;

const statementPdf = () => pdfOf(statementLines);

async function saveProfile(page, name, patterns) {
  return api(page, 'POST', '/api/pdf-import-profiles', { ...exampleEntry, name, patterns });
}

async function readProfile(page, id) {
  return (await api(page, 'GET', '/api/pdf-import-profiles')).find((p) => p.id === id);
}

const field = (page, label) => page.getByRole('group', { name: label, exact: true });

// Selects `part` of the statement line `line` in the builder's text block, as a user's drag would.
export async function selectInStatement(page, line, part) {
  await page.locator('pre.statement-text').evaluate(
    (pre, [line, part]) => {
      const from = pre.textContent.indexOf(line) + line.indexOf(part);
      if (from < line.indexOf(part)) throw new Error(`no line ${line}`);
      const to = from + part.length;
      const range = document.createRange();
      let at = 0;
      const walker = document.createTreeWalker(pre, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const len = n.textContent.length;
        if (from >= at && from < at + len) range.setStart(n, from - at);
        if (to > at && to <= at + len) range.setEnd(n, to - at);
        at += len;
      }
      const sel = window.getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
    },
    [line, part],
  );
}

async function openBuilderWithSample(page, base, id) {
  await page.goto(`${base}/settings/pdf-profiles/${id}`);
  await page.getByRole('button', { name: 'Edit…' }).first().click();
  await page.getByText('Upload a sample statement PDF in this format to select text from.').waitFor();
  await page.getByLabel('Sample statement PDF').setInputFiles({ name: 'sample.pdf', mimeType: 'application/pdf', buffer: statementPdf() });
  await page.locator('pre.statement-text').getByText('New Balance $1,234.56', { exact: false }).waitFor();
}

const journeys = {
  async 'PDF profiles: a profile page lists what is not set, an unknown id, removing without a question; the instructions and their worked example'({ page, base }) {
    await onSite(page, base);
    const { startDatePattern: _s, accountRefPattern: _a, ...patterns } = exampleEntry.patterns;
    const profile = await saveProfile(page, 'Plain Card', patterns);

    await page.goto(`${base}/settings/pdf-profiles/${profile.id}`);
    await page.getByRole('heading', { name: 'Plain Card' }).waitFor();
    const rule = (label) => page.locator('.rule').filter({ has: page.getByText(label, { exact: true }) });
    assert.equal((await rule('Statement start date pattern').locator('dd').last().textContent()).trim(), 'Not set');
    assert.equal((await rule('Account reference pattern').locator('dd').last().textContent()).trim(), 'Not set — uses the generic last-4-digits fallback');
    assert.equal(await rule('Ending balance pattern').locator('code').textContent(), patterns.endingBalancePattern);

    await page.goto(`${base}/settings/pdf-profiles/00000000-0000-4000-8000-000000000000`);
    await page.getByText('This PDF statement profile no longer exists.').waitFor();

    await page.goto(`${base}/settings/pdf-profiles/${profile.id}`);
    await page.getByRole('button', { name: 'Remove profile' }).click();
    await landsOn(page, '/settings');
    assert.deepEqual(await api(page, 'GET', '/api/pdf-import-profiles'), []);

    // The instructions are served as the bundle carries them.
    const served = await page.request.get(`${base}/llm-config-instructions.md`);
    assert.equal(served.status(), 200);
    assert.ok(Buffer.compare(await served.body(), instructions) === 0, 'the instructions are served byte for byte');

    // The file made by following them is accepted and reads its statement.
    assert.equal(exampleFile.app, 'Zorvane');
    assert.equal(exampleFile.type, 'pdf-import-profile');
    const stored = await api(page, 'POST', '/api/pdf-import-profiles', exampleEntry);
    assert.equal(stored.name, 'Examplecard Card');
    const proposal = await api(page, 'POST', '/api/imports/pdf/preview-profile', { pdfContent: statementPdf().toString('base64'), ...exampleEntry });
    assert.equal(proposal.parseError, undefined, proposal.parseError);
    assert.equal(proposal.preview.rowCount, 3);
    assert.equal(proposal.preview.statementDate, '2024-03-31');
    assert.equal(proposal.preview.statementStartDate, '2024-03-01');
  },

  async 'PDF profiles: the builder on a sample statement: use selection, mark a row part, and a row pattern that stops the save'({ page, base }) {
    await onSite(page, base);
    const profile = await saveProfile(page, 'Example Card', exampleEntry.patterns);
    await page.goto(`${base}/settings/pdf-profiles/${profile.id}`);
    await page.getByRole('button', { name: 'Edit…' }).first().click();
    await page.getByText('No changes to save yet.').waitFor();
    assert.ok(await page.getByRole('button', { name: 'Save', exact: true }).isDisabled());
    await page.getByText('Upload a sample statement PDF in this format to select text from.').waitFor();
    await page.getByLabel('Sample statement PDF').setInputFiles({ name: 'sample.pdf', mimeType: 'application/pdf', buffer: statementPdf() });
    const text = page.locator('pre.statement-text');
    await text.getByText('03/12 PAYMENT THANK YOU -15.44', { exact: false }).waitFor();
    assert.equal(await text.textContent(), statementLines.join('\n') + '\n');

    const ending = field(page, 'Ending balance');
    await page.evaluate(() => window.getSelection().removeAllRanges());
    await ending.getByRole('button', { name: 'Use selection', exact: true }).click();
    await page.getByText('Select the value in the text below first.').waitFor();

    await selectInStatement(page, 'New Balance $1,234.56', '$1,234.56');
    await ending.getByRole('button', { name: 'Use selection', exact: true }).click();
    assert.equal(await page.getByRole('textbox', { name: 'Ending balance', exact: true }).inputValue(), String.raw`New Balance ([+-]?\$?[\d,]+\.\d{2}-?)`);
    await ending.getByText('1 match — e.g. $1,234.56', { exact: true }).waitFor();

    // Marking one row's amount rebuilds the row pattern around it.
    await selectInStatement(page, '03/05 HARDWARE STORE 1,000.00', '1,000.00');
    await page.getByRole('button', { name: 'Mark as amount' }).click();
    await page.getByRole('button', { name: 'Mark as amount: "1,000.00"' }).waitFor();
    const row = page.getByRole('textbox', { name: 'Activity transaction row', exact: true });
    assert.equal(await row.inputValue(), String.raw`^(\d{2})/(\d{2})\s+(.+?)\s+([+-]?\$?[\d,]+\.\d{2}-?)$`);
    await field(page, 'Activity transaction row')
      .getByText(
        '3 matches — e.g. month=03 day=05 payee="HARDWARE STORE" amount=1,000.00; month=03 day=09 payee="BOOK SHOP" amount=150.00; month=03 day=12 payee="PAYMENT THANK YOU" amount=-15.44',
        { exact: true },
      )
      .waitFor();

    await row.fill(String.raw`^(\d{2})/(\d{2})\s+(.+?)\s+[\d,.-]+$`);
    await page
      .getByText('To save, fix: Activity transaction row needs exactly 4 capture groups (month, day, payee, amount), or 5 with the running balance, has 3.', { exact: true })
      .waitFor();
    assert.ok(await page.getByRole('button', { name: 'Save', exact: true }).isDisabled(), 'a blocked profile cannot be saved');
  },

  async 'PDF profiles: the builder previews after a pause, leaves an older answer aside, and saves with and without a check'({ page, base }) {
    await page.clock.install();
    await onSite(page, base);
    const profile = await saveProfile(page, 'Example Card', exampleEntry.patterns);
    await countAnswers(page, '/imports/pdf/preview-profile');
    const held = [];
    let sent = 0;
    await page.route('**/api/imports/pdf/preview-profile', (route) => {
      sent++;
      if (sent === 1) held.push(route);
      else void route.continue();
    });
    await openBuilderWithSample(page, base, profile.id);
    await pauseClock(page);

    const name = page.getByLabel('Name', { exact: true });
    await name.click();
    await name.press('End');
    await name.pressSequentially(' One');
    await page.clock.runFor(500);
    assert.equal(
      await settled(
        () => held.length,
        (n) => n === 1,
      ),
      1,
    );
    await name.pressSequentially(' Two');
    await page.clock.runFor(500);
    await page.getByText('Self-check:', { exact: false }).waitFor();
    assert.equal(
      await settled(
        () => answersTaken(page),
        (n) => n === 1,
      ),
      1,
    );
    // The first request's answer arrives last: it is left aside.
    await held[0].fulfill({ json: { parseError: 'an older answer' } });
    assert.equal(
      await settled(
        () => answersTaken(page),
        (n) => n === 2,
      ),
      2,
    );
    assert.equal(await page.getByText('an older answer', { exact: false }).count(), 0, 'the older answer replaced nothing');
    await page.getByText('Self-check:', { exact: false }).waitFor();
    assert.equal(sent, 2, 'one preview per pause, not one per key');

    // Checked: saved at once.
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByRole('heading', { name: 'Example Card One Two' }).waitFor();
    assert.equal((await readProfile(page, profile.id)).name, 'Example Card One Two');

    // Saved right after a change: asked first.
    await page.getByRole('button', { name: 'Edit…' }).first().click();
    await page.getByLabel('Sample statement PDF').setInputFiles({ name: 'sample.pdf', mimeType: 'application/pdf', buffer: statementPdf() });
    await page.locator('pre.statement-text').getByText('New Balance $1,234.56', { exact: false }).waitFor();
    await name.fill('Example Card Three');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Save without validating?' });
    await dialog.getByText("These patterns haven't been checked against the sample statement since they last changed", { exact: false }).waitFor();
    await dialog.getByRole('button', { name: 'Save anyway' }).click();
    await page.getByRole('heading', { name: 'Example Card Three' }).waitFor();
    assert.equal((await readProfile(page, profile.id)).name, 'Example Card Three');
  },

  async 'PDF profiles: a builder save keeps a profile’s own matcher and row date format, and sets the matcher of one without'({ page, base }) {
    await onSite(page, base);
    const own = await saveProfile(page, 'Day First', { ...exampleEntry.patterns, matcherPattern: 'Example\\s+Card\\s+Services', rowDateFormat: 'DD/MM' });
    const { matcherPattern: _m, ...withoutMatcher } = exampleEntry.patterns;
    const plain = await saveProfile(page, 'Plain', { ...withoutMatcher, matcherPattern: exampleEntry.patterns.datePattern });
    const newEnding = String.raw`New\s+Balance\s+(\$?[\d,]+\.\d{2})`;

    for (const p of [own, plain]) {
      await page.goto(`${base}/settings/pdf-profiles/${p.id}`);
      await page.getByRole('button', { name: 'Edit…' }).first().click();
      await page.getByRole('textbox', { name: 'Ending balance', exact: true }).fill(newEnding);
      await page.getByRole('button', { name: 'Save', exact: true }).click();
      const dialog = page.getByRole('dialog', { name: 'Save without validating?' });
      await dialog.getByText('This profile has never been checked against a real sample statement', { exact: false }).waitFor();
      await dialog.getByRole('button', { name: 'Save anyway' }).click();
      await page.getByRole('button', { name: 'Edit…' }).first().waitFor();
    }

    const ownNow = (await readProfile(page, own.id)).patterns;
    assert.equal(ownNow.endingBalancePattern, newEnding);
    assert.equal(ownNow.matcherPattern, 'Example\\s+Card\\s+Services', 'its own matcher is kept');
    assert.equal(ownNow.rowDateFormat, 'DD/MM', 'the row date format is kept with its row pattern');
    const plainNow = (await readProfile(page, plain.id)).patterns;
    assert.equal(plainNow.endingBalancePattern, newEnding);
    assert.equal(plainNow.matcherPattern, plainNow.datePattern);
    assert.equal(plainNow.rowDateFormat, undefined);
  },
};

export const pdfProfileJourneys = signedInJourneys(journeys);
