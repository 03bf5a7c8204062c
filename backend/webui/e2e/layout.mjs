// Journeys of the signed-in frame: the sidebar of accounts and envelopes,
// its menus and dialogs, icons, the window-wide file drop and book switching.
import assert from 'node:assert/strict';
import { api } from './seed.mjs';
import { drawn, landsOn, onSite, pauseClock, settled, signedInJourneys, signedIn, slow } from './journeys.mjs';

// A 1 by 1 PNG.
const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

const sidebar = (page) => page.getByTestId('sidebar');
const row = (page, text) => sidebar(page).getByRole('link').filter({ hasText: text });
const dialog = (page, name) => page.getByRole('dialog', { name });
const menuItems = async (page) => (await page.getByRole('menu').getByRole('menuitem').allTextContents()).map((t) => t.trim());

async function addAccount(page, name, institution = '') {
  await sidebar(page).getByRole('button', { name: 'Add account' }).click();
  const d = dialog(page, 'Add account');
  await d.getByPlaceholder('Account name').fill(name);
  if (institution) {
    await d.getByRole('combobox', { name: 'Institution' }).fill(institution);
    await d.getByRole('heading').click();
  }
  await d.getByRole('button', { name: 'Create' }).click();
  await d.waitFor({ state: 'hidden' });
}

async function addEnvelope(page, name, stack = '') {
  await sidebar(page).getByRole('button', { name: 'Add envelope' }).click();
  const d = dialog(page, 'Add envelope');
  await d.getByPlaceholder('Envelope name').fill(name);
  if (stack) {
    await d.getByPlaceholder('No stack').fill(stack);
    await d.getByRole('heading').click();
  }
  await d.getByRole('button', { name: 'Create' }).click();
  await d.waitFor({ state: 'hidden' });
}

// The sidebar's width once its animation has settled there.
async function widthIs(page, px) {
  await page.waitForFunction((px) => Math.round(document.querySelector('[data-testid=sidebar]').getBoundingClientRect().width) === px, px);
}

// Drops files on the page the way a browser does: enter, over, drop, on the body.
export async function dropFiles(page, files) {
  await page.evaluate((files) => {
    const dt = new DataTransfer();
    for (const f of files) dt.items.add(new File([f.content], f.name, { type: f.type }));
    for (const t of ['dragenter', 'dragover', 'drop'])
      document.body.dispatchEvent(new DragEvent(t, { bubbles: true, cancelable: true, dataTransfer: dt }));
  }, files);
}

// The stack entries and envelope rows of the sidebar, in order, as text.
async function envelopeList(page) {
  return sidebar(page)
    .locator('section[aria-label="Envelopes"] :is(button[aria-expanded], a.row, p.empty)')
    .evaluateAll((els) => els.map((e) => (e.matches('button') ? '# ' : '') + e.textContent.replace(/\s+/g, ' ').trim()));
}

