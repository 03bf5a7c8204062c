// Journeys of whole books and the files that move them: the book menu's
// dialogs, plain and password-protected exports (opened here with Node's own
// cryptography, apart from the page's), book imports and their jobs,
// configuration files of import formats, the help manual and the guided tour.
import assert from 'node:assert/strict';
import { createCipheriv, createDecipheriv, pbkdf2Sync, randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { api } from './seed.mjs';
import { admin, homeNetworkHost, landsOn, onSite, pauseClock, settled, signedIn } from './journeys.mjs';
import { dropFiles } from './layout.mjs';
import { memberPage } from './feedback.mjs';

const rateLimits = { RATE_LIMIT_PER_MINUTE: '100000', RATE_LIMIT_BURST: '10000' };
const sidebar = (page) => page.getByTestId('sidebar');
const dialog = (page, name) => page.getByRole('dialog', { name });

async function bookMenu(page, entry) {
  await page.getByRole('button', { name: 'Book actions' }).click();
  await page.getByRole('menuitem', { name: entry }).click();
}

function encryptFile(document, password, iterations = 300_000) {
  const salt = randomBytes(16);
  const iv = randomBytes(12);
  const key = pbkdf2Sync(Buffer.from(password, 'utf8'), salt, iterations, 32, 'sha256');
  const cipher = createCipheriv('aes-256-gcm', key, iv);
  const ciphertext = Buffer.concat([cipher.update(JSON.stringify(document), 'utf8'), cipher.final(), cipher.getAuthTag()]);
  const b64 = (b) => b.toString('base64');
  return { app: 'Zorvane', type: 'encrypted-export', version: 1, kdf: 'PBKDF2', hash: 'SHA-256', iterations, salt: b64(salt), iv: b64(iv), ciphertext: b64(ciphertext) };
}

function decryptFile(file, password) {
  const bytes = (t) => Buffer.from(t, 'base64');
  const key = pbkdf2Sync(Buffer.from(password, 'utf8'), bytes(file.salt), file.iterations, 32, 'sha256');
  const all = bytes(file.ciphertext);
  const decipher = createDecipheriv('aes-256-gcm', key, bytes(file.iv));
  decipher.setAuthTag(all.subarray(all.length - 16));
  return Buffer.concat([decipher.update(all.subarray(0, all.length - 16)), decipher.final()]).toString('utf8');
}

const asFile = (name, value) => ({ name, type: 'application/json', content: JSON.stringify(value) });

// The download a click starts: its suggested name and its text.
async function download(page, click) {
  const [d] = await Promise.all([page.waitForEvent('download'), click()]);
  return { name: d.suggestedFilename(), text: await readFile(await d.path(), 'utf8') };
}

const pageDate = (page) => page.evaluate(() => new Date().toISOString().slice(0, 10));
const withoutTime = ({ exportedAt, ...rest }) => rest;

async function signInAt(page, origin, who = admin) {
  await page.goto(origin + '/login');
  await page.getByLabel('Email').fill(who.email);
  await page.getByLabel('Password').fill(who.password);
  await page.getByRole('button', { name: 'Log in' }).click();
  await landsOn(page, '/');
  await sidebar(page).getByText('All Accounts').waitFor();
}

const signedInRuns = {
  async 'books: "Second" opens empty, Rename stays off for the current name, the typed words delete it'({ page, base }) {
    await onSite(page, base);
    await api(page, 'POST', '/api/accounts', { name: 'First book account', type: 'checking' });
    await signedIn(page, base);
    await sidebar(page).getByText('First book account').waitFor();

    await bookMenu(page, 'Create new book…');
    const create = dialog(page, 'New book');
    assert.ok(await create.getByRole('button', { name: 'Create book' }).isDisabled());
    await create.getByLabel('Name').fill('Second');
    let loaded = page.waitForEvent('load');
    await create.getByRole('button', { name: 'Create book' }).click();
    await loaded;
    await sidebar(page).getByText('No accounts yet.').waitFor();
    assert.equal((await api(page, 'GET', '/api/books')).find((b) => b.isActive).name, 'Second');

    // The switcher's own right-click opens the same menu.
    await page.getByRole('combobox', { name: 'Switch book' }).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Rename book…' }).click();
    const rename = dialog(page, 'Rename book');
    const renameButton = rename.getByRole('button', { name: 'Rename' });
    assert.equal(await rename.getByLabel('Name').inputValue(), 'Second');
    assert.ok(await renameButton.isDisabled());
    await rename.getByLabel('Name').fill('  Second ');
    assert.ok(await renameButton.isDisabled(), 'the current name, spaces aside');
    await rename.getByLabel('Name').fill('Savings');
    assert.ok(await renameButton.isEnabled());
    await rename.getByRole('button', { name: 'Cancel' }).click();

    await bookMenu(page, 'Delete book…');
    const remove = dialog(page, 'Delete this book?');
    await remove.getByText('Second', { exact: true }).waitFor();
    const deleteButton = remove.getByRole('button', { name: 'Delete this book' });
    await remove.getByPlaceholder('delete this book').fill('delete this boo');
    assert.ok(await deleteButton.isDisabled());
    await remove.getByPlaceholder('delete this book').fill('Delete This Book ');
    loaded = page.waitForEvent('load');
    await deleteButton.click();
    await loaded;
    await sidebar(page).getByText('All Accounts').waitFor();
    const left = await api(page, 'GET', '/api/books');
    assert.deepEqual([left.length, left.some((b) => b.name === 'Second')], [1, false]);
    await sidebar(page).getByText('First book account').waitFor();
  },

  async 'book export: a plain file named without / and :, then an encrypted one that Node opens, the password never sent'({ page, base }) {
    await onSite(page, base);
    const book = (await api(page, 'GET', '/api/books')).find((b) => b.isActive);
    await api(page, 'PUT', `/api/books/${book.id}`, { name: 'A/B: C' });
    await api(page, 'POST', '/api/accounts', { name: 'Everyday', type: 'checking' });
    const sent = [];
    page.on('request', (r) => sent.push(`${r.url()} ${r.postData() ?? ''}`));
    await signedIn(page, base);
    const date = await pageDate(page);

    await bookMenu(page, 'Export book…');
    const d = dialog(page, 'Export A/B: C');
    const encrypt = d.getByLabel('Encrypt this export with a password');
    assert.equal(await encrypt.isChecked(), false);
    const plain = await download(page, () => d.getByRole('button', { name: 'Download export' }).click());
    assert.equal(plain.name, `AB C-${date}.json`);
    // The server's own answer, as the browser downloaded it.
    assert.ok(plain.text.startsWith('{"app":"Zorvane",'), plain.text.slice(0, 40));
    const plainDoc = JSON.parse(plain.text);
    assert.equal(plainDoc.name, 'A/B: C');
    assert.equal(plainDoc.accounts[0].name, 'Everyday');
    await d.waitFor({ state: 'detached' });

    const password = 'plum tree 2026';
    await bookMenu(page, 'Export book…');
    await encrypt.check();
    const pw = d.getByLabel('Password', { exact: true });
    const confirm = d.getByLabel('Confirm password');
    await d.getByText('There is no way to recover this password.').waitFor();
    for (const [a, b, error] of [
      ['short', 'short', 'Encryption password must be at least 8 characters.'],
      [password, password + '!', 'Passwords do not match.'],
    ]) {
      await pw.fill(a);
      await confirm.fill(b);
      await d.getByRole('button', { name: 'Download export' }).click();
      await d.getByRole('alert').filter({ hasText: error }).waitFor();
    }
    await confirm.fill(password);
    const locked = await download(page, () => d.getByRole('button', { name: 'Download export' }).click());
    assert.equal(locked.name, `AB C-${date}.encrypted.json`);
    const file = JSON.parse(locked.text);
    assert.deepEqual(Object.keys(file), ['app', 'type', 'version', 'kdf', 'hash', 'iterations', 'salt', 'iv', 'ciphertext']);
    assert.deepEqual([file.app, file.type, file.version, file.kdf, file.hash, file.iterations], ['Zorvane', 'encrypted-export', 1, 'PBKDF2', 'SHA-256', 300000]);
    assert.deepEqual([Buffer.from(file.salt, 'base64').length, Buffer.from(file.iv, 'base64').length], [16, 12]);
    const opened = decryptFile(file, password);
    assert.ok(!opened.includes('\n'), 'compact JSON');
    assert.deepEqual(withoutTime(JSON.parse(opened)), withoutTime(await api(page, 'GET', '/api/settings/export')));
    assert.deepEqual(sent.filter((s) => s.includes('plum tree')), []);
    assert.ok(sent.some((s) => s.includes('/api/settings/export')), 'the requests were seen');
  },

  async 'book backup: the download is the browser\'s own and a restore sends the chosen file itself, the page reading only its ends'({ page, base }) {
    await onSite(page, base);
    await api(page, 'POST', '/api/accounts', { name: 'Padded along', type: 'savings' });
    const doc = await api(page, 'GET', '/api/settings/export');
    // What the page reads of files and sends, kept across its loads.
    await page.addInitScript(() => {
      const keep = (k, v) => sessionStorage.setItem(k, JSON.stringify([...JSON.parse(sessionStorage.getItem(k) ?? '[]'), v]));
      for (const m of ['text', 'arrayBuffer', 'bytes', 'stream']) {
        const own = Blob.prototype[m];
        if (own) Blob.prototype[m] = function (...a) { keep('reads', this.size); return own.apply(this, a); };
      }
      for (const m of ['readAsText', 'readAsArrayBuffer', 'readAsDataURL', 'readAsBinaryString']) {
        const own = FileReader.prototype[m];
        FileReader.prototype[m] = function (b, ...a) { keep('reads', b.size); return own.call(this, b, ...a); };
      }
      const send = XMLHttpRequest.prototype.send;
      XMLHttpRequest.prototype.send = function (body) { keep('sent', body instanceof Blob ? body.size : typeof body); return send.call(this, body); };
      const own = window.fetch;
      window.fetch = function (input, init) { keep('fetched', String(input instanceof Request ? input.url : input)); return own.call(this, input, init); };
    });
    await signedIn(page, base);
    const spied = (k) => page.evaluate((k) => JSON.parse(sessionStorage.getItem(k) ?? '[]'), k);

    await bookMenu(page, 'Export book…');
    const plain = await download(page, () => dialog(page, `Export ${doc.name}`).getByRole('button', { name: 'Download export' }).click());
    assert.deepEqual(withoutTime(JSON.parse(plain.text)), withoutTime(doc));
    assert.deepEqual((await spied('fetched')).filter((u) => u.includes('/settings/export')), [], 'the page never fetched the backup itself');

    // The backup padded to 48 MB (blanks between its members are JSON's own).
    const chosen = await page.evaluate((text) => {
      const mb = new Blob([' '.repeat(1 << 20)]);
      const f = new File([text.slice(0, -1), ...Array(48).fill(mb), '}'], 'big.json', { type: 'application/json' });
      const dt = new DataTransfer();
      dt.items.add(f);
      for (const t of ['dragenter', 'dragover', 'drop']) document.body.dispatchEvent(new DragEvent(t, { bubbles: true, cancelable: true, dataTransfer: dt }));
      return f.size;
    }, JSON.stringify(doc));
    const d = dialog(page, 'Import a book');
    await d.getByText(`This will create a new book named ${doc.name} and switch to it.`).waitFor();
    const loaded = page.waitForEvent('load');
    await d.getByRole('button', { name: 'Import as new book' }).click();
    await loaded;
    await sidebar(page).getByText('Padded along').waitFor();
    assert.deepEqual(await spied('sent'), [chosen + '{"data":}'.length], 'the file itself went, wrapped');
    const reads = await spied('reads');
    assert.ok(reads.length > 0 && Math.max(...reads) <= 64 * 1024, `the page read only the file's ends: ${reads}`);
    const books = await api(page, 'GET', '/api/books');
    assert.equal(books.length, 2);
  },

  async 'book import: a protected file refuses a wrong password and an altered byte, then becomes a new book'({ page, base }) {
    await onSite(page, base);
    await api(page, 'POST', '/api/accounts', { name: 'Brought along', type: 'savings' });
    const doc = await api(page, 'GET', '/api/settings/export');
    const original = (await api(page, 'GET', '/api/books')).find((b) => b.isActive);
    const password = 'correct horse 7';
    const file = encryptFile(doc, password);
    const bytes = Buffer.from(file.ciphertext, 'base64');
    bytes[10] ^= 0x40;
    const altered = { ...file, ciphertext: bytes.toString('base64') };
    await signedIn(page, base);

    const d = dialog(page, 'Import a book');
    const field = d.getByLabel('Password');
    for (const [f, typed] of [
      [file, 'correct horse 8'],
      [altered, password],
    ]) {
      await dropFiles(page, [asFile('home.encrypted.json', f)]);
      await d.getByText('This backup is password-protected. Enter its password to continue.').waitFor();
      await field.fill(typed);
      await field.press('Enter');
      await d.getByRole('alert').filter({ hasText: 'Incorrect password, or this file is corrupted.' }).waitFor();
      assert.equal(await field.inputValue(), typed, 'the password stays for another try');
      await d.getByRole('button', { name: 'Cancel' }).click();
      await d.waitFor({ state: 'detached' });
    }

    // The first answer of the job holds until its progress has been seen.
    let hold = true;
    await page.route('**/api/jobs/*', (route) =>
      hold ? route.fulfill({ json: { id: 'x', status: 'running', processed: 1, total: 4, message: 'Accounts' } }) : route.continue(),
    );
    await dropFiles(page, [asFile('home.encrypted.json', file)]);
    await field.fill(password);
    await d.getByRole('button', { name: 'Decrypt' }).click();
    await d.getByText(`This will create a new book named ${doc.name} and switch to it.`).waitFor();
    assert.equal(await d.locator('strong').textContent(), doc.name);
    const loaded = page.waitForEvent('load');
    await d.getByRole('button', { name: 'Import as new book' }).click();
    await d.getByText('Accounts (1/4)').waitFor();
    assert.equal(await d.getByRole('progressbar').getAttribute('aria-valuenow'), '25');
    hold = false;
    await loaded;
    await sidebar(page).getByText('Brought along').waitFor();
    const books = await api(page, 'GET', '/api/books');
    assert.equal(books.length, 2);
    assert.notEqual(books.find((b) => b.isActive).id, original.id);
  },

  async 'book import: a restore that made its book but could not open it names the book, lists it and offers no import again'({ page, base }) {
    await onSite(page, base);
    const doc = await api(page, 'GET', '/api/settings/export');
    const original = (await api(page, 'GET', '/api/books')).find((b) => b.isActive);
    await signedIn(page, base);
    // The server restored the book, then could not switch the session to it:
    // the job fails carrying the book (server tests cut that switch). Here
    // the book is made after the page loaded its book list, and the job's
    // answers stand for the server's.
    const name = `${doc.name} Copy 1`;
    const made = await api(page, 'POST', '/api/books', { name });
    await api(page, 'POST', `/api/books/${original.id}/switch`);
    const words = `The book was restored and is in the book list as "${name}", but it could not be opened: choose it from the book list. Do not restore this file again, or there will be two copies.`;
    let imports = 0;
    await page.route('**/api/books/import', (route) => {
      imports++;
      return route.fulfill({ status: 202, json: { jobId: 'x' } });
    });
    await page.route('**/api/jobs/*', (route) =>
      route.fulfill({ json: { id: 'x', status: 'failed', processed: 4, total: 4, message: 'Restoring rules', error: words, result: made } }),
    );
    await dropFiles(page, [asFile('home.json', doc)]);
    const d = dialog(page, 'Import a book');
    await d.getByRole('button', { name: 'Import as new book' }).click();
    await d.getByRole('alert').filter({ hasText: words }).waitFor();
    assert.equal(await d.getByRole('button', { name: 'Import as new book' }).count(), 0);
    assert.equal(await d.getByRole('button', { name: 'Retry import' }).count(), 0);
    await d.getByRole('button', { name: 'Close' }).click();
    await page.getByRole('combobox', { name: 'Switch book' }).click();
    await page.getByRole('option', { name }).waitFor();
    assert.equal(imports, 1);
  },

  async 'book import and export: a member who is not an administrator sees the refusal'({ page, base }) {
    await onSite(page, base);
    const doc = await api(page, 'GET', '/api/settings/export');
    const invitation = await api(page, 'POST', '/api/users/invitations', { email: 'bo@example.com' });
    const token = new URL(invitation.invitationUrl).searchParams.get('token');
    // Accepting signs this browser in as the new member.
    await api(page, 'POST', '/api/auth/invitations/accept', { token, password: 'quiet harbour 31' });
    await signedIn(page, base);
    await page.getByText('bo@example.com').waitFor();
    await dropFiles(page, [asFile('home.json', doc)]);
    const d = dialog(page, 'Import a book');
    await d.getByRole('button', { name: 'Import as new book' }).click();
    await d.getByRole('alert').filter({ hasText: 'this action requires an administrator' }).waitFor();
    assert.ok(await d.getByRole('button', { name: 'Import as new book' }).isEnabled());
    await d.getByRole('button', { name: 'Close' }).click();
    await bookMenu(page, 'Export book…');
    const e = dialog(page, `Export ${doc.name}`);
    await e.getByRole('button', { name: 'Download export' }).click();
    await e.getByRole('alert').filter({ hasText: 'this action requires an administrator' }).waitFor();
  },

  async 'book import: cancelling shows Cancelling… until the job ends; a job the server forgot is polled no more nor offered again'({ page, base }) {
    await page.clock.install();
    await onSite(page, base);
    const doc = await api(page, 'GET', '/api/settings/export');
    await signedIn(page, base);
    await pauseClock(page);

    let ended = false;
    let forgotten = false;
    let polls = 0;
    await page.route('**/api/jobs/*', (route) => {
      polls++;
      if (forgotten) return route.fulfill({ status: 404, json: { error: 'job not found' } });
      return route.fulfill({ json: { id: 'x', status: ended ? 'cancelled' : 'running', processed: 1, total: 4, message: 'Envelopes' } });
    });
    const cancelled = page.waitForRequest((r) => r.method() === 'POST' && /\/api\/jobs\/[^/]+\/cancel$/.test(r.url()));
    await dropFiles(page, [asFile('home.json', doc)]);
    const d = dialog(page, 'Import a book');
    await d.getByRole('button', { name: 'Import as new book' }).click();
    await d.getByText('Envelopes (1/4)').waitFor();
    await d.getByRole('button', { name: 'Cancel import' }).click();
    await cancelled;
    await d.getByText('Cancelling… (1/4)').waitFor();
    assert.ok(await d.getByRole('button', { name: 'Cancel import' }).isDisabled());
    await page.clock.runFor(750);
    await settled(() => polls, (n) => n >= 2);
    await d.getByText('Cancelling… (1/4)').waitFor();
    ended = true;
    await page.clock.runFor(750);
    await d.getByText('Import cancelled.').waitFor();

    forgotten = true;
    polls = 0;
    const listed = page.waitForRequest((r) => r.method() === 'GET' && r.url().endsWith('/api/books'));
    await d.getByRole('button', { name: 'Retry import' }).click();
    await d.getByRole('alert').filter({ hasText: 'The server restarted before the end of this import was known.' }).waitFor();
    await listed;
    await page.clock.runFor(750 * 8);
    assert.equal(polls, 1);
    assert.equal(await d.getByRole('button', { name: /import/i }).count(), 0);
  },

  async 'book import: after a restart the job is told by its restored book, and the page makes no second copy'({ page, base, restart }) {
    await onSite(page, base);
    const doc = await api(page, 'GET', '/api/settings/export');
    const original = (await api(page, 'GET', '/api/books')).find((b) => b.isActive);
    await signedIn(page, base);
    // The page hears nothing of the job until the server has restored the
    // book, moved the session into it, and been started again.
    let away = true;
    await page.route('**/api/jobs/*', (route) => (away ? route.abort() : route.continue()));
    await dropFiles(page, [asFile('home.json', doc)]);
    const d = dialog(page, 'Import a book');
    await d.getByRole('button', { name: 'Import as new book' }).click();
    await d.getByText(/^No answer from the server/).waitFor();
    await settled(
      () => api(page, 'GET', '/api/books'),
      (books) => books.length === 2 && books.some((b) => b.isActive && b.id !== original.id),
    );
    await restart(rateLimits);
    const loaded = page.waitForEvent('load');
    away = false;
    await loaded;
    await page.getByRole('combobox', { name: 'Switch book' }).waitFor();
    const books = await api(page, 'GET', '/api/books');
    assert.equal(books.length, 2);
    assert.notEqual(books.find((b) => b.isActive).id, original.id);
    assert.equal(await dialog(page, 'Import a book').count(), 0);
  },

  async 'configuration files: a broken entry is skipped with a notice, a refused one is listed while the rest go in'({ page, base }) {
    await signedIn(page, base);
    const good = (name) => ({
      type: 'csv-import-profile',
      name,
      columnMapping: { date: 'Date', payee: 'Description', amount: 'Amount' },
      dateFormat: '01/02/2006',
      amountSignConvention: 'standard',
    });
    const d = dialog(page, 'Import configuration file');
    await dropFiles(page, [asFile('configs.json', { app: 'Zorvane', configs: [good('Card export'), { type: 'csv-import-profile', name: 'Half' }] })]);
    await d.getByText("1 entry in that file couldn't be read and will be skipped.").waitFor();
    assert.deepEqual(await d.getByRole('group', { name: 'CSV profiles' }).getByRole('checkbox').count(), 1);
    await d.getByRole('button', { name: 'Cancel' }).click();
    await d.waitFor({ state: 'detached' });

    const refused = { type: 'pdf-import-profile', name: 'No rows', patterns: {}, signConvention: 'standard', skipZeroAmountRows: false };
    await dropFiles(page, [asFile('configs.json', { app: 'Zorvane', configs: [refused, good('Card export')] })]);
    await d.getByRole('group', { name: 'PDF statement profiles' }).getByText('No rows').waitFor();
    await d.getByRole('button', { name: 'Import selected' }).click();
    await d.getByText('Imported 1 CSV profile(s) and 0 PDF profile(s).').waitFor();
    const failure = await d.getByRole('alert').textContent();
    assert.match(failure, /^1 failed: "No rows": \S/);
    assert.deepEqual((await api(page, 'GET', '/api/csv-import-profiles')).map((p) => p.name), ['Card export']);
  },

  async 'help: the manual lists its topics in order with the tour offer; the window has its own title and none'({ page, base }) {
    await signedIn(page, base);
    const title = await page.title();
    await page.getByRole('link', { name: 'Help', exact: true }).click();
    await landsOn(page, '/help');
    const anchors = ['getting-started', 'layout', 'accounts', 'envelopes', 'budgeting', 'importing', 'simplefin', 'reconciliation', 'reports', 'reminders', 'settings-help', 'security', 'books', 'phone', 'feedback', 'glossary', 'undoable'];
    assert.deepEqual(await page.locator('article h2').evaluateAll((hs) => hs.map((h) => h.id)), anchors);
    assert.deepEqual(
      await page.getByRole('navigation', { name: 'Help topics' }).getByRole('link').evaluateAll((as) => as.map((a) => a.getAttribute('href'))),
      anchors.map((a) => '#' + a),
    );
    await page.getByRole('button', { name: 'Take the guided tour' }).waitFor();
    assert.match(await page.locator('#layout + h3 + p').textContent(), /Log out/);
    assert.equal(await page.title(), title);

    await page.goto(base + '/help/window');
    await page.locator('article h2#undoable').waitFor();
    assert.equal(await page.title(), 'Zorvane Help');
    assert.equal(await page.getByRole('button', { name: 'Take the guided tour' }).count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Book actions' }).count(), 0);
  },

  async 'tour: on the page clock it starts 1.2 s after the layout, Escape ends it for good, Help restarts it, missing steps are passed over both ways'({ page, base }) {
    await page.clock.install();
    await onSite(page, base);
    await pauseClock(page);
    await page.goto(base + '/');
    await sidebar(page).getByText('All Accounts').waitFor();
    const card = page.getByRole('dialog', { name: 'Welcome to Zorvane' });
    await page.clock.runFor(1100);
    assert.equal(await card.count(), 0, 'not before 1.2 s');
    await page.clock.runFor(150);
    await card.waitFor();
    await page.keyboard.press('Escape');
    await card.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => localStorage.getItem('zorv.tourSeen')), 'true');
    await page.reload();
    await sidebar(page).getByText('All Accounts').waitFor();
    await page.clock.runFor(5000);
    assert.equal(await page.getByRole('dialog').count(), 0, 'a seen tour does not start again by itself');

    await page.getByRole('button', { name: 'Collapse sidebar' }).click();
    await page.getByRole('link', { name: 'Help', exact: true }).click();
    await page.getByRole('button', { name: 'Take the guided tour' }).click();
    await card.waitFor();
    await landsOn(page, '/');
    assert.match(await card.textContent(), /1 of 13/);
    const step = (title) => page.getByRole('dialog', { name: title });
    // A step whose element is missing is looked for 40 times, 50 ms apart,
    // on the page's clock: it runs on until the awaited step shows (three
    // missing steps take 6 s of it; this allows 30 s).
    const shows = async (title) => {
      for (let i = 0; i < 60 && !(await step(title).isVisible()); i++) await page.clock.runFor(500);
      await step(title).waitFor();
    };
    const next = async (title) => {
      await page.getByRole('dialog').getByRole('button', { name: /^(Start|Next)$/ }).click();
      await shows(title);
    };
    await next('The four main pages');
    await next('Two numbers to watch');
    assert.match(await step('Two numbers to watch').textContent(), /6 of 13/);
    await page.getByRole('dialog').getByRole('button', { name: 'Back' }).click();
    await shows('The four main pages');
    await next('Two numbers to watch');
    await next('Budget');
    await landsOn(page, '/budget');
    await next('Reports');
    await landsOn(page, '/reports');
  },

  async 'tour: every step keeps its buttons inside a 1366 by 640 and a 390 by 844 window'({ page, base }) {
    await page.clock.install();
    await onSite(page, base);
    for (const name of ['Everyday Checking', 'Bills Account', 'Holiday Savings', 'Emergency Fund', 'Credit Card', 'Store Card', 'Car Loan', 'Brokerage', 'Cash'])
      await api(page, 'POST', '/api/accounts', { name, type: name.includes('Card') ? 'credit_card' : 'checking' });
    await pauseClock(page);
    const dialog = page.getByRole('dialog');
    const progress = () => dialog.locator('.progress').textContent();
    // The card of the step after `was` once it is shown: steps whose element
    // is missing are looked for 40 times, 50 ms apart, on the page's clock.
    const nextShown = async (was) => {
      for (let i = 0; i < 60; i++) {
        if ((await dialog.count()) === 0) return null;
        const shown = await dialog.locator('.card:not(.hidden)').count();
        if (shown && (await progress()) !== was) return progress();
        await page.clock.runFor(500);
      }
      throw new Error(`the tour stays on ${was}`);
    };
    for (const [width, height, start] of [
      [1366, 640, 'auto'],
      [390, 844, 'help'],
    ]) {
      await page.setViewportSize({ width, height });
      if (start === 'auto') {
        await page.goto(base + '/');
        await sidebar(page).getByText('Cash').waitFor();
        await page.clock.runFor(1250);
      } else {
        await page.goto(base + '/help');
        await page.getByRole('button', { name: 'Take the guided tour' }).click();
      }
      const seen = [];
      for (let at = await nextShown(''); at !== null; ) {
        seen.push(at);
        const outside = await dialog.evaluate((d) =>
          [...d.querySelectorAll('.card button')]
            .map((b) => [b.textContent.trim(), b.getBoundingClientRect()])
            .filter(([, r]) => r.top < 0 || r.left < 0 || r.bottom > window.innerHeight || r.right > window.innerWidth)
            .map(([name, r]) => `${name} ${r.left},${r.top}-${r.right},${r.bottom}`),
        );
        assert.deepEqual(outside, [], `${at} at ${width} by ${height}`);
        await dialog.getByRole('button', { name: /^(Start|Next|Finish)$/ }).click();
        at = await nextShown(at);
      }
      // Every step shows, the sidebar's too: the narrow window opens its sidebar for them.
      assert.equal(seen.length, 13, `${width} by ${height}: ${seen.join(', ')}`);
    }
  },

  async "tour: a new member's phone (390 by 844) walks all 13 steps with Next, each card drawn whole with its text; the sidebar opens for its own steps and closes after"({
    page,
    context,
    base,
  }) {
    await onSite(page, base);
    for (const [name, type] of [
      ['Everyday Checking', 'checking'],
      ['Credit Card', 'credit_card'],
    ])
      await api(page, 'POST', '/api/accounts', { name, type });
    const member = await memberPage(page, context.browser(), base, { tourSeen: false });
    try {
      await member.setViewportSize({ width: 390, height: 844 });
      await member.goto(base + '/');
      const titles = [
        'Welcome to Zorvane',
        'The four main pages',
        'Accounts hold real money',
        'Envelopes decide what money is for',
        'Stuff envelopes from budget',
        'Two numbers to watch',
        'Getting transactions in',
        'Budget',
        'Reports',
        'Reconciliation',
        'Books and backups',
        'Help is one click away',
        "That's the tour",
      ];
      const inSidebar = new Set(['Accounts hold real money', 'Envelopes decide what money is for', 'Stuff envelopes from budget', 'Getting transactions in']);
      // What the phone shows of the tour's card: its text as drawn (hidden text
      // reads empty), whether it is drawn, its box, and whether it is on top.
      const drawnCard = () =>
        member.evaluate(() => {
          const card = document.querySelector('.tour .card');
          if (!card) return null;
          const r = card.getBoundingClientRect();
          const onTop = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return {
            progress: card.querySelector('.progress')?.innerText ?? '',
            title: card.querySelector('h3')?.innerText ?? '',
            body: card.querySelector('p')?.innerText ?? '',
            visibility: getComputedStyle(card).visibility,
            opacity: getComputedStyle(card).opacity,
            box: { left: r.left, top: r.top, right: r.right, bottom: r.bottom },
            onTop: !!onTop && card.contains(onTop),
            window: { width: window.innerWidth, height: window.innerHeight },
            sidebarOpen: !document.querySelector('[data-testid="sidebar"]').classList.contains('collapsed'),
            // Bringing a step's element into view moved the whole frame (the top bar was wider than the window).
            frameMoved: document.querySelector('.layout').scrollLeft !== 0,
          };
        });
      let was = '';
      for (const [i, title] of titles.entries()) {
        // The first card comes by itself 1.2 s after the layout; the others
        // after Next. Waits for a drawn card other than the last one (or none).
        await member.waitForFunction((was) => {
          const card = document.querySelector('.tour .card');
          if (!card) return was !== '';
          return getComputedStyle(card).visibility === 'visible' && card.querySelector('.progress')?.textContent !== was;
        }, was);
        const shown = await drawnCard();
        const where = `step ${i + 1} (${title})`;
        assert.ok(shown, `${where}: the tour ended`);
        assert.deepEqual(
          {
            progress: shown.progress,
            title: shown.title,
            visibility: shown.visibility,
            opacity: shown.opacity,
            onTop: shown.onTop,
            sidebarOpen: shown.sidebarOpen,
            frameMoved: shown.frameMoved,
          },
          { progress: `${i + 1} of 13`, title, visibility: 'visible', opacity: '1', onTop: true, sidebarOpen: inSidebar.has(title), frameMoved: false },
          where,
        );
        assert.ok(shown.body.length > 40, `${where}: body ${JSON.stringify(shown.body)}`);
        const { box, window: w } = shown;
        assert.ok(box.left >= 0 && box.top >= 0 && box.right <= w.width && box.bottom <= w.height, `${where}: card at ${JSON.stringify(box)} in ${w.width} by ${w.height}`);
        was = shown.progress;
        await member.getByRole('dialog', { name: title }).getByRole('button', { name: i === 0 ? 'Start' : i === 12 ? 'Finish' : 'Next' }).click();
      }
      await member.getByRole('dialog').waitFor({ state: 'detached' });
      await member.getByRole('button', { name: 'Expand sidebar' }).waitFor();
      assert.equal(await member.evaluate(() => localStorage.getItem('zorv.tourSeen')), 'true');

      // Ended on a step about the sidebar, the tour closes the sidebar it opened.
      await member.getByRole('link', { name: 'Help', exact: true }).click();
      await member.getByRole('button', { name: 'Take the guided tour' }).click();
      await member.getByRole('dialog', { name: titles[0] }).getByRole('button', { name: 'Start' }).click();
      await member.getByRole('dialog', { name: titles[1] }).getByRole('button', { name: 'Next' }).click();
      await member.getByRole('dialog', { name: titles[2] }).locator('.card:not(.hidden)').waitFor();
      await member.getByRole('button', { name: 'Collapse sidebar' }).waitFor({ state: 'attached' });
      await member.keyboard.press('Escape');
      await member.getByRole('dialog').waitFor({ state: 'detached' });
      await member.getByRole('button', { name: 'Expand sidebar' }).waitFor();
    } finally {
      await member.context().close();
    }
  },
};

