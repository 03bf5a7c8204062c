// Journeys of the settings page: sections opened by their anchors, the
// appearance choices, reminder preferences and schedule, the book's
// auto-reconcile switch, saved import profiles with their export and import,
// envelope assignment rules with their suggestions, and the page of one
// saved CSV profile with its builder.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { answersTaken, countAnswers, landsOn, onSite, pauseClock, settled, signedInJourneys } from './journeys.mjs';
import { api } from './seed.mjs';

const section = (page, id) => page.locator(`details#${id}`);
const openSections = (page) => page.locator('details.section').evaluateAll((els) => els.filter((e) => e.open).map((e) => e.id));
const utcDate = (d = new Date()) => d.toISOString().slice(0, 10);

// Opens the settings page at one section, as a link to it does.
async function openAt(page, base, id) {
  await page.goto(`${base}/settings#${id}`);
  await page.waitForSelector(`details#${id}[open]`);
  return section(page, id);
}

const exampleFile = JSON.parse(readFileSync(new URL('instructions-example/examplecard-card.json', import.meta.url), 'utf8'));
const { app: _app, type: _type, ...pdfEntry } = exampleFile;

const csvBody = (name, extra = {}) => ({
  name,
  columnMapping: { date: 'Date', payee: 'Description', amount: 'Amount' },
  dateFormat: '2006-01-02',
  amountSignConvention: 'standard',
  ...extra,
});

// Picks a choice of a searchable choice control by typing part of it.
async function choose(page, combobox, name) {
  await combobox.click();
  await combobox.fill(name.slice(0, 3));
  await page.getByRole('listbox').getByRole('option', { name, exact: true }).click();
}