const runs = {
  async 'accounts: empty start, add with validation, grouping, preferences that survive a reload'({ page, base }) {
    await signedIn(page, base);
    await row(page, 'All Accounts').filter({ hasText: '$0.00' }).waitFor();
    await sidebar(page).getByText('No accounts yet.').waitFor();
    // The envelopes arrive apart from the accounts.
    const start = await settled(() => envelopeList(page), (list) => list.length >= 3);
    assert.equal(start[0], '# Default');
    assert.deepEqual(start.slice(1, 3).map((t) => t.replace(/\$.*/, '').trim()).sort(), ['Expense', 'Income']);

    // A name of spaces passes the browser's check and is refused by the dialog.
    await sidebar(page).getByRole('button', { name: 'Add account' }).click();
    const d = dialog(page, 'Add account');
    await d.getByPlaceholder('Account name').fill('   ');
    await d.getByRole('button', { name: 'Create' }).click();
    await d.getByText('Name is required').waitFor();
    await d.getByRole('button', { name: 'Cancel' }).click();

    await addAccount(page, 'Checking', 'Bank A');
    await row(page, 'Checking - Bank A').waitFor();
    await addAccount(page, 'Savings', 'bank a');

    // The institution list suggests while the name is partial and closes once
    // it names one exactly, leaving Create free.
    await sidebar(page).getByRole('button', { name: 'Add account' }).click();
    await d.getByPlaceholder('Account name').fill('Card');
    const institution = d.getByRole('combobox', { name: 'Institution' });
    await institution.pressSequentially('Bank');
    await page.getByRole('listbox').getByRole('option', { name: 'bank a', exact: true }).waitFor();
    assert.equal(await page.getByRole('listbox').getByRole('option').count(), 2);
    await institution.pressSequentially(' A');
    await page.getByRole('listbox').waitFor({ state: 'detached' });
    assert.equal(await institution.getAttribute('aria-expanded'), 'false');
    await d.getByRole('button', { name: 'Cancel' }).click();

    // Group by Institution: two spellings, two groups.
    await sidebar(page).getByText('Accounts', { exact: true }).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Group by Institution' }).click();
    await sidebar(page).locator('.group-heading').nth(1).waitFor();
    assert.deepEqual((await sidebar(page).locator('.group-heading').allTextContents()).map((t) => t.trim()).sort(), ['Bank A', 'bank a']);
    await sidebar(page).getByText('Accounts', { exact: true }).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Show Archived' }).click();

    // Drag the width handle to 300 px.
    const box = await sidebar(page).boundingBox();
    const handle = page.getByRole('separator', { name: 'Resize sidebar' });
    const h = await handle.boundingBox();
    await page.mouse.move(h.x + 2, h.y + 50);
    await page.mouse.down();
    await page.mouse.move(h.x + 2 + (300 - box.width), h.y + 60, { steps: 5 });
    await page.mouse.up();
    await widthIs(page, 300);

    await page.reload();
    await sidebar(page).locator('.group-heading').nth(1).waitFor();
    await sidebar(page).getByText('Accounts', { exact: true }).click({ button: 'right' });
    assert.deepEqual(
      await page.getByRole('menu').getByRole('menuitem', { name: /Group by Institution|Show Archived/ }).evaluateAll((els) => els.map((e) => e.textContent.trim().replace(/\s+/g, ' '))),
      ['✓ Group by Institution', '✓ Show Archived'],
    );
    await page.keyboard.press('Escape');
    await widthIs(page, 300);

    await page.getByRole('button', { name: 'Collapse sidebar' }).click();
    await widthIs(page, 44);
    assert.equal(await sidebar(page).getByText('All Accounts').count(), 0);
    await page.getByRole('button', { name: 'Expand sidebar' }).click();
    await widthIs(page, 300);
  },

  'envelopes: filed under a stack by name, a new stack, out of a stack, and a conflicting save': slow(async ({ page, context, base }) => {
    await onSite(page, base);
    await api(page, 'POST', base + '/api/stacks', { name: 'Food' });
    await page.goto(base + '/');
    await sidebar(page).getByRole('button', { name: 'Food' }).waitFor();

    await addEnvelope(page, 'Groceries', 'food');
    await addEnvelope(page, 'Power', 'Bills');
    // Whether `env` is the first row under the stack `stack` in `list`.
    const under = (list, stack, env) => list.indexOf('# ' + stack) >= 0 && list[list.indexOf('# ' + stack) + 1].startsWith(env);
    let list = await settled(() => envelopeList(page), (l) => l.some((t) => t.startsWith('Power')));
    assert.ok(under(list, 'Food', 'Groceries'), list.join(' | '));
    assert.ok(under(list, 'Bills', 'Power'), list.join(' | '));
    assert.equal(list.filter((t) => t === '# Food').length, 1, 'no second Food stack');

    // Power may go negative, set over the API; a rename that also takes it
    // out of its stack ("No stack") keeps that, and the Bills stack stays, empty.
    const power = (await api(page, 'GET', base + '/api/envelopes')).find((e) => e.name === 'Power');
    await api(page, 'PUT', base + '/api/envelopes/' + power.id,
      { name: 'Power', stackId: power.stackId, allowNegative: true, version: power.version });
    await page.reload();
    await row(page, 'Power').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Edit' }).click();
    const edit = dialog(page, 'Edit envelope');
    await edit.getByPlaceholder('Envelope name').fill('Power bill');
    await edit.getByRole('combobox', { name: 'Stack' }).click();
    await page.getByRole('option', { name: 'No stack' }).click();
    await edit.getByRole('button', { name: 'Save changes' }).click();
    await edit.waitFor({ state: 'hidden' });
    const renamed = await api(page, 'GET', base + '/api/envelopes/' + power.id);
    assert.equal(renamed.name, 'Power bill');
    assert.equal(renamed.allowNegative, true);
    list = await settled(() => envelopeList(page), (l) => l.some((t) => t.startsWith('Power bill')));
    assert.ok(list[list.indexOf('# Bills') + 1] === 'No envelopes', list.join(' | '));
    assert.ok(list.some((t) => t.startsWith('Power bill')) && !under(list, 'Bills', 'Power'), list.join(' | '));

    // A stack saved here after another tab changed it is refused.
    await sidebar(page).getByRole('button', { name: 'Food' }).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Edit' }).click();
    const other = await context.newPage();
    await other.goto(base + '/');
    await other.getByTestId('sidebar').getByRole('button', { name: 'Food' }).click({ button: 'right' });
    await other.getByRole('menuitem', { name: 'Edit' }).click();
    await other.getByRole('dialog', { name: 'Edit stack' }).getByPlaceholder('Stack name').fill('Meals');
    await other.getByRole('button', { name: 'Save changes' }).click();
    await other.getByTestId('sidebar').getByRole('button', { name: 'Meals' }).waitFor();
    const stackEdit = dialog(page, 'Edit stack');
    await stackEdit.getByPlaceholder('Stack name').fill('Food and drink');
    await stackEdit.getByRole('button', { name: 'Save changes' }).click();
    await stackEdit.getByText(/record was changed by someone else/).waitFor();
  }),

  async 'record names are text, menus follow the record, stuffing checks the amount'({ page, base }) {
    await signedIn(page, base);
    const evil = '<img src=x onerror=alert(1)>';
    let dialogs = 0;
    page.on('dialog', (d) => {
      dialogs++;
      void d.dismiss();
    });
    await addAccount(page, evil);
    await row(page, evil).waitFor();
    await row(page, evil).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Delete' }).click();
    const del = dialog(page, 'Delete account?');
    assert.equal(await del.locator('strong').textContent(), evil);
    assert.equal(await del.locator('img').count(), 0);
    await del.getByRole('button', { name: 'Delete' }).click();
    await del.waitFor({ state: 'hidden' });
    await sidebar(page).getByText('No accounts yet.').waitFor();
    assert.equal(dialogs, 0);

    await addEnvelope(page, 'Rent');
    await row(page, 'Rent').click({ button: 'right' });
    assert.deepEqual(await menuItems(page), ['Edit', 'Stuff Amount…', 'Stuff by Budget', 'Change icon…', 'Delete']);
    await page.keyboard.press('Escape');
    await row(page, 'Income').click({ button: 'right' });
    assert.deepEqual(await menuItems(page), ['Change icon…']);
    await page.keyboard.press('Escape');

    await row(page, 'Rent').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Stuff Amount…' }).click();
    const stuff = dialog(page, 'Stuff "Rent" from Income');
    await stuff.getByText('Income has $0.00 available.').waitFor();
    for (const [typed, message] of [
      ['12.345', 'Enter an amount greater than zero'],
      ['5', "Amount can't exceed Income's balance ($0.00)"],
    ]) {
      await stuff.getByPlaceholder('Amount').fill(typed);
      await stuff.getByRole('button', { name: 'Stuff' }).click();
      await stuff.getByText(message, { exact: true }).waitFor();
    }
  },

  async 'icons: upload, default drawing, refusals, and a new icon after a failed image'({ page, base }) {
    await signedIn(page, base);
    await addAccount(page, 'Wallet');
    const img = row(page, 'Wallet').locator('img');
    const openIcon = async () => {
      await row(page, 'Wallet').click({ button: 'right' });
      await page.getByRole('menuitem', { name: 'Change icon…' }).click();
      return dialog(page, 'Change icon for "Wallet"');
    };

    let d = await openIcon();
    await d.getByLabel('Choose an image').setInputFiles({ name: 'report.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4') });
    await d.getByText('Drop or choose an image file (PNG, JPEG, GIF or SVG)').waitFor();
    await d.getByLabel('Website or image address').fill('http://127.0.0.1:9/');
    await d.getByRole('button', { name: 'Fetch icon' }).click();
    const refusal = d.getByRole('alert');
    await refusal.waitFor();
    assert.ok(!(await refusal.textContent()).includes('Drop or choose'), 'the server refusal replaced the earlier error');

    await d.getByLabel('Choose an image').setInputFiles({ name: 'logo.png', mimeType: 'image/png', buffer: png });
    await d.waitFor({ state: 'hidden' });
    await img.waitFor();
    assert.match(await img.getAttribute('src'), /\/api\/accounts\/[^/]+\/favicon\?v=.+/);
    assert.ok(await drawn(img), 'the icon image is drawn');

    await row(page, 'Wallet').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Use default icon' }).click();
    await img.waitFor({ state: 'detached' });
    await row(page, 'Wallet').locator('svg.type-icon').waitFor();

    // The next image fails to load, so the drawing shows (the image is gone);
    // the icon set after it has a new address and shows without a reload.
    let failOnce = true;
    await page.route('**/favicon?v=*', (route) => (failOnce ? ((failOnce = false), route.abort()) : route.continue()));
    d = await openIcon();
    await d.getByLabel('Choose an image').setInputFiles({ name: 'logo.png', mimeType: 'image/png', buffer: png });
    await d.waitFor({ state: 'hidden' });
    await row(page, 'Wallet').locator('svg.type-icon').waitFor();
    assert.equal(failOnce, false, 'the image was requested and failed');
    d = await openIcon();
    await d.getByLabel('Choose an image').setInputFiles({ name: 'logo.png', mimeType: 'image/png', buffer: png });
    await d.waitFor({ state: 'hidden' });
    await img.waitFor();
    assert.ok(await drawn(img), 'the icon image is drawn');
  },

  async 'the context menu stays inside the window; Escape closes it with the dialog'({ page, base }) {
    await signedIn(page, base);
    const vp = page.viewportSize();
    const at = { x: vp.width - 10, y: vp.height - 10 };
    await sidebar(page)
      .locator('section[aria-label="Envelopes"]')
      .evaluate((el, at) => el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: at.x, clientY: at.y })), at);
    const menu = page.getByRole('menu');
    await menu.waitFor();
    await page.waitForFunction(
      ([x, y]) => {
        const r = document.querySelector('[role=menu]').getBoundingClientRect();
        return r.right <= x && r.bottom <= y;
      },
      [at.x, at.y],
    );
    const r = await menu.boundingBox();
    assert.ok(r.x >= 8 && r.y >= 8 && r.x + r.width <= vp.width - 8 && r.y + r.height <= vp.height - 8, JSON.stringify(r));

    await sidebar(page).getByRole('button', { name: 'Add account' }).click();
    await dialog(page, 'Add account').waitFor();
    await page.evaluate(() =>
      document
        .querySelector('section[aria-label="Envelopes"]')
        .dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 40, clientY: 400 })),
    );
    await menu.waitFor();
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
    await dialog(page, 'Add account').waitFor({ state: 'detached' });
  },

  async 'a dropped file of the wrong kind gets a notice for 5 seconds'({ page, base }) {
    await page.clock.install();
    await signedIn(page, base);
    await pauseClock(page);
    await dropFiles(page, [{ name: 'notes.txt', type: 'text/plain', content: 'hello' }]);
    const notice = sidebar(page).getByText('notes.txt is not a file this can import. Drop a bank export, a statement PDF or a spreadsheet.', { exact: true });
    await notice.waitFor();
    await page.clock.runFor(4500);
    assert.ok(await notice.isVisible(), 'still shown before 5 s');
    await page.clock.runFor(600);
    await notice.waitFor({ state: 'detached' });
  },

  async 'a dropped statement goes to the import route of the selection; with the icon dialog open, to its upload'({ page, base }) {
    await signedIn(page, base);
    await dropFiles(page, [{ name: 'BANK.CSV', type: 'text/csv', content: 'a,b\n1,2\n' }]);
    await landsOn(page, '/accounts/import');

    await addAccount(page, 'Alpha');
    await row(page, 'Alpha').click();
    await page.waitForURL(/\/accounts\/[0-9a-f-]{36}$/);  // the register, not /accounts/import
    const register = new URL(page.url()).pathname;
    await dropFiles(page, [{ name: 'BANK.CSV', type: 'text/csv', content: 'a,b\n1,2\n' }]);
    await landsOn(page, register + '/import');

    await row(page, 'Alpha').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Change icon…' }).click();
    const d = dialog(page, 'Change icon for "Alpha"');
    await dropFiles(page, [{ name: 'statement.csv', type: 'text/csv', content: 'x' }]);
    await d.getByText('Drop or choose an image file (PNG, JPEG, GIF or SVG)').waitFor();
    assert.equal(new URL(page.url()).pathname, register + '/import');
  },

  async 'choosing another book loads the page afresh with its accounts'({ page, base }) {
    await signedIn(page, base);
    await addAccount(page, 'First book account');
    const books = await api(page, 'GET', base + '/api/books');
    const first = books.find((b) => b.isActive);
    const created = await api(page, 'POST', base + '/api/books', { name: 'Second' });
    const now = await api(page, 'GET', base + '/api/books');
    const active = now.find((b) => b.isActive);
    const other = now.find((b) => b.id !== active.id);
    await page.reload();
    await sidebar(page).getByText('All Accounts').waitFor();
    await page.getByRole('combobox', { name: 'Switch book' }).click();
    // Listen before the click: the new page may have loaded before a later wait begins.
    const loaded = page.waitForEvent('load');
    await page.getByRole('option', { name: other.name }).click();
    await loaded;
    await landsOn(page, '/');
    if (other.id === first.id) await row(page, 'First book account').waitFor();
    else {
      assert.equal(other.id, created.id);
      await sidebar(page).getByText('No accounts yet.').waitFor();
    }
    const after = await api(page, 'GET', base + '/api/books');
    assert.equal(after.find((b) => b.isActive).id, other.id);
  },

  async "a narrow window: the content-width hint says the sidebar opens over the page there, on a phone and where a raised minimum makes a laptop's window narrow"({ page, base }) {
    await page.setViewportSize({ width: 1366, height: 900 });
    await page.goto(base + '/settings#appearance');
    await page.waitForSelector('details#appearance[open]');
    const field = page.locator('details#appearance fieldset').filter({ has: page.locator('legend', { hasText: 'Content pane minimum width' }) });
    const hint = () => field.locator('p.hint').innerText();
    const partWords =
      "The main content area resizes with the browser window, but won't shrink narrower than this. Below it, the page scrolls horizontally instead of squeezing content.";
    // What the page does there: the content pane's width, and whether anything scrolls sideways.
    // (A section's own wide table scrolls inside its section.)
    const shape = () =>
      page.evaluate(() => {
        const main = document.querySelector('main.content');
        return {
          content: Math.round(main.getBoundingClientRect().width),
          sideways: [main, main.parentElement].some((el) => el.scrollWidth > el.clientWidth),
          sidebarOver: main.parentElement.classList.contains('narrow'),
        };
      });

    // A wide window: the minimum holds, and the hint tells where it stops holding.
    let text = await hint();
    assert.ok(text.startsWith(partWords), text);
    assert.match(text, /narrower than 780 pixels .*the sidebar opens over the page/);
    assert.equal((await shape()).sidebarOver, false);

    // A phone's: the content pane is narrower than the minimum, nothing scrolls sideways, and the hint says so.
    await page.setViewportSize({ width: 390, height: 844 });
    text = await settled(hint, (t) => !t.startsWith(partWords));
    assert.match(text, /^This window is narrower than 780 pixels .*, so the sidebar opens over the page and the content area fits the window/);
    const phone = await shape();
    assert.ok(phone.sidebarOver && !phone.sideways && phone.content < 600, JSON.stringify(phone));

    // A raised minimum: a laptop's window too narrow for it beside the sidebar has the sidebar over the page, and the hint says so.
    await page.setViewportSize({ width: 1366, height: 900 });
    await settled(hint, (t) => t.startsWith(partWords));
    const width = page.getByRole('spinbutton', { name: 'Content pane minimum width' });
    await width.fill('1340');
    await width.press('Tab');
    text = await settled(hint, (t) => !t.startsWith(partWords));
    assert.match(text, /^This window is narrower than 1520 pixels /);
    const raised = await shape();
    assert.ok(raised.sidebarOver && !raised.sideways && raised.content < 1340, JSON.stringify(raised));
  },

  async "a page opened while the server cannot reach its database says so, tries again and loads by itself; an import's dialog says when its job's last answer was that"({ page, base }) {
    await onSite(page, base);
    const doc = await api(page, 'GET', '/api/settings/export');
    // The server's answer while PostgreSQL is stopped, to the sign-in read of the first load.
    const outage = { status: 503, headers: { 'Retry-After': '1' }, json: { error: 'database unreachable' } };
    let down = true;
    let refused = 0;
    await page.route('**/api/auth/me', (route) => (down ? (refused++, route.fulfill(outage)) : route.continue()));
    await page.goto(base + '/');
    const words = page.getByTestId('first-load').filter({ hasText: 'The server cannot reach its database ("database unreachable")' });
    await words.waitFor();
    assert.match(await words.textContent(), /Trying again every 2 seconds: this page loads by itself as soon as it answers\./);
    assert.ok((await settled(() => refused, (n) => n >= 2)) >= 2, 'it asks again by itself');
    down = false;
    await sidebar(page).getByText('All Accounts').waitFor();
    await words.waitFor({ state: 'detached' });
    assert.equal(new URL(page.url()).pathname, '/');

    // The import's job read while the server cannot answer: the dialog says so beside its progress, and goes on once it answers.
    let jobsDown = true;
    await page.route('**/api/jobs/*', (route) => (jobsDown ? route.fulfill(outage) : route.continue()));
    await dropFiles(page, [{ name: 'home.json', type: 'application/json', content: JSON.stringify(doc) }]);
    const d = dialog(page, 'Import a book');
    const loaded = page.waitForEvent('load');
    await d.getByRole('button', { name: 'Import as new book' }).click();
    await d.getByRole('status').filter({ hasText: 'The server cannot reach its database ("database unreachable"): the progress shown is from before.' }).waitFor();
    assert.ok(await d.getByRole('button', { name: 'Cancel import' }).isVisible());
    jobsDown = false;
    await loaded;
    await sidebar(page).getByText('All Accounts').waitFor();
    assert.equal((await api(page, 'GET', '/api/books')).length, 2);
  },

  async 'a tab left open across an upgrade: a view of the old build loads the page afresh once, then says a new version is there'({ page, base }) {
    await signedIn(page, base);
    // The build before the upgrade named the views' chunks otherwise: the
    // server has none of them now, and says so.
    const gone = base + '/assets/ReportsView-0ld0bui1d.js';
    const missing = await page.request.get(gone);
    assert.equal(missing.status(), 404);
    assert.match(missing.headers()['content-type'], /^text\/plain/);
    const oldChunk = (route) => route.continue({ url: gone });
    let loads = 0;
    page.on('load', () => loads++);
    const nav = (name) => page.getByRole('navigation').getByRole('link', { name, exact: true }).first();

    // Once: the fresh page is of the new build and shows the view. (The old
    // page may ask for the chunk more than once, a preload and the import:
    // it is missing until the page loads afresh.)
    let afresh = false;
    page.on('request', (r) => r.isNavigationRequest() && r.frame() === page.mainFrame() && (afresh = true));
    await page.route(/\/assets\/ReportsView-[^/]+\.js$/, (route) => (afresh ? route.continue() : oldChunk(route)));
    const fresh = page.waitForEvent('load');
    await nav('Reports').click();
    await fresh;
    await page.getByRole('heading', { name: 'Reports', level: 1 }).waitFor();
    assert.equal(loads, 1);
    assert.equal(await page.getByTestId('new-version').count(), 0);

    // Missing still after the fresh load: no second one, the words instead.
    await page.route(/\/assets\/BudgetView-[^/]+\.js$/, oldChunk);
    const again = page.waitForEvent('load');
    await nav('Budget').click();
    await again;
    const words = page.getByTestId('new-version');
    await words.getByText('A new version of Zorvane is available. Reload the page to use it.').waitFor();
    assert.equal(loads, 2);
    await landsOn(page, '/budget');
    await page.unroute(/\/assets\/BudgetView-[^/]+\.js$/);
    const asked = page.waitForEvent('load');
    await words.getByRole('button', { name: 'Reload' }).click();
    await asked;
    await page.getByRole('heading', { name: 'Budget', level: 1 }).waitFor();
    assert.equal(loads, 3);
    assert.equal(await words.count(), 0);
  },
  async 'offline, a view not loaded yet says so in the page and keeps the half-typed row, then loads once the network is back; dropped fetches are no new version'({ page, context, base }) {
    await signedIn(page, base);
    const a = await api(page, 'POST', '/api/accounts', { name: 'Everyday', type: 'checking' });
    await page.goto(`${base}/accounts/${a.id}`);
    await page.getByRole('button', { name: 'Add transaction' }).click();
    const payee = page.getByTestId('add-row').getByPlaceholder('Payee');
    await payee.fill('Half typed');
    let loads = 0;
    page.on('load', () => loads++);
    const nav = (name) => page.getByRole('navigation').getByRole('link', { name, exact: true }).first();
    const failed = page.getByTestId('view-failed');
    const kept = async (what) => {
      assert.equal(await payee.inputValue(), 'Half typed', what);
      assert.equal(new URL(page.url()).pathname, `/accounts/${a.id}`, what);
      assert.equal(await page.getByTestId('new-version').count(), 0, what);
      assert.equal(loads, 0, what);
    };

    // Offline: the page stays, says why, and keeps what was typed; Try again while still away changes nothing.
    await context.setOffline(true);
    await nav('Reports').click();
    await failed.getByText(/^This page couldn't be loaded: no answer from the server/).waitFor();
    await kept('offline');
    await failed.getByRole('button', { name: 'Try again' }).click();
    await failed.getByRole('button', { name: 'Try again' }).and(page.locator(':enabled')).waitFor();
    await kept('tried again offline');
    // Back online, the view comes by itself.
    await context.setOffline(false);
    await page.getByRole('heading', { name: 'Reports', level: 1 }).waitFor();
    assert.equal(await failed.count(), 0);
    assert.equal(loads, 0, 'no page load');

    // Two fetches of a view dropped on the way (the server never said it lacks the file): no new version either.
    await page.goBack();
    // The register gives back the row half typed before it was left.
    await payee.waitFor();
    assert.equal(await payee.inputValue(), 'Half typed');
    await page.route(/\/assets\/BudgetView-[^/]+\.js$/, (route) => route.abort());
    await nav('Budget').click();
    await failed.waitFor();
    await failed.getByRole('button', { name: 'Try again' }).click();
    await failed.getByRole('button', { name: 'Try again' }).and(page.locator(':enabled')).waitFor();
    await kept('dropped fetches');
    await page.unroute(/\/assets\/BudgetView-[^/]+\.js$/);
    await failed.getByRole('button', { name: 'Try again' }).click();
    await page.getByRole('heading', { name: 'Budget', level: 1 }).waitFor();
    assert.equal(await failed.count(), 0);
    assert.equal(await page.getByTestId('new-version').count(), 0);
    assert.equal(loads, 0, 'no page load');
  },
};

export const layoutJourneys = signedInJourneys(runs);