export const bookJourneys = {
  ...Object.fromEntries(
    Object.entries(signedInRuns).map(([name, run]) => [name, { env: rateLimits, run, signedIn: true, tourUnseen: name.startsWith('tour:') }]),
  ),

  'book export and import on a plain-HTTP page: no encryption offered, a protected file cannot be opened': {
    signedIn: true,
    env: { ...rateLimits, SESSION_COOKIE_SECURE: 'false' },
    async run({ page, base }) {
      const away = base.replace('127.0.0.1', homeNetworkHost);
      await signInAt(page, away);
      // Node cannot resolve the page's host name: the page asks.
      const doc = await page.evaluate(() => fetch('/api/settings/export').then((r) => r.json()));
      await bookMenu(page, 'Export book…');
      const d = dialog(page, `Export ${doc.name}`);
      await d.getByText("This browser can't encrypt exports, so the file will be plain readable JSON.").waitFor();
      assert.equal(await d.getByRole('checkbox').count(), 0);
      await d.getByRole('button', { name: 'Cancel' }).click();

      await dropFiles(page, [asFile('home.encrypted.json', encryptFile(doc, 'correct horse 7', 1000))]);
      const imp = dialog(page, 'Import a book');
      await imp.getByLabel('Password').fill('correct horse 7');
      await imp.getByRole('button', { name: 'Decrypt' }).click();
      await imp.getByRole('alert').filter({ hasText: 'Failed to decrypt this file' }).waitFor();
    },
  },

  'help in desktop mode: the top-bar sentence has no Log out': {
    env: { APP_MODE: 'desktop' },
    async run({ page, base }) {
      await page.goto(base + '/help');
      const sentence = page.locator('#layout + h3 + p');
      await sentence.waitFor();
      const text = (await sentence.textContent()).replace(/\s+/g, ' ').replace(/ ([,.])/g, '$1').trim();
      assert.doesNotMatch(text, /Log out/);
      assert.match(text, /Help, and Settings\.$/);
    },
  },
};