const journeys = {
  async 'settings: an anchor opens and scrolls to its section alone; the contents open one without changing the address'({ page, base }) {
    await page.setViewportSize({ width: 1280, height: 480 });
    await onSite(page, base);
    await openAt(page, base, 'importing');
    assert.deepEqual(await openSections(page), ['importing']);
    const contents = page.getByRole('navigation', { name: 'Settings sections' });
    assert.deepEqual((await contents.getByRole('link').allTextContents()).map((t) => t.trim()), [
      'Appearance',
      'Notifications',
      'Security',
      'Members',
      'Bank connection (SimpleFIN)',
      'Importing',
      'Import Profiles',
      'Envelope Assignment Rules',
      'Feedback',
    ]);
    // Scrolled: the section's top at the top of the content pane (less its margin), or the pane scrolled as far as it goes.
    await page.waitForFunction(() => {
      const main = document.querySelector('main.content');
      const top = document.getElementById('importing').getBoundingClientRect().top - main.getBoundingClientRect().top;
      return main.scrollTop > 0 && (Math.abs(top - 12) <= 2 || main.scrollTop >= main.scrollHeight - main.clientHeight - 1);
    });

    const address = page.url();
    await contents.getByRole('link', { name: 'Import Profiles' }).click();
    await page.waitForSelector('details#import-profiles[open]');
    assert.equal(page.url(), address, 'the address stays');

    // A later change of the anchor while the page is shown opens that section too.
    await page.evaluate(() => (window.location.hash = 'appearance'));
    await page.waitForSelector('details#appearance[open]');
  },

  async 'settings: a list that failed to load shows why in its own section, and the other loads still run'({ page, base }) {
    await onSite(page, base);
    const refused = (message) => (route) =>
      route.request().method() === 'GET' ? route.fulfill({ status: 500, json: { error: message } }) : route.continue();
    await page.route('**/api/csv-import-profiles', refused('the profile list is unreadable'));
    await page.route('**/api/assignment-rules', refused('the rule list is unreadable'));
    await page.goto(`${base}/settings`);

    const profiles = section(page, 'import-profiles');
    await profiles.getByText('the profile list is unreadable', { exact: true }).waitFor({ state: 'attached' });
    await profiles.getByText('No saved PDF statement profiles yet.', { exact: true }).waitFor({ state: 'attached' });
    assert.equal(await profiles.getByText('No saved CSV profiles yet.').count(), 0);

    const rules = section(page, 'assignment-rules');
    await rules.getByText('the rule list is unreadable', { exact: true }).waitFor({ state: 'attached' });
    await rules.getByText('No suggestions right now.', { exact: true }).waitFor({ state: 'attached' });
    assert.equal(await rules.getByText('No assignment rules yet.').count(), 0);
  },

  async 'settings: appearance applies at once and after a reload; the width field keeps its floor; date examples show today'({ page, base }) {
    await onSite(page, base);
    const before = utcDate();
    const appearance = await openAt(page, base, 'appearance');
    const after = utcDate();

    await appearance.getByRole('radio', { name: 'Dark', exact: true }).check();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
    await page.reload();
    await page.waitForSelector('details#appearance[open]');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
    assert.ok(await appearance.getByRole('radio', { name: 'Dark', exact: true }).isChecked());

    const width = appearance.getByRole('spinbutton', { name: 'Content pane minimum width' });
    for (const [typed, stored] of [
      ['250', '320'],
      ['641.4', '641'],
      ['', '320'],
    ]) {
      await width.fill(typed);
      await width.press('Tab');
      assert.equal(await page.evaluate(() => localStorage.getItem('zorv.contentMinWidthPx')), stored, `typed ${JSON.stringify(typed)}`);
      assert.equal(await width.inputValue(), stored);
    }

    const examples = (await appearance.getByText(/^e\.g\. /).allTextContents()).map((t) => t.trim());
    const expected = (day) => {
      const [y, m, d] = day.split('-');
      return [`e.g. ${y}/${m}/${d}`, `e.g. ${m}/${d}/${y}`, `e.g. ${d}/${m}/${y}`];
    };
    assert.ok([before, after].some((day) => JSON.stringify(expected(day)) === JSON.stringify(examples)), `examples: ${examples}`);
  },

  async 'settings: notifications without a mail server, a preference kept over a reload, the schedule and no deliveries'({ page, base }) {
    await onSite(page, base);
    await api(page, 'POST', '/api/accounts', { name: 'Everyday', type: 'checking', statementDay: 15 });
    const [entry] = await api(page, 'GET', '/api/notifications/schedule');
    assert.ok(entry.nextDueDate.endsWith('-15'), entry.nextDueDate);

    const notifications = await openAt(page, base, 'notifications');
    await notifications.getByText('No email server is configured for this instance.', { exact: true }).waitFor();
    assert.ok(await notifications.getByRole('checkbox', { name: 'Email me reminders' }).isDisabled());

    const show = notifications.getByRole('checkbox', { name: 'Show me waiting notifications when I open the app' });
    await show.check();
    await settled(
      () => api(page, 'GET', '/api/notifications/preferences'),
      (p) => p.showOnSignin,
    );
    await page.reload();
    await page.waitForSelector('details#notifications[open]');
    await page.waitForFunction(() => document.querySelector('details#notifications input[type=checkbox]').checked);

    const [y, m, d] = entry.nextDueDate.split('-').map(Number);
    const shown = await page.evaluate(([y, m, d]) => new Date(y, m - 1, d).toLocaleDateString(), [y, m, d]);
    const row = notifications.getByRole('row').filter({ hasText: 'Everyday' });
    await row.waitFor(); // the schedule loads on its own after the reload, not with the preferences
    assert.deepEqual((await row.getByRole('cell').allTextContents()).map((t) => t.trim()), ['Everyday', 'Statement expected', '15', shown]);
    await notifications.getByText('Nothing has been emailed yet.', { exact: true }).waitFor();
  },

  async 'settings: the auto-reconcile switch is stored on the open book, whose name the hint gives'({ page, base }) {
    await onSite(page, base);
    const book = (await api(page, 'GET', '/api/books')).find((b) => b.isActive);
    const importing = await openAt(page, base, 'importing');
    await importing.locator('strong', { hasText: book.name }).waitFor();
    const box = importing.getByRole('checkbox', { name: 'Reconcile automatically after a statement import' });
    await page.waitForFunction(() => !document.querySelector('details#importing input[type=checkbox]').disabled);
    assert.ok(await box.isChecked());
    await box.uncheck();
    const stored = await settled(
      async () => (await api(page, 'GET', '/api/books')).find((b) => b.id === book.id),
      (b) => b.autoReconcileImports === false,
    );
    assert.equal(stored.autoReconcileImports, false);
    assert.equal(await box.isChecked(), false);
  },

  async 'settings: import profiles listed as links, removed at once, exported without ids, and imported from a file chosen twice'({ page, base }) {
    await onSite(page, base);
    const account = await api(page, 'POST', '/api/accounts', { name: 'Everyday', type: 'checking' });
    const csv = await api(page, 'POST', '/api/csv-import-profiles', csvBody('Bank CSV', { accountId: account.id }));
    await api(page, 'POST', '/api/csv-import-profiles', csvBody('Old CSV'));
    const pdf = await api(page, 'POST', '/api/pdf-import-profiles', pdfEntry);

    const profiles = await openAt(page, base, 'import-profiles');
    assert.equal(await profiles.getByRole('link', { name: 'Bank CSV' }).getAttribute('href'), `/settings/csv-profiles/${csv.id}`);
    assert.equal(await profiles.getByRole('link', { name: pdf.name }).getAttribute('href'), `/settings/pdf-profiles/${pdf.id}`);

    await profiles.getByRole('row').filter({ hasText: 'Old CSV' }).getByRole('button', { name: 'Remove' }).click();
    await profiles.getByRole('link', { name: 'Old CSV' }).waitFor({ state: 'detached' });
    assert.deepEqual((await api(page, 'GET', '/api/csv-import-profiles')).map((p) => p.name), ['Bank CSV']);

    let downloads = 0;
    page.on('download', () => downloads++);
    await profiles.getByRole('button', { name: 'Deselect all' }).click();
    assert.equal(await profiles.getByRole('checkbox', { checked: true }).count(), 0);
    await profiles.getByRole('button', { name: 'Download selected…' }).click();
    await profiles.getByText('Select at least one configuration to export.', { exact: true }).waitFor();
    assert.equal(downloads, 0);

    await profiles.getByRole('button', { name: 'Select all' }).click();
    const today = utcDate();
    const [file] = await Promise.all([page.waitForEvent('download'), profiles.getByRole('button', { name: 'Download selected…' }).click()]);
    assert.ok([today, utcDate()].includes(file.suggestedFilename().slice('zorvane-configs-'.length, -'.json'.length)), file.suggestedFilename());
    assert.match(file.suggestedFilename(), /^zorvane-configs-\d{4}-\d{2}-\d{2}\.json$/);
    const text = readFileSync(await file.path(), 'utf8');
    const saved = JSON.parse(text);
    assert.equal(saved.app, 'Zorvane');
    assert.deepEqual(saved.configs.map((c) => [c.type, c.name]), [
      ['csv-import-profile', 'Bank CSV'],
      ['pdf-import-profile', pdf.name],
    ]);
    for (const c of saved.configs) {
      assert.equal(Object.keys(c)[0], 'type');
      assert.ok(!('id' in c) && !('accountId' in c), JSON.stringify(c));
    }

    const [instructions] = await Promise.all([page.waitForEvent('download'), profiles.getByRole('link', { name: 'these instructions' }).click()]);
    assert.equal(new URL(instructions.url()).pathname, '/llm-config-instructions.md');

    const dialog = page.getByRole('dialog', { name: 'Import configuration file' });
    const input = profiles.getByLabel('Configuration file (.json)');
    for (let i = 0; i < 2; i++) {
      await input.setInputFiles({ name: 'configs.json', mimeType: 'application/json', buffer: Buffer.from(text) });
      await dialog.getByText('Bank CSV').waitFor();
      // The field is emptied, so that a browser reports the same file chosen again as a change.
      assert.equal(await input.inputValue(), '');
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'detached' });
    }
  },

  async 'settings: assignment rules added, edited with Escape and Enter, a stale edit refused, an archived envelope kept first; suggestions'({ page, base }) {
    await onSite(page, base);
    const dining = await api(page, 'POST', '/api/envelopes', { name: 'Dining' });
    const groceries = await api(page, 'POST', '/api/envelopes', { name: 'Groceries' });
    const diner = await api(page, 'POST', '/api/envelopes', { name: 'Old Diner' });
    await api(page, 'POST', '/api/assignment-rules', { pattern: 'diner', envelopeId: diner.id });
    await api(page, 'POST', `/api/envelopes/${diner.id}/archive`);
    const account = await api(page, 'POST', '/api/accounts', { name: 'Everyday', type: 'checking' });
    const spend = (payee, envelope, day) =>
      api(page, 'POST', `/api/accounts/${account.id}/transactions`, {
        date: `2026-03-0${day}`,
        payee,
        amountCents: -500,
        status: 'pending',
        envelopeAllocations: [{ envelopeId: envelope.id, amountCents: -500 }],
      });
    for (const day of [1, 2, 3]) {
      await spend('Bean Barn', dining, day);
      await spend('Taco Town', dining, day);
      await spend('Corner Deli', groceries, day);
    }

    const rules = await openAt(page, base, 'assignment-rules');
    const ruleRow = (text) => rules.locator('tbody tr').filter({ hasText: text });
    await ruleRow('diner').waitFor();

    await rules.getByRole('textbox', { name: 'New rule pattern' }).fill('coffee');
    await choose(page, rules.getByRole('combobox', { name: 'Assign to envelope' }), 'Dining');
    await rules.getByRole('button', { name: 'Add rule' }).click();
    await ruleRow('coffee').filter({ hasText: 'Dining' }).waitFor();
    const coffee = (await api(page, 'GET', '/api/assignment-rules')).find((r) => r.pattern === 'coffee');
    assert.equal(coffee.envelopeId, dining.id);

    const pattern = rules.getByRole('textbox', { name: 'Pattern', exact: true });
    await ruleRow('coffee').getByRole('button', { name: 'Edit' }).click();
    await pattern.fill('tea');
    await pattern.press('Escape');
    await ruleRow('coffee').getByRole('button', { name: 'Edit' }).waitFor();
    await ruleRow('coffee').getByRole('button', { name: 'Edit' }).click();
    await pattern.fill('coffee shop');
    await pattern.press('Enter');
    await ruleRow('coffee shop').getByRole('button', { name: 'Edit' }).waitFor();
    assert.ok((await api(page, 'GET', '/api/assignment-rules')).some((r) => r.id === coffee.id && r.pattern === 'coffee shop'));

    // Another tab changes the rule: this page's copy is stale.
    const held = (await api(page, 'GET', '/api/assignment-rules')).find((r) => r.id === coffee.id);
    await api(page, 'PUT', `/api/assignment-rules/${coffee.id}`, { pattern: 'espresso', envelopeId: dining.id, version: held.version });
    await ruleRow('coffee shop').getByRole('button', { name: 'Edit' }).click();
    await pattern.fill('latte');
    await pattern.press('Enter');
    await rules.getByText('record was changed by someone else', { exact: true }).waitFor();
    await rules.getByRole('button', { name: 'Cancel' }).click();

    await ruleRow('diner').getByRole('button', { name: 'Edit' }).click();
    await rules.getByRole('combobox', { name: 'Envelope', exact: true }).click();
    assert.equal((await page.getByRole('listbox').getByRole('option').first().textContent()).trim(), 'Old Diner');
    await page.keyboard.press('Escape');
    await rules.getByRole('button', { name: 'Cancel' }).click();

    // Adding the Dining rule above hid Dining's suggestions until they are fetched again.
    const suggestion = (payee) => rules.locator('table.suggestions tbody tr').filter({ hasText: payee });
    assert.equal(await suggestion('Bean Barn').count(), 0);
    await page.reload();
    await page.waitForSelector('details#assignment-rules[open]');
    await suggestion('Bean Barn').waitFor();
    assert.deepEqual((await suggestion('Bean Barn').getByRole('cell').allTextContents()).slice(0, 3), ['Bean Barn', 'Dining', '3']);
    await suggestion('Taco Town').waitFor();
    await suggestion('Bean Barn').getByRole('button', { name: 'Create rule' }).click();
    await ruleRow('Bean Barn').waitFor();
    await suggestion('Taco Town').waitFor({ state: 'detached' });
    await suggestion('Bean Barn').waitFor({ state: 'detached' });
    await suggestion('Corner Deli').getByRole('button', { name: 'Dismiss' }).click();
    await suggestion('Corner Deli').waitFor({ state: 'detached' });
    await page.reload();
    await page.waitForSelector('details#assignment-rules[open]');
    await suggestion('Taco Town').waitFor();
    assert.equal(await suggestion('Corner Deli').count(), 0, 'a dismissed suggestion stays dismissed');
  },

  async 'settings: a CSV profile page: unknown id, the builder on pasted data, date guesses, preview, debit/credit, unchecked save, removal'({ page, base }) {
    await page.clock.install();
    await countAnswers(page, '/imports/csv/preview-profile');
    await onSite(page, base);
    const profile = await api(page, 'POST', '/api/csv-import-profiles', csvBody('Bank CSV', { columnMapping: { date: 'Posted', payee: 'Memo', amount: 'Value' } }));

    await page.goto(`${base}/settings/csv-profiles/00000000-0000-4000-8000-000000000000`);
    await page.getByText('This CSV profile no longer exists.', { exact: true }).waitFor();

    await page.goto(`${base}/settings/csv-profiles/${profile.id}`);
    await page.getByRole('heading', { name: 'Bank CSV' }).waitFor();
    await page.getByRole('button', { name: 'Edit…' }).first().click();
    await pauseClock(page);
    await page.getByRole('button', { name: 'Enter sample data manually' }).click();
    await page
      .getByRole('textbox', { name: 'Sample CSV content' })
      .fill(['Date,Description,Amount,Debit,Credit,Other', '2026-07-14,Coffee,-4.50,4.50,,14.07.2026', '2026-07-15,<b>Pay</b>,1500.00,,1500.00,15.07.2026'].join('\n'));
    await page.getByRole('button', { name: 'Apply' }).click();
    const table = page.locator('table.sample-table');
    await table.getByRole('cell', { name: '<b>Pay</b>', exact: true }).waitFor();

    const field = (label) => page.getByLabel(label, { exact: true });
    const useFor = (label) => page.locator('.field').filter({ has: page.getByText(label, { exact: true }) }).getByRole('button', { name: 'Use selected column' });
    const pick = async (header, label) => {
      await table.getByRole('button', { name: new RegExp(`^${header}( |$)`) }).click();
      await useFor(label).click();
    };

    await field('Date format').fill('02.01.2006');
    await pick('Other', 'Date column');
    assert.equal(await field('Date column').inputValue(), 'Other');
    assert.equal(await field('Date format').inputValue(), '02.01.2006', 'an unknown shape leaves the format');
    await pick('Date', 'Date column');
    assert.equal(await field('Date format').inputValue(), '2006-01-02');
    await pick('Description', 'Payee column');
    await pick('Amount', 'Amount column');
    await table.getByRole('button', { name: 'Date date' }).waitFor();

    await page.clock.runFor(500);
    await page.getByText('2 row(s) parsed in total.', { exact: true }).waitFor();
    const preview = page.locator('table.preview');
    assert.deepEqual((await preview.locator('tbody tr').first().getByRole('cell').allTextContents()).map((t) => t.trim()), ['2026/07/14', 'Coffee', '-$4.50', '']);

    await page.getByRole('combobox', { name: 'Amount sign convention' }).click();
    await page.getByRole('listbox').getByRole('option', { name: 'Debit/credit', exact: true }).click();
    await pick('Debit', 'Debit column');
    await pick('Credit', 'Credit column');
    const taken = await answersTaken(page);
    await page.clock.runFor(500);
    await settled(
      () => answersTaken(page),
      (n) => n > taken,
    );

    // A change not yet previewed: asked first.
    await field('Name').fill('Bank CSV Two');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Save without validating?' });
    await dialog.getByText("This profile hasn't been checked against the sample data since it last changed", { exact: false }).waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    const before = await answersTaken(page);
    await page.clock.runFor(500);
    await settled(
      () => answersTaken(page),
      (n) => n > before,
    );
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByRole('heading', { name: 'Bank CSV Two' }).waitFor();
    const stored = (await api(page, 'GET', '/api/csv-import-profiles')).find((p) => p.id === profile.id);
    assert.equal(stored.amountSignConvention, 'debit_credit');
    assert.deepEqual(stored.columnMapping, { date: 'Date', payee: 'Description', debit: 'Debit', credit: 'Credit' });

    await page.getByRole('button', { name: 'Remove profile' }).click();
    await landsOn(page, '/settings');
    assert.deepEqual(await api(page, 'GET', '/api/csv-import-profiles'), []);
  },
};

export const settingsJourneys = signedInJourneys(journeys);
