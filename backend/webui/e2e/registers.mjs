// Journeys of the transaction registers: the account register with splits,
// sorting, filtering and editing; selection, merging, dragging onto sidebar
// envelopes and deleting; the all-accounts and envelope registers; the
// transfer scan; and the payee rule offer.
import assert from 'node:assert/strict';
import { eventWait, landsOn, logOut, onSite, phoneIn, settled, signIn, signedInJourneys, slow } from './journeys.mjs';
import { api, importRows } from './seed.mjs';

const sidebar = (page) => page.getByTestId('sidebar');
const envelopeRow = (page, name) => sidebar(page).locator('a.row').filter({ hasText: name });
const table = (page) => page.locator('table.reg-table');
const txRow = (page, text) => table(page).locator('tbody tr[id^="txn-"]').filter({ hasText: text });
const rowCells = async (row) => (await row.locator('td').allTextContents()).map((t) => t.replace(/\s+/g, ' ').trim());

const account = (page, name, type = 'checking') => api(page, 'POST', '/api/accounts', { name, type });
const envelope = (page, name) => api(page, 'POST', '/api/envelopes', { name });
function txn(page, accountId, date, payee, amountCents, allocations) {
  const body = { date, payee, amountCents, status: 'pending' };
  if (allocations) body.envelopeAllocations = allocations;
  return api(page, 'POST', `/api/accounts/${accountId}/transactions`, body);
}

// Scrolls an account register's box to its end, again as each page of older
// rows comes, until its oldest row is read (the words that older ones load
// as you scroll are gone).
async function scrollToOldest(page) {
  const box = page.locator('.reg-box');
  for (let pages = 0; pages < 100 && (await page.locator('.reg-more').count()) > 0; pages++) {
    const height = await box.evaluate((el) => ((el.scrollTop = el.scrollHeight), el.scrollHeight));
    await page.waitForFunction((h) => !document.querySelector('.reg-more') || document.querySelector('.reg-box').scrollHeight > h, height, { timeout: eventWait });
  }
  await box.evaluate((el) => (el.scrollTop = el.scrollHeight));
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

// Answers once the page's time is well past the hold of a press since its
// last touch: a menu the touches were to open would be open by then.
const touchesSettled = (page) => page.waitForFunction(() => performance.now() - (window.lastTouchAt ?? 0) > 900, null, { polling: 100 });

// Picks an envelope of a searchable choice control by touch.
async function tapEnvelope(page, combobox, name) {
  await combobox.tap();
  await combobox.fill(name);
  await page.getByRole('listbox').getByRole('option', { name, exact: true }).tap();
}

/**
 * What keeps a phone from reading or pressing the refusal under an edited row:
 * its words cut or outside the window, and Save, Cancel and the mark's Keep
 * smaller than a finger (40 pixels high at least).
 */
async function refusalFaults(page) {
  return page.evaluate(() => {
    const faults = [];
    const alert = document.querySelector('td.reg-error-cell [role=alert]');
    if (!alert) return ['no refusal'];
    const cell = alert.closest('td');
    if (cell.scrollWidth > cell.clientWidth + 1) faults.push(`the refusal is cut: ${cell.scrollWidth} > ${cell.clientWidth}`);
    const a = alert.getBoundingClientRect();
    const c = cell.getBoundingClientRect();
    if (a.left < c.left - 1 || a.right > c.right + 1 || a.bottom > c.bottom + 1) faults.push('the refusal spills out of its cell');
    if (a.left < 0 || a.right > window.innerWidth + 1) faults.push(`the refusal leaves the window: ${a.left}..${a.right}`);
    const buttons = [...document.querySelectorAll('tr.reg-edit button')].filter((b) => /^(Save|Cancel|Keep )/.test(b.textContent.trim()));
    if (!buttons.some((b) => b.textContent.startsWith('Keep '))) faults.push('no Keep button');
    for (const b of buttons) {
      const r = b.getBoundingClientRect();
      if (r.height < 40 || r.width < 40) faults.push(`"${b.textContent.trim()}" is ${Math.round(r.width)} × ${Math.round(r.height)}`);
    }
    return faults;
  });
}

const journeys = {
  async 'account register: splits, running balances, sorting, filter and amount checks; on a phone, split amounts typed row by row are kept'({ page, base }) {
    await onSite(page, base);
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
    // A save the server does not answer (as while it restarts) is sent again by the page, and saved once.
    let refuse = true;
    await page.route(`**/api/accounts/${checking.id}/transactions`, (route) =>
      refuse && route.request().method() === 'POST' ? ((refuse = false), route.abort('connectionrefused')) : route.continue(),
    );
    await add.getByRole('button', { name: 'Save' }).click();
    await add.waitFor({ state: 'detached' });
    await page.getByRole('status').filter({ hasText: 'Saved "Opening gift", $1,000.00.' }).waitFor();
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

    // On a phone: "+" twice on -187.40, then rows 1, 2 and 3 typed in that
    // order read back as typed, and Save keeps what the rows show.
    const household = await envelope(page, 'Household');
    const kids = await envelope(page, 'Kids & Pets');
    const shop = await txn(page, checking.id, '2026-03-09', 'Freshway', -18740);
    await page.setViewportSize({ width: 390, height: 844 });
    await openRegister(page, base, checking.id);
    await txRow(page, 'Freshway').getByRole('button', { name: 'Edit' }).click();
    const phoneEdit = table(page).locator('tr.reg-edit');
    await phoneEdit.getByRole('button', { name: 'Add envelope split' }).nth(0).click();
    await phoneEdit.getByRole('button', { name: 'Add envelope split' }).nth(1).click();
    const splitAmounts = phoneEdit.getByLabel('Split amount');
    const typed = ['-120.00', '-42.40', '-25.00'];
    for (const [i, text] of typed.entries()) {
      await splitAmounts.nth(i).fill('');
      await splitAmounts.nth(i).pressSequentially(text);
    }
    assert.deepEqual(await splitAmounts.evaluateAll((els) => els.map((e) => e.value)), typed);
    await phoneEdit.getByText('Fully allocated').waitFor();
    for (const [i, name] of ['Groceries', 'Household', 'Kids & Pets'].entries())
      await chooseEnvelope(page, phoneEdit.getByRole('combobox', { name: 'Envelope' }).nth(i), name);
    await phoneEdit.getByRole('button', { name: 'Save' }).click();
    await phoneEdit.waitFor({ state: 'detached' });
    const kept = (await api(page, 'GET', `/api/transactions/${shop.id}`)).envelopeAllocations.map((a) => [a.envelopeId, a.amountCents]);
    assert.deepEqual(kept.sort((a, b) => a[1] - b[1]), [
      [groceries.id, -12000],
      [household.id, -4240],
      [kids.id, -2500],
    ]);
  },

  async 'on phones of 390 and 360 with touch: rows added and amounts typed in any order keep every typed amount, say what remains and save them'({ page, context, base }) {
    await onSite(page, base);
    const checking = await account(page, 'Checking');
    const names = ['Groceries', 'Household', 'Kids & Pets'];
    const ids = [];
    for (const name of names) ids.push((await envelope(page, name)).id);
    const typed = ['-120.00', '-42.40', '-25.00'];
    // Each walk on a -187.40 purchase: "+" on a row or a row's amount typed (rows counted from 0).
    const walks = [
      ['+', 0, 1, '+', 1, 2, 0],
      ['+', 0, 0, 1, '+', 1, 2],
      ['+', 0, 0, '+', 0, 1, 2],
    ];
    const phones = [
      { width: 390, height: 844 },
      { width: 360, height: 800 },
    ];
    const purchases = [];
    for (const size of phones)
      for (const steps of walks) purchases.push({ size, steps, id: (await txn(page, checking.id, '2026-03-09', `Shop ${purchases.length + 1}`, -18740)).id });
    for (const size of phones) {
      const { phone, page: p } = await phoneIn(context, size);
      try {
        await openRegister(p, base, checking.id);
        for (const [n, w] of purchases.entries()) {
          if (w.size !== size) continue;
          const at = `${size.width}: ${w.steps.join(' ')}`;
          await txRow(p, `Shop ${n + 1}`).getByRole('button', { name: 'Edit' }).tap();
          const edit = table(p).locator('tr.reg-edit');
          const amounts = edit.getByLabel('Split amount');
          // Rows typed so far, in the order they stand now.
          const mine = [null];
          for (let i = 0; i < w.steps.length; i++) {
            if (w.steps[i] === '+') {
              const row = w.steps[++i];
              await edit.getByRole('button', { name: 'Add envelope split' }).nth(row).tap();
              mine.splice(row + 1, 0, null);
              continue;
            }
            const row = w.steps[i];
            const field = amounts.nth(row);
            await field.tap();
            await field.fill('');
            await field.pressSequentially(typed[row]);
            mine[row] = typed[row];
            // What was typed stays; a row not typed in is blank or holds what remains.
            const shown = await amounts.evaluateAll((els) => els.map((e) => e.value));
            for (const [r, text] of mine.entries()) if (text !== null) assert.equal(shown[r], text, at);
          }
          assert.deepEqual(await amounts.evaluateAll((els) => els.map((e) => e.value)), typed, at);
          await edit.getByText('Fully allocated').waitFor();
          const envelopes = edit.getByRole('combobox', { name: 'Envelope' });
          for (const [i, name] of names.entries()) await tapEnvelope(p, envelopes.nth(i), name);
          await edit.getByRole('button', { name: 'Save' }).tap();
          await edit.waitFor({ state: 'detached' });
          const kept = (await api(page, 'GET', `/api/transactions/${w.id}`)).envelopeAllocations.map((a) => [a.envelopeId, a.amountCents]);
          assert.deepEqual(kept.sort((a, b) => a[1] - b[1]), [
            [ids[0], -12000],
            [ids[1], -4240],
            [ids[2], -2500],
          ], at);
        }
        // With the rows typed and off, nothing is rewritten and the editor says what remains.
        await txRow(p, 'Shop 1').getByRole('button', { name: 'Edit' }).tap();
        const edit = table(p).locator('tr.reg-edit');
        const amounts = edit.getByLabel('Split amount');
        await amounts.nth(1).tap();
        await amounts.nth(1).fill('-40.00');
        await edit.getByText('Remaining: -$2.40').waitFor();
        assert.deepEqual(await amounts.evaluateAll((els) => els.map((e) => e.value)), ['-120.00', '-40.00', '-25.00']);
        await edit.getByRole('button', { name: 'Cancel' }).tap();
      } finally {
        await phone.close();
      }
    }
  },

  async 'on phones of 390 and 360 in en-US and de-DE: amounts typed with a comma or a point are stored as typed, pastes are read, and what cannot be read is marked and never saved'({ page, context, base }) {
    await onSite(page, base);
    const checking = await account(page, 'Checking');
    const names = ['Groceries', 'Household', 'Kids & Pets'];
    const ids = [];
    for (const name of names) ids.push((await envelope(page, name)).id);
    const passes = [
      { size: { width: 390, height: 844 }, locale: 'en-US', adds: [['-12,50', -1250], ['1,234.56', 123456], ['-$42.40', -4240]] },
      { size: { width: 360, height: 800 }, locale: 'en-US', adds: [['\u221258.89', -5889], ['(7.05)', -705]] },
      { size: { width: 390, height: 844 }, locale: 'de-DE', adds: [['-12,50', -1250], ['-1.234,56', -123456], ['42.40-', -4240]] },
      { size: { width: 360, height: 800 }, locale: 'de-DE', adds: [['-21,40 $', -2140], ['1.000', 100000]] },
    ];
    let n = 0;
    for (const pass of passes) {
      const at = `${pass.size.width} ${pass.locale}`;
      const shop = await txn(page, checking.id, '2026-03-09', `Split ${at}`, -18740);
      const { phone, page: p } = await phoneIn(context, pass.size, { locale: pass.locale });
      try {
        await openRegister(p, base, checking.id);
        const money = (cents) => p.evaluate((c) => new Intl.NumberFormat(undefined, { style: 'currency', currency: 'USD' }).format(c / 100), cents);
        for (const [typed, cents] of pass.adds) {
          const payee = `Typed ${++n}`;
          await p.getByRole('button', { name: 'Add transaction' }).tap();
          const add = p.getByTestId('add-row');
          await add.getByPlaceholder('Payee').fill(payee);
          const amount = add.getByLabel('Amount', { exact: true });
          await amount.tap();
          await amount.pressSequentially(typed);
          // The field says what it read before anything is saved.
          if (!/^-?\d+(\.\d{1,2})?$/.test(typed)) await add.getByText(`Reads as ${await money(cents)}`).waitFor();
          await tapEnvelope(p, add.getByRole('combobox', { name: 'Envelope' }), cents > 0 ? 'Income' : 'Groceries');
          await add.getByRole('button', { name: 'Save' }).tap();
          await add.waitFor({ state: 'detached' });
          await txRow(p, payee).waitFor();
          const stored = (await api(page, 'GET', `/api/accounts/${checking.id}/transactions`)).find((t) => t.payee === payee);
          assert.equal(stored.amountCents, cents, `${at}: ${typed}`);
        }

        // What cannot be read is marked on the field; Save refuses it and stores nothing.
        await p.getByRole('button', { name: 'Add transaction' }).tap();
        const add = p.getByTestId('add-row');
        await add.getByPlaceholder('Payee').fill('Never stored');
        await add.getByLabel('Amount', { exact: true }).fill(pass.locale === 'de-DE' ? '12,345' : '1.234');
        await add.getByText('Not an amount').waitFor();
        assert.match(await add.getByLabel('Amount', { exact: true }).getAttribute('class'), /amount-unread/);
        await tapEnvelope(p, add.getByRole('combobox', { name: 'Envelope' }), 'Groceries');
        await add.getByRole('button', { name: 'Save' }).tap();
        await p.getByRole('alert').filter({ hasText: 'Amount must be a valid number' }).waitFor();
        await add.getByRole('button', { name: 'Cancel' }).tap();
        const list = await api(page, 'GET', `/api/accounts/${checking.id}/transactions`);
        assert.equal(list.filter((t) => t.payee === 'Never stored').length, 0, at);

        // Splits of -187.40 typed with a comma: stored as typed, what remains filled in.
        await txRow(p, `Split ${at}`).getByRole('button', { name: 'Edit' }).tap();
        const edit = table(p).locator('tr.reg-edit');
        await edit.getByRole('button', { name: 'Add envelope split' }).nth(0).tap();
        await edit.getByRole('button', { name: 'Add envelope split' }).nth(1).tap();
        const amounts = edit.getByLabel('Split amount');
        for (const [i, text] of ['-120,00', '-42,40'].entries()) {
          await amounts.nth(i).tap();
          await amounts.nth(i).fill('');
          await amounts.nth(i).pressSequentially(text);
        }
        await edit.getByText('Fully allocated').waitFor();
        // A row that cannot be read is never counted as allocated.
        await amounts.nth(1).fill('42,40,1');
        await edit.getByText("A split's amount cannot be read: correct the marked one").waitFor();
        assert.equal(await edit.getByText('Fully allocated').count(), 0, at);
        await amounts.nth(1).fill('-42,40');
        await edit.getByText('Fully allocated').waitFor();
        for (const [i, name] of names.entries()) await tapEnvelope(p, edit.getByRole('combobox', { name: 'Envelope' }).nth(i), name);
        await edit.getByRole('button', { name: 'Save' }).tap();
        await edit.waitFor({ state: 'detached' });
        const kept = (await api(page, 'GET', `/api/transactions/${shop.id}`)).envelopeAllocations.map((a) => [a.envelopeId, a.amountCents]);
        assert.deepEqual(kept.sort((a, b) => a[1] - b[1]), [
          [ids[0], -12000],
          [ids[1], -4240],
          [ids[2], -2500],
        ], at);

        // The filter reads an amount as the fields do: the split purchases so far, and nothing else.
        await p.getByPlaceholder('Filter transactions…').fill(pass.locale === 'de-DE' ? '-187,40' : '-187.40');
        await txRow(p, `Split ${at}`).waitFor();
        const found = await table(p).locator('tbody tr[id^="txn-"] td.reg-payee').allTextContents();
        assert.deepEqual(found.map((t) => t.trim().replace(/ .*/, '')), Array(passes.indexOf(pass) + 1).fill('Split'), at);
      } finally {
        await phone.close();
      }
    }
  },

  async 'on phones of 390 and 360: "today" in the add form is the local day when it opens, and moves at midnight on a page left open'({ page, context, base }) {
    await onSite(page, base);
    const checking = await account(page, 'Checking');
    await txn(page, checking.id, '2026-03-01', 'Paycheck', 200000);
    const places = [
      // 23:58 local on the first day.
      { size: { width: 390, height: 844 }, timezoneId: 'Pacific/Auckland', at: '2026-03-09T10:58:00Z', days: ['2026-03-09', '2026-03-10'] },
      { size: { width: 360, height: 800 }, timezoneId: 'America/Los_Angeles', at: '2026-03-09T06:58:00Z', days: ['2026-03-08', '2026-03-09'] },
    ];
    for (const place of places) {
      const { phone, page: p } = await phoneIn(context, place.size, { timezoneId: place.timezoneId });
      try {
        await p.clock.install({ time: new Date(place.at) });
        await openRegister(p, base, checking.id);
        const date = p.getByTestId('add-row').getByLabel('Date');
        // Opened before midnight, left open past it: the date moves on.
        await p.getByRole('button', { name: 'Add transaction' }).tap();
        assert.equal(await date.inputValue(), place.days[0], place.timezoneId);
        await p.clock.runFor(3 * 60_000);
        await p.waitForFunction(([day]) => document.querySelector('[data-testid=add-row] input[type=date]')?.value === day, [place.days[1]]);
        await p.getByTestId('add-row').getByRole('button', { name: 'Cancel' }).tap();

        // The register opened before midnight, the form after it: the new day.
        await p.clock.setSystemTime(new Date(place.at));
        await openRegister(p, base, checking.id);
        await p.clock.runFor(3 * 60_000);
        await p.getByRole('button', { name: 'Add transaction' }).tap();
        assert.equal(await date.inputValue(), place.days[1], place.timezoneId);

        // A date the person chose stays theirs.
        await p.clock.setSystemTime(new Date(place.at));
        await openRegister(p, base, checking.id);
        await p.getByRole('button', { name: 'Add transaction' }).tap();
        await date.fill('2026-01-02');
        await p.clock.runFor(3 * 60_000);
        assert.equal(await date.inputValue(), '2026-01-02', place.timezoneId);
      } finally {
        await phone.close();
      }
    }
  },

  async 'on phones of 390 and 360 with touch: what was typed in an open form when the session timed out is back after signing in again, saved only by Save; signing out forgets it'({ page, context, base }) {
    await onSite(page, base);
    const checking = await account(page, 'Checking');
    const groceries = await envelope(page, 'Groceries');
    const market = await txn(page, checking.id, '2026-03-05', 'Market', -4250, [{ envelopeId: groceries.id, amountCents: -4250 }]);
    const kept = 'Your session timed out while this was open: what you had typed is kept here. Nothing is saved until you press Save.';
    const keptKeys = (p) => p.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('zorv.drafts:')));
    // The session ends behind the page's back; the next Save meets it and leads to the sign-in page.
    const saveAfterTheSessionEnds = async (phone, p, row) => {
      await phone.clearCookies();
      await row.getByRole('button', { name: 'Save' }).tap();
      await p.waitForURL((u) => u.pathname === '/login' && u.searchParams.get('reason') === 'expired');
      await p.getByText('You were signed out because your session timed out.').waitFor();
      await signIn(p);
      await landsOn(p, `/accounts/${checking.id}`);
    };

    // An edit with a memo typed.
    let { phone, page: p } = await phoneIn(context, { width: 390, height: 844 });
    try {
      await openRegister(p, base, checking.id);
      await txRow(p, 'Market').getByRole('button', { name: 'Edit' }).tap();
      const edit = table(p).locator('tr.reg-edit');
      await edit.getByLabel('Memo').tap();
      await edit.getByLabel('Memo').fill('birthday cake');
      await saveAfterTheSessionEnds(phone, p, edit);
      await table(p).getByRole('status').filter({ hasText: kept }).waitFor();
      assert.equal(await edit.getByLabel('Memo').inputValue(), 'birthday cake');
      assert.equal((await api(page, 'GET', `/api/transactions/${market.id}`)).memo ?? '', '', 'nothing is saved without Save');
      await edit.getByRole('button', { name: 'Save' }).tap();
      await edit.waitFor({ state: 'detached' });
      assert.equal((await api(page, 'GET', `/api/transactions/${market.id}`)).memo, 'birthday cake');
      assert.deepEqual(await keptKeys(p), [], 'the save forgot what was kept');
    } finally {
      await phone.close();
    }

    // A new row half typed, then signing out: nothing of it stays.
    ({ phone, page: p } = await phoneIn(context, { width: 360, height: 800 }));
    try {
      await openRegister(p, base, checking.id);
      await p.getByRole('button', { name: 'Add transaction' }).tap();
      const add = p.getByTestId('add-row');
      await add.getByPlaceholder('Payee').fill('Bakery');
      await add.getByPlaceholder('e.g. -42.50').fill('-8.00');
      await tapEnvelope(p, add.getByRole('combobox', { name: 'Envelope' }), 'Groceries');
      await saveAfterTheSessionEnds(phone, p, add);
      await table(p).getByRole('status').filter({ hasText: kept }).waitFor();
      assert.equal(await add.getByPlaceholder('Payee').inputValue(), 'Bakery');
      assert.equal(await add.getByPlaceholder('e.g. -42.50').inputValue(), '-8.00');
      assert.equal((await api(page, 'GET', `/api/accounts/${checking.id}/transactions`)).length, 1, 'nothing is added without Save');
      await logOut(p);
      assert.deepEqual(await keptKeys(p), []);
      await signIn(p);
      await landsOn(p, '/');
      await openRegister(p, base, checking.id);
      await txRow(p, 'Market').waitFor();
      assert.equal(await p.getByTestId('add-row').count(), 0);
    } finally {
      await phone.close();
    }

    // An envelope rename half typed comes back in its dialog; only Save renames.
    const laptop = await context.browser().newContext({ locale: 'en-US', timezoneId: 'UTC', storageState: await context.storageState(), viewport: { width: 1366, height: 768 } });
    try {
      const l = await laptop.newPage();
      await openRegister(l, base, checking.id);
      await sidebar(l).locator('a.row').filter({ hasText: 'Groceries' }).click({ button: 'right' });
      await l.getByRole('menuitem', { name: 'Edit' }).click();
      const dialog = l.getByRole('dialog', { name: 'Edit envelope' });
      await dialog.getByPlaceholder('Envelope name').fill('Groceries and hous');
      await laptop.clearCookies();
      await dialog.getByRole('button', { name: 'Save changes' }).click();
      await l.waitForURL((u) => u.pathname === '/login' && u.searchParams.get('reason') === 'expired');
      await signIn(l);
      await landsOn(l, `/accounts/${checking.id}`);
      await dialog.getByRole('status').filter({ hasText: kept }).waitFor();
      assert.equal(await dialog.getByPlaceholder('Envelope name').inputValue(), 'Groceries and hous');
      assert.equal((await api(page, 'GET', `/api/envelopes/${groceries.id}`)).name, 'Groceries', 'nothing is renamed without Save');
      await dialog.getByPlaceholder('Envelope name').fill('Groceries and household');
      await dialog.getByRole('button', { name: 'Save changes' }).click();
      await dialog.waitFor({ state: 'hidden' });
      assert.equal((await api(page, 'GET', `/api/envelopes/${groceries.id}`)).name, 'Groceries and household');
      assert.deepEqual(await keptKeys(l), [], 'the save forgot what was kept');
    } finally {
      await laptop.close();
    }
  },

  async 'on phones of 360 and 390 with touch: a half-typed row, an edit and an envelope change come back after the tab is reloaded or dropped and opened again, per account, until saved or cancelled'({ page, context, base }) {
    await onSite(page, base);
    const checking = await account(page, 'Checking');
    const savings = await account(page, 'Savings');
    const groceries = await envelope(page, 'Groceries');
    await envelope(page, 'Dining');
    const market = await txn(page, checking.id, '2026-03-05', 'Market', -4250, [{ envelopeId: groceries.id, amountCents: -4250 }]);
    const diner = await api(page, 'POST', `/api/accounts/${checking.id}/transactions`, { date: '2026-03-06', payee: 'DINER ON MAIN', amountCents: -1800, status: 'cleared' });
    const { reconciliation } = await api(page, 'POST', `/api/accounts/${checking.id}/reconciliations`, { statementDate: '2026-03-31', startingBalanceCents: 0, statementEndingBalanceCents: -1800 });
    await api(page, 'POST', `/api/reconciliations/${reconciliation.id}/finish`, { transactionIds: [diner.id] });
    const reloaded = 'What you had typed here before the page was reloaded is kept. Nothing is saved until you press Save.';
    const rows = async (id) => (await api(page, 'GET', `/api/accounts/${id}/transactions`)).length;

    for (const size of [
      { width: 360, height: 800 },
      { width: 390, height: 844 },
    ]) {
      let { phone, page: p } = await phoneIn(context, size);
      const before = await rows(checking.id);
      const bakery = `CORNER BAKERY ${size.width}`;
      try {
        // A new row half typed, its envelope chosen: a reload gives it back, in this account's register only.
        await openRegister(p, base, checking.id);
        await p.getByRole('button', { name: 'Add transaction' }).tap();
        let add = p.getByTestId('add-row');
        await add.getByPlaceholder('Payee').fill(bakery);
        await add.getByPlaceholder('e.g. -42.50').fill('-8.40');
        await tapEnvelope(p, add.getByRole('combobox', { name: 'Envelope' }), 'Groceries');
        await p.reload();
        await table(p).getByRole('status').filter({ hasText: reloaded }).waitFor();
        add = p.getByTestId('add-row');
        assert.equal(await add.getByPlaceholder('Payee').inputValue(), bakery);
        assert.equal(await add.getByPlaceholder('e.g. -42.50').inputValue(), '-8.40');
        assert.equal(await add.getByRole('combobox', { name: 'Envelope' }).inputValue(), 'Groceries');
        await p.goto(`${base}/accounts/${savings.id}`);
        await p.getByRole('heading', { name: 'Savings' }).waitFor();
        await p.getByRole('button', { name: 'Add transaction' }).waitFor();
        assert.equal(await p.getByTestId('add-row').count(), 0, "another account's register has none of it");
        // The browser drops the tab and opens it again: still there; Save adds it once and forgets it.
        await p.close();
        p = await phone.newPage();
        await openRegister(p, base, checking.id);
        add = p.getByTestId('add-row');
        await add.getByRole('status').or(table(p).getByRole('status').filter({ hasText: reloaded })).first().waitFor();
        assert.equal(await rows(checking.id), before, 'nothing is added without Save');
        await add.getByRole('button', { name: 'Save' }).tap();
        await add.waitFor({ state: 'detached' });
        await txRow(p, bakery).waitFor();
        assert.equal(await rows(checking.id), before + 1);
        await p.reload();
        await txRow(p, bakery).waitFor();
        assert.equal(await p.getByTestId('add-row').count(), 0, 'a saved row is not offered again');

        // An edit with a memo typed, then cancelled after the reload: gone for good.
        await openRegister(p, base, checking.id);
        await txRow(p, 'Market').getByRole('button', { name: 'Edit' }).tap();
        let edit = table(p).locator('tr.reg-edit');
        await edit.getByLabel('Memo').fill('birthday cake');
        await p.reload();
        edit = table(p).locator('tr.reg-edit');
        await table(p).getByRole('status').filter({ hasText: reloaded }).waitFor();
        assert.equal(await edit.getByLabel('Memo').inputValue(), 'birthday cake');
        await edit.getByRole('button', { name: 'Cancel' }).tap();
        await edit.waitFor({ state: 'detached' });
        await p.reload();
        await txRow(p, 'Market').waitFor();
        assert.equal(await table(p).locator('tr.reg-edit').count(), 0, 'a cancelled edit is not offered again');
        assert.equal((await api(page, 'GET', `/api/transactions/${market.id}`)).memo ?? '', '');

        // The envelope of a reconciled row, changed and not saved: back after a reload; Save keeps it.
        await txRow(p, 'DINER ON MAIN').getByRole('button', { name: 'Edit' }).tap();
        await tapEnvelope(p, txRow(p, 'DINER ON MAIN').getByRole('combobox', { name: 'Envelope' }), size.width === 360 ? 'Dining' : 'Groceries');
        await p.reload();
        await table(p).getByRole('status').filter({ hasText: reloaded }).waitFor();
        const choice = txRow(p, 'DINER ON MAIN').getByRole('combobox', { name: 'Envelope' });
        assert.equal(await choice.inputValue(), size.width === 360 ? 'Dining' : 'Groceries');
        await txRow(p, 'DINER ON MAIN').getByRole('button', { name: 'Save' }).tap();
        await choice.waitFor({ state: 'detached' });
        const stored = await api(page, 'GET', `/api/transactions/${diner.id}`);
        assert.deepEqual(stored.envelopeAllocations.map((a) => a.envelopeId), [size.width === 360 ? (await api(page, 'GET', '/api/envelopes')).find((e) => e.name === 'Dining').id : groceries.id]);
        assert.deepEqual(await p.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('zorv.drafts:'))), [], 'nothing is kept once all is saved or cancelled');
      } finally {
        await phone.close();
      }
    }
  },

  async 'on a phone with touch: split envelopes chosen before the amounts, typed 3-2-1, 1-3-2 or with a typo corrected, save as chosen; a row holding another envelope is marked and not saved'({ page, context, base }) {
    await onSite(page, base);
    const checking = await account(page, 'Checking');
    const names = ['Groceries', 'Household', 'Kids & Pets'];
    const ids = [];
    for (const name of names) ids.push((await envelope(page, name)).id);
    const typed = ['-120.00', '-42.40', '-25.00'];
    // Each walk: rows typed in this order (rows counted from 0); `typo` types -200.00 into the second first.
    const walks = [
      { payee: 'Freshway', order: [2, 1, 0] },
      { payee: 'Corner Shop', order: [0, 2, 1] },
      { payee: 'Hometown Market', order: [1, 0, 2], typo: true },
    ];
    for (const w of walks) w.id = (await txn(page, checking.id, '2026-03-09', w.payee, -18740)).id;
    const { phone, page: p } = await phoneIn(context);
    try {
      await openRegister(p, base, checking.id);
      for (const w of walks) {
        await txRow(p, w.payee).getByRole('button', { name: 'Edit' }).tap();
        const edit = table(p).locator('tr.reg-edit');
        await edit.getByRole('button', { name: 'Add envelope split' }).nth(0).tap();
        await edit.getByRole('button', { name: 'Add envelope split' }).nth(1).tap();
        const envelopes = edit.getByRole('combobox', { name: 'Envelope' });
        for (const [i, name] of names.entries()) await tapEnvelope(p, envelopes.nth(i), name);
        const amounts = edit.getByLabel('Split amount');
        for (const [n, row] of w.order.entries()) {
          const field = amounts.nth(row);
          await field.tap();
          await field.fill('');
          if (w.typo && n === 0) {
            // -200.00 leaves +12.60 to the first row, which holds what remains, for a while: Income is put in
            // place of Groceries, marked, and Save stores nothing.
            await field.pressSequentially('-200.00');
            await edit.getByText('Groceries cannot hold a positive amount, so Income is in its place.').waitFor();
            await edit.getByRole('button', { name: 'Save' }).tap();
            await p.getByRole('alert').filter({ hasText: 'An envelope you chose cannot hold its amount' }).waitFor();
            // Its words whole, and Save, Cancel and Keep finger-sized, on the larger phone and the smaller one.
            assert.deepEqual(await refusalFaults(p), [], '390 × 844');
            await p.setViewportSize({ width: 360, height: 740 });
            assert.deepEqual(await settled(() => refusalFaults(p), (f) => f.length === 0), [], '360 × 740');
            await p.setViewportSize({ width: 390, height: 844 });
            const stored = await api(page, 'GET', `/api/transactions/${w.id}`);
            assert.equal(stored.envelopeAllocations.length, 1, 'nothing was stored');
            await field.tap();
            await field.press('End');
            for (let k = 0; k < 6; k++) await field.press('Backspace');
            await field.pressSequentially('42.40');
          } else await field.pressSequentially(typed[row]);
        }
        assert.deepEqual(await amounts.evaluateAll((els) => els.map((e) => e.value)), typed);
        assert.deepEqual(await envelopes.evaluateAll((els) => els.map((e) => e.value)), names);
        assert.equal(await edit.getByText('is in its place').count(), 0);
        await edit.getByRole('button', { name: 'Save' }).tap();
        await edit.waitFor({ state: 'detached' });
        const kept = (await api(page, 'GET', `/api/transactions/${w.id}`)).envelopeAllocations.map((a) => [a.envelopeId, a.amountCents]);
        assert.deepEqual(kept.sort((a, b) => a[1] - b[1]), [
          [ids[0], -12000],
          [ids[1], -4240],
          [ids[2], -2500],
        ], w.payee);
      }

      // A positive amount typed first: the envelope search says why Kids & Pets is not offered.
      await p.getByRole('button', { name: 'Add transaction' }).tap();
      const add = p.getByTestId('add-row');
      await add.getByPlaceholder('e.g. -42.50').fill('25.00');
      const choice = add.getByRole('combobox', { name: 'Envelope' });
      await choice.tap();
      await choice.fill('Kids');
      await p.getByRole('listbox').getByText('Kids & Pets cannot hold a positive amount').waitFor();
    } finally {
      await phone.close();
    }
  },

  async "on a phone with touch: a long press opens the sidebar's envelope menu and a row's menu once, with or without the browser's own right-click; taps and scrolls do as before"({ page, context, base }) {
    await onSite(page, base);
    const checking = await account(page, 'Checking');
    const groceries = await envelope(page, 'Groceries');
    await txn(page, checking.id, '2026-03-05', 'Market', -4250);
    const { phone, page: p } = await phoneIn(context);
    try {
      // The browser's own right-clicks are kept from the page: the menus open
      // on the touches alone, as on an iPhone.
      await p.addInitScript(() => window.addEventListener('contextmenu', (e) => e.isTrusted && e.stopImmediatePropagation(), true));
      await openRegister(p, base, checking.id);
      const cdp = await phone.newCDPSession(p);
      const touch = (type, points) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points.map(([x, y]) => ({ x, y })) });
      const centre = async (locator) => {
        const b = await locator.boundingBox();
        return [b.x + b.width / 2, b.y + b.height / 2];
      };
      // How many right-clicks reached the record itself: one a menu.
      const countMenus = (locator) => locator.evaluate((el) => el.addEventListener('contextmenu', () => (el.dataset.menus = String(Number(el.dataset.menus ?? 0) + 1))));
      const menusOn = async (locator) => Number((await locator.getAttribute('data-menus')) ?? 0);
      // A finger held 0.9 s, and on until `shown` is there (a busy machine may
      // draw it late) and the page's time is past the hold.
      const longPress = async (locator, shown) => {
        const at = await centre(locator);
        await touch('touchStart', [at]);
        await new Promise((r) => setTimeout(r, 900));
        await shown.waitFor();
        await touchesSettled(p);
        await touch('touchEnd', []);
      };
      // A stand-in for the right-click Android's browser sends of its own for
      // a long press (headless Chromium sends none): sent at the record `ms`
      // after the next finger goes down, by the page's time.
      const browserRightClick = (locator, ms) =>
        locator.evaluate(
          (el, ms) =>
            window.addEventListener(
              'touchstart',
              (e) => {
                const { clientX, clientY } = e.touches[0];
                setTimeout(() => el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX, clientY, button: 2 })), ms);
              },
              { once: true, capture: true },
            ),
          ms,
        );
      // A finger that moves 80 pixels up from the record, as a scroll starts, and stays there past the hold.
      const scrollFrom = async (locator) => {
        const [x, y] = await centre(locator);
        await touch('touchStart', [[x, y]]);
        for (let dy = 10; dy <= 80; dy += 10) await touch('touchMove', [[x, y - dy]]);
        await touchesSettled(p);
        await touch('touchEnd', []);
      };

      // The sidebar, opened over the page: Groceries' menu offers Stuff Amount…, which opens its dialog.
      await p.getByRole('button', { name: 'Expand sidebar' }).tap();
      const sideRow = envelopeRow(p, 'Groceries');
      await countMenus(sideRow);
      await scrollFrom(sideRow);
      assert.equal(await p.getByRole('menu').count(), 0, 'a scroll opens no menu');
      await longPress(sideRow, p.getByRole('menuitem', { name: 'Stuff Amount…' }));
      assert.equal(await menusOn(sideRow), 1);
      assert.equal(new URL(p.url()).pathname, `/accounts/${checking.id}`, 'the press did not open the envelope');
      await p.getByRole('menuitem', { name: 'Stuff Amount…' }).tap();
      const stuff = p.getByRole('dialog', { name: 'Stuff "Groceries" from Income' });
      await stuff.getByRole('button', { name: 'Cancel' }).tap();
      await stuff.waitFor({ state: 'detached' });
      // A tap opens the envelope.
      await sideRow.tap();
      await landsOn(p, `/envelopes/${groceries.id}/transactions`);

      // A register row: Attach a receipt… opens the receipt dialog, which Escape closes.
      await openRegister(p, base, checking.id);
      const row = txRow(p, 'Market');
      await countMenus(row);
      await scrollFrom(row);
      assert.equal(await p.getByRole('menu').count(), 0, 'a scroll opens no menu');
      assert.equal(await row.getAttribute('class').then((c) => c.includes('selected')), false);
      await longPress(row.locator('td.reg-payee'), p.getByRole('menuitem', { name: 'Attach a receipt…' }));
      assert.equal(await menusOn(row), 1);
      await p.getByRole('menuitem', { name: 'Attach a receipt…' }).tap();
      const receipt = p.getByRole('dialog', { name: 'Receipt' });
      await receipt.getByText('No pictures of this receipt yet.', { exact: false }).waitFor();
      await p.keyboard.press('Escape');
      await receipt.waitFor({ state: 'detached' });
      // A tap selects the row.
      await row.locator('td.reg-payee').tap();
      await settled(() => row.getAttribute('class'), (c) => c.includes('selected'));

      // With the browser's right-click too, after the press's own or before it, each press opens its menu once.
      await browserRightClick(row, 700);
      await longPress(row.locator('td.reg-date'), p.getByRole('menuitem', { name: 'Attach a receipt…' }));
      assert.equal(await menusOn(row), 2);
      await p.getByRole('button', { name: 'Expand sidebar' }).tap();
      await countMenus(sideRow);
      await browserRightClick(sideRow, 100);
      await longPress(sideRow, p.getByRole('menuitem', { name: 'Stuff Amount…' }));
      assert.equal(await menusOn(sideRow), 1);
    } finally {
      await phone.close();
    }
  },

  'account register: selection, merge, drag onto sidebar envelopes, and a 2,000-row list drawn in a window': slow(async ({ page, base }) => {
    await onSite(page, base);
    const checking = await account(page, 'Checking');
    const rent = await envelope(page, 'Rent');
    const groceries = await envelope(page, 'Groceries');
    await txn(page, checking.id, '2026-04-02', 'Landlord part 2', -30000);
    await txn(page, checking.id, '2026-04-01', 'Landlord part 1', -50000);
    const split = await txn(page, checking.id, '2026-04-03', 'Big shop', -10000, [
      { envelopeId: groceries.id, amountCents: -3000 },
      { envelopeId: rent.id, amountCents: -7000 },
    ]);
    await txn(page, checking.id, '2026-04-04', 'Coffee', -450);
    await openRegister(page, base, checking.id);

    // Two rows dragged onto Rent move there and Rent's balance follows.
    await txRow(page, 'Landlord part 1').click();
    await txRow(page, 'Landlord part 2').click({ modifiers: ['Control'] });
    await txRow(page, 'Landlord part 2').dragTo(envelopeRow(page, 'Rent'));
    await envelopeRow(page, 'Rent').filter({ hasText: '-$870.00' }).waitFor();
    assert.equal((await rowCells(txRow(page, 'Landlord part 1')))[4], 'Rent');

    // Merge the two: the primary's date and payee, the sum.
    await txRow(page, 'Landlord part 2').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Merge 2 transactions' }).click();
    const mergeDialog = page.getByRole('dialog', { name: 'Merge transactions?' });
    await mergeDialog.getByText(`Merge 2 transactions into one dated 2026/04/01 for "Landlord part 1", totaling -$800.00. This can't be undone.`).waitFor();
    await mergeDialog.getByRole('button', { name: 'Merge' }).click();
    await mergeDialog.waitFor({ state: 'detached' });
    await txRow(page, 'Landlord part 2').waitFor({ state: 'detached' });
    assert.deepEqual((await rowCells(txRow(page, 'Landlord part 1'))).slice(0, 6), ['2026/04/01', 'Landlord part 1', '', 'pending', 'Rent', '-$800.00']);

    // Ctrl+A in the filter box selects its text; elsewhere, with a row selected, every shown row.
    const selected = () => table(page).locator('tbody tr.selected').count();
    await txRow(page, 'Coffee').click();
    await page.getByPlaceholder('Filter transactions…').fill('o');
    await page.getByPlaceholder('Filter transactions…').press('Control+a');
    assert.equal(await selected(), 1);
    await txRow(page, 'Coffee').click();
    await page.keyboard.press('Control+A');
    assert.equal(await selected(), await table(page).locator('tbody tr[id^="txn-"]').count());
    assert.ok((await selected()) > 1);

    // From Groceries' view a 30/70 split dragged onto Rent moves only the 30.
    await envelopeRow(page, 'Groceries').click();
    await landsOn(page, `/envelopes/${groceries.id}/transactions`);
    await txRow(page, 'Big shop').filter({ hasText: '-$30.00' }).waitFor();
    await txRow(page, 'Big shop').dragTo(envelopeRow(page, 'Rent'));
    await envelopeRow(page, 'Rent').filter({ hasText: '-$900.00' }).waitFor();
    await page.getByText('No transactions assigned to this envelope yet.').waitFor();
    const moved = await api(page, 'GET', `/api/transactions/${split.id}`);
    assert.deepEqual(moved.envelopeAllocations.map((a) => [a.envelopeId, a.amountCents]).sort(), [
      [rent.id, -7000],
      [rent.id, -3000],
    ].sort());

    // 2,000 rows: far fewer row elements; scrolled to the end, the oldest row's balance is its amount.
    const many = await account(page, 'Busy');
    await importRows(
      page,
      many.id,
      Array.from({ length: 2000 }, (_, n) => {
        const day = String(1 + (n % 28)).padStart(2, '0');
        const month = String(1 + Math.floor(n / 28) % 12).padStart(2, '0');
        const year = 2000 + Math.floor(n / 336);
        return { date: `${year}-${month}-${day}`, payee: `Row ${n}`, amountCents: -(n + 1) };
      }),
    );
    await openRegister(page, base, many.id);
    const drawn = () => table(page).locator('tbody tr[id^="txn-"]').count();
    assert.ok((await drawn()) < 200, `drew ${await drawn()} rows`);
    // The newest rows come first, the older ones as the box is scrolled.
    assert.match(await page.locator('.reg-more').textContent(), /Showing the newest 500 transactions; older ones load as you scroll\./);
    await scrollToOldest(page);
    await txRow(page, 'Row 0').waitFor();
    assert.ok((await drawn()) < 200);
    assert.deepEqual((await rowCells(txRow(page, 'Row 0'))).slice(5, 7), ['-$0.01', '-$0.01']);
  }),

  async 'on a laptop by keyboard: the add form in the order it is filled, a unique prefix and Enter, focus back after Save, sortable heads, a dialog that keeps the focus, and Undo after a delete'({ page, base }) {
    await onSite(page, base);
    const checking = await account(page, 'Checking');
    await envelope(page, 'Household');
    await envelope(page, 'Housing');
    await envelope(page, 'Groceries');
    await txn(page, checking.id, '2026-03-01', 'Paycheck', 200000);
    await api(page, 'POST', `/api/accounts/${checking.id}/transactions`, { date: '2026-03-03', payee: 'Corner shop', memo: 'gum', amountCents: -1200, status: 'pending' });
    await page.setViewportSize({ width: 1366, height: 768 });
    await openRegister(page, base, checking.id);
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label') || document.activeElement?.getAttribute('placeholder') || document.activeElement?.textContent?.trim());

    // Enter on "Add transaction" goes into the form; Tab follows Date, Payee, Amount, Envelope.
    const addButton = page.getByRole('button', { name: 'Add transaction' });
    await addButton.focus();
    await page.keyboard.press('Enter');
    assert.equal(await focused(), 'Date');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'Payee');
    await page.keyboard.type('Bakery');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'Amount');
    await page.keyboard.type('-8,50');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'Envelope');
    // "Hous" lists Household and Housing: Enter picks neither; "Househ" is one.
    await page.keyboard.type('Hous');
    await page.keyboard.press('Enter');
    await page.keyboard.type('eh');
    await page.keyboard.press('Enter');
    const add = page.getByTestId('add-row');
    assert.equal(await add.getByRole('combobox', { name: 'Envelope' }).inputValue(), 'Household');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(), 'Amount');
    await page.keyboard.press('Enter');
    await add.waitFor({ state: 'detached' });
    await txRow(page, 'Bakery').waitFor();
    assert.equal(await focused(), 'Add transaction', 'the focus is back where the form was opened');
    const bakery = (await api(page, 'GET', `/api/accounts/${checking.id}/transactions`)).find((t) => t.payee === 'Bakery');
    assert.equal(bakery.amountCents, -850);

    // The sortable heads are buttons in the Tab order.
    const payeeHead = table(page).getByRole('columnheader', { name: 'Payee' });
    await payeeHead.getByRole('button').focus();
    await page.keyboard.press('Enter');
    assert.equal(await payeeHead.getAttribute('aria-sort'), 'ascending');

    // A dialog keeps the focus until Escape, which gives it back.
    const opener = sidebar(page).getByRole('button', { name: 'Add envelope' });
    await opener.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'Add envelope' });
    await dialog.waitFor();
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press('Tab');
      assert.ok(await dialog.evaluate((d) => d.contains(document.activeElement)), `Tab ${i + 1} stays in the dialog`);
    }
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
    assert.equal(await focused(), 'Add envelope');

    // A row deleted without a question (it is in no envelope) can be added back.
    await txRow(page, 'Corner shop').getByRole('button', { name: 'Delete' }).click();
    await txRow(page, 'Corner shop').waitFor({ state: 'detached' });
    await page.getByRole('status').filter({ hasText: 'Deleted "Corner shop".' }).getByRole('button', { name: 'Undo' }).click();
    await txRow(page, 'Corner shop').waitFor();
    const back = (await api(page, 'GET', `/api/accounts/${checking.id}/transactions`)).filter((t) => t.payee === 'Corner shop');
    assert.deepEqual(back.map((t) => [t.amountCents, t.date, t.memo]), [[-1200, '2026-03-03', 'gum']]);
    assert.equal(await page.getByRole('button', { name: 'Undo' }).count(), 0);
  },

  async 'deleting: the Groceries question, an initial balance never offered and kept in its envelope, a failed delete put back'({ page, base }) {
    await onSite(page, base);
    const checking = await account(page, 'Checking');
    const groceries = await envelope(page, 'Groceries');
    const inGroceries = (cents) => [{ envelopeId: groceries.id, amountCents: cents }];
    await txn(page, checking.id, '2026-05-02', 'Market one', -1200, inGroceries(-1200));
    await txn(page, checking.id, '2026-05-03', 'Market two', -1300, inGroceries(-1300));
    const three = await txn(page, checking.id, '2026-05-04', 'Market three', -1400, inGroceries(-1400));
    const initial = await api(page, 'POST', `/api/accounts/${checking.id}/initial-balance`, { date: '2026-05-01', amountCents: -5000 });
    await api(page, 'PUT', `/api/transactions/${initial.id}/envelope-splits`, { envelopes: inGroceries(-5000) });
    await openRegister(page, base, checking.id);
    const ask = page.getByRole('dialog', { name: 'Delete transaction?' });

    await txRow(page, 'Market one').getByRole('button', { name: 'Delete' }).click();
    await ask.getByText('This transaction is assigned to the Groceries envelope — deleting it will remove it from the envelope, affecting the envelope value. Are you sure you wish to continue?').waitFor();
    await ask.getByRole('button', { name: 'Delete' }).click();
    await ask.waitFor({ state: 'detached' });
    await txRow(page, 'Market one').waitFor({ state: 'detached' });

    // The initial balance shows neither Edit nor Delete; deleting it with another row fails for it alone.
    const ib = table(page).locator(`#txn-${initial.id}`);
    assert.equal(await ib.getByRole('button').count(), 0);
    await txRow(page, 'Market two').click();
    await ib.click({ modifiers: ['Shift'] });
    await ib.click({ button: 'right' });
    // The menu offers to delete only the row that can be.
    await page.getByRole('menuitem', { name: 'Delete transaction' }).click();
    await ask.getByText(/^This transaction is assigned to the Groceries envelope/).waitFor();
    await ask.getByRole('button', { name: 'Delete' }).click();
    await txRow(page, 'Market two').waitFor({ state: 'detached' });
    await ib.waitFor();
    assert.equal((await api(page, 'GET', `/api/transactions/${initial.id}`)).envelopeAllocations[0].envelopeId, groceries.id);

    // A delete the server answers with 500 leaves the row in Groceries.
    await page.route('**/api/transactions/*?version=*', (route) =>
      route.request().method() === 'DELETE' ? route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"storage failed"}' }) : route.fallback(),
    );
    await txRow(page, 'Market three').getByRole('button', { name: 'Delete' }).click();
    await ask.getByRole('button', { name: 'Delete' }).click();
    await ask.getByText('storage failed').waitFor();
    await ask.getByRole('button', { name: 'Cancel' }).click();
    await page.unroute('**/api/transactions/*?version=*');
    const after = await api(page, 'GET', `/api/transactions/${three.id}`);
    assert.deepEqual(after.envelopeAllocations.map((a) => a.envelopeId), [groceries.id]);
    await envelopeRow(page, 'Groceries').filter({ hasText: '-$64.00' }).waitFor();
  },

  async 'all accounts: create transfer for opposite amounts a week apart, not for a cent off'({ page, base }) {
    await onSite(page, base);
    const checking = await account(page, 'Checking');
    const savings = await account(page, 'Savings', 'savings');
    await txn(page, checking.id, '2026-06-01', 'Move out', -5000);
    await txn(page, savings.id, '2026-06-08', 'Move in', 5000);
    await txn(page, savings.id, '2026-06-09', 'Almost', 4999);
    await page.goto(base + '/accounts/all');
    await table(page).waitFor();

    await txRow(page, 'Move out').click();
    await txRow(page, 'Almost').click({ modifiers: ['Control'] });
    await txRow(page, 'Almost').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Delete 2 transactions' }).waitFor();
    assert.equal(await page.getByRole('menuitem', { name: 'Create transfer' }).count(), 0);
    await page.keyboard.press('Escape');

    await txRow(page, 'Move out').click();
    await txRow(page, 'Move in').click({ modifiers: ['Control'] });
    await txRow(page, 'Move in').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Create transfer' }).click();
    await txRow(page, 'Move out').filter({ hasText: 'Transfer to Savings' }).waitFor();
    await txRow(page, 'Move in').filter({ hasText: 'Transfer from Checking' }).waitFor();

    // A leg's amount is the pair's: its form shows it and takes no other; its date is its own.
    await openRegister(page, base, checking.id);
    await txRow(page, 'Move out').getByRole('button', { name: 'Edit' }).click();
    const edit = table(page).locator('tr.reg-edit');
    const amount = edit.getByLabel('Amount', { exact: true });
    assert.equal(await amount.inputValue(), '-50.00');
    assert.equal(await amount.getAttribute('readonly'), '');
    assert.match(await amount.getAttribute('title'), /unpair the transfer first/);
    await edit.getByLabel('Date').fill('2026-06-02');
    await edit.getByRole('button', { name: 'Save' }).click();
    await edit.waitFor({ state: 'detached' });
    const moved = (await api(page, 'GET', `/api/accounts/${checking.id}/transactions`)).find((t) => t.payee === 'Move out');
    assert.deepEqual([moved.date, moved.amountCents, moved.transferAccountName], ['2026-06-02', -5000, 'Savings']);

    // Newest first, a day's rows run newest first too: the top row's balance is the account's.
    await txn(page, checking.id, '2026-06-02', 'Coffee', -300);
    await openRegister(page, base, checking.id);
    const first = table(page).locator('tbody tr[id^="txn-"]').first();
    await first.filter({ hasText: 'Coffee' }).waitFor();
    assert.equal((await first.locator('td:nth-child(7)').textContent()).trim(), '-$53.00');
    await page.getByTestId('account-balance').filter({ hasText: '-$53.00' }).waitFor();
  },

  async 'envelope view: whole amount in the split panel, the editor opened from it, the selection carried into the register'({ page, base }) {
    await onSite(page, base);
    const checking = await account(page, 'Checking');
    const food = await envelope(page, 'Food');
    const fun = await envelope(page, 'Fun');
    const shop = await txn(page, checking.id, '2026-07-03', 'Shop', -10000, [
      { envelopeId: food.id, amountCents: -3000 },
      { envelopeId: fun.id, amountCents: -7000 },
    ]);
    await txn(page, checking.id, '2026-07-02', 'Lunch', -1500, [{ envelopeId: food.id, amountCents: -1500 }]);
    for (let i = 0; i < 40; i++) await txn(page, checking.id, '2026-07-01', `Filler ${i}`, -100);
    await page.goto(`${base}/envelopes/${food.id}/transactions`);
    await table(page).waitFor();
    await page.getByTestId('envelope-count').filter({ hasText: '2 transactions' }).waitFor();
    assert.equal((await rowCells(txRow(page, 'Shop')))[4], '-$30.00');

    await txRow(page, 'Shop').getByRole('button', { name: 'Edit' }).click();
    const panel = page.getByTestId('split-panel');
    assert.equal((await rowCells(txRow(page, 'Shop')))[4], '-$100.00');
    assert.deepEqual(await panel.getByLabel('Split amount').evaluateAll((els) => els.map((e) => e.value)), ['-30.00', '-70.00']);
    await page.getByPlaceholder('Filter transactions…').fill('lunch');
    await page.getByTestId('envelope-count').filter({ hasText: '1 of 2 transactions' }).waitFor();
    await page.getByPlaceholder('Filter transactions…').fill('');

    await txRow(page, 'Lunch').click();
    await txRow(page, 'Shop').getByRole('link', { name: 'Edit Transaction →' }).click();
    await landsOn(page, `/accounts/${checking.id}?edit=${shop.id}`);
    const edit = table(page).locator(`tr.reg-edit#txn-${shop.id}`);
    await edit.waitFor();
    await page.waitForFunction((id) => {
      const r = document.getElementById('txn-' + id).getBoundingClientRect();
      const b = document.querySelector('.reg-box').getBoundingClientRect();
      return r.top >= b.top && r.bottom <= b.bottom;
    }, shop.id);
    assert.equal(await edit.getByLabel('Payee').inputValue(), 'Shop');
    assert.match((await txRow(page, 'Lunch').getAttribute('class')) ?? '', /selected/);
  },

  async 'transfer scan: confirm drops every row sharing a leg, a dismissed pair returns on Rescan'({ page, base }) {
    await onSite(page, base);
    const checking = await account(page, 'Checking');
    const savings = await account(page, 'Savings', 'savings');
    const card = await account(page, 'Card', 'credit_card');
    await txn(page, checking.id, '2026-08-01', 'To savings', -2500);
    await txn(page, savings.id, '2026-08-01', 'From checking', 2500);
    await txn(page, card.id, '2026-08-02', 'Refund', 2500);
    await txn(page, checking.id, '2026-08-05', 'Pay card', -9000);
    await txn(page, card.id, '2026-08-07', 'Payment', 9000);
    await page.goto(base + '/');
    await sidebar(page).locator('a.row').filter({ hasText: 'Checking' }).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Find unmarked transfers…' }).click();
    const d = page.getByRole('dialog', { name: 'Unmarked transfers — Checking' });
    const pairs = d.locator('tbody tr');
    await pairs.first().waitFor();
    const before = await pairs.count();
    assert.ok(before >= 2, `${before} pairs`);
    await d.locator('tbody tr').filter({ hasText: 'Pay card' }).getByText('2d').waitFor();

    await pairs.filter({ hasText: 'To savings' }).first().getByRole('button', { name: 'Confirm' }).click();
    await pairs.filter({ hasText: 'To savings' }).waitFor({ state: 'detached' });
    assert.equal(await pairs.count(), 1);
    await pairs.filter({ hasText: 'Pay card' }).getByRole('button', { name: 'Dismiss' }).click();
    await d.getByText('No unmarked transfers found in this range.').waitFor();
    await d.getByRole('button', { name: 'Rescan' }).click();
    await pairs.filter({ hasText: 'Pay card' }).waitFor();
    await d.getByRole('button', { name: 'Close' }).click();
    await d.waitFor({ state: 'detached' });
  },

  async 'payee rule: a third manual assignment offers a rule, and the rule fills a new row; the envelope search starts empty'({ page, base }) {
    await onSite(page, base);
    const checking = await account(page, 'Checking');
    const dining = await envelope(page, 'Dining');
    for (const date of ['2026-09-01', '2026-09-02']) await txn(page, checking.id, date, 'Coffee Hut', -400, [{ envelopeId: dining.id, amountCents: -400 }]);
    await txn(page, checking.id, '2026-09-03', 'Coffee Hut', -450);
    await openRegister(page, base, checking.id);

    // Adding never offers a rule.
    await page.getByRole('button', { name: 'Add transaction' }).click();
    const add = page.getByTestId('add-row');
    await add.getByPlaceholder('Payee').fill('Coffee Hut');
    await add.getByPlaceholder('e.g. -42.50').fill('-3');
    await chooseEnvelope(page, add.getByRole('combobox', { name: 'Envelope' }), 'Expense');
    await add.getByRole('button', { name: 'Save' }).click();
    await add.waitFor({ state: 'detached' });

    const third = txRow(page, 'Coffee Hut').filter({ hasText: '-$4.50' });
    await third.getByRole('button', { name: 'Edit' }).click();
    const edit = table(page).locator('tr.reg-edit');
    await chooseEnvelope(page, edit.getByRole('combobox', { name: 'Envelope' }), 'Dining');
    await edit.getByRole('button', { name: 'Save' }).click();
    const toast = page.getByRole('status').filter({ hasText: 'Always do this?' });
    await toast.waitFor();
    assert.equal((await toast.textContent()).replace(/\s+/g, ' ').trim().replace(/ Create rule.*/, ''), "You've assigned Coffee Hut to Dining 3 times. Always do this?");
    await toast.getByRole('button', { name: 'Create rule' }).click();
    await toast.waitFor({ state: 'detached' });

    await page.getByRole('button', { name: 'Add transaction' }).click();
    await add.getByPlaceholder('Payee').fill('Coffee Hut');
    await add.getByPlaceholder('Memo').focus();
    const choice = add.getByRole('combobox', { name: 'Envelope' });
    assert.equal(await choice.inputValue(), 'Dining');
    // Its search starts from empty text, the choice as the hint; a search that
    // finds nothing says so, and leaving it shows the choice again.
    await choice.click();
    assert.deepEqual([await choice.inputValue(), await choice.getAttribute('placeholder')], ['', 'Dining']);
    await choice.pressSequentially('Rent');
    await page.getByRole('listbox').getByText('No matches').waitFor();
    await choice.press('Escape');
    assert.equal(await choice.inputValue(), 'Dining');
  },

  async "register: two members change the envelopes of one reconciled row: the stale change is refused with words and the first kept; after the reload it is taken, and the first member goes on; a change from the member's own other tab is told as theirs"({ page, context, base }) {
    await onSite(page, base);
    const checking = await account(page, 'Checking');
    const names = new Map();
    for (const name of ['Household', 'Dining', 'Kids & Pets']) names.set((await envelope(page, name)).id, name);
    const diner = await api(page, 'POST', `/api/accounts/${checking.id}/transactions`, { date: '2026-05-02', payee: 'DINER ON MAIN', amountCents: -4210, status: 'cleared' });
    const { reconciliation } = await api(page, 'POST', `/api/accounts/${checking.id}/reconciliations`, {
      statementDate: '2026-05-31',
      startingBalanceCents: 0,
      statementEndingBalanceCents: -4210,
    });
    await api(page, 'POST', `/api/reconciliations/${reconciliation.id}/finish`, { transactionIds: [diner.id] });
    const stored = async () => {
      const t = await api(page, 'GET', `/api/transactions/${diner.id}`);
      return [t.version, t.envelopeAllocations.map((a) => names.get(a.envelopeId) ?? a.envelopeId)];
    };

    // The second member's page, on a touch screen, was opened before the first member's changes; so was another tab of the first member's.
    const other = await context.browser().newContext({ locale: 'en-US', timezoneId: 'UTC', hasTouch: true });
    await other.addInitScript(() => localStorage.setItem('zorv.tourSeen', 'true'));
    const ownTab = await context.newPage();
    try {
      other.setDefaultTimeout(eventWait);
      const second = await other.newPage();
      const invitation = await api(page, 'POST', '/api/users/invitations', { email: 'bo@example.com' });
      await second.goto(base + '/login');
      await api(second, 'POST', '/api/auth/invitations/accept', { token: new URL(invitation.invitationUrl).searchParams.get('token'), password: 'quiet harbour 31' });
      await openRegister(second, base, checking.id);
      await openRegister(ownTab, base, checking.id);
      await txRow(ownTab, 'DINER ON MAIN').filter({ hasText: 'reconciled' }).waitFor();
      await txRow(second, 'DINER ON MAIN').filter({ hasText: 'reconciled' }).waitFor();
      await openRegister(page, base, checking.id);

      const resplit = async (p, name, press) => {
        const row = txRow(p, 'DINER ON MAIN');
        await press(row.getByRole('button', { name: 'Edit' }));
        await chooseEnvelope(p, row.getByRole('combobox', { name: 'Envelope' }), name);
        await press(row.getByRole('button', { name: 'Save' }));
      };
      const saved = async (p, name) => {
        const row = txRow(p, 'DINER ON MAIN');
        await row.getByRole('combobox', { name: 'Envelope' }).waitFor({ state: 'detached' });
        await row.filter({ hasText: name }).waitFor();
      };
      const click = (l) => l.click();
      const tap = (l) => l.tap();

      // The first member's change, and their own next one from the version the first answered.
      await resplit(page, 'Household', click);
      await saved(page, 'Household');
      assert.deepEqual(await stored(), [2, ['Household']]);
      await resplit(page, 'Dining', click);
      await saved(page, 'Dining');
      assert.deepEqual(await stored(), [3, ['Dining']]);

      // The second member's change from the row as first shown is refused with words; the first's stays.
      await resplit(second, 'Kids & Pets', tap);
      const refusal = table(second).getByRole('alert').filter({ hasText: 'record was changed by someone else' });
      await refusal.waitFor();
      assert.match(await refusal.textContent(), /The row was reloaded with that change; Save again to replace it with yours/);
      assert.deepEqual(await stored(), [3, ['Dining']]);

      // The row was read again: the same choice saved once more is taken.
      await tap(txRow(second, 'DINER ON MAIN').getByRole('button', { name: 'Save' }));
      await saved(second, 'Kids & Pets');
      await refusal.waitFor({ state: 'detached' });
      assert.deepEqual(await stored(), [4, ['Kids & Pets']]);

      // The first member's other tab, still showing the row as first read: the change made since is told as another member's.
      await resplit(ownTab, 'Household', click);
      const stale = table(ownTab).getByRole('alert').filter({ hasText: 'record was changed by someone else' });
      await stale.waitFor();
      assert.deepEqual(await stored(), [4, ['Kids & Pets']]);
      // Read again, it goes; then the member's first tab, behind its own other tab, is told so, not "someone else".
      await click(txRow(ownTab, 'DINER ON MAIN').getByRole('button', { name: 'Save' }));
      await saved(ownTab, 'Household');
      await resplit(page, 'Dining', click);
      const own = table(page).getByRole('alert').filter({ hasText: 'This row was changed in your other tab or window since this one showed it.' });
      await own.waitFor();
      assert.doesNotMatch(await own.textContent(), /someone else/i);
      assert.deepEqual(await stored(), [5, ['Household']]);
    } finally {
      await ownTab.close();
      await other.close();
    }
  },

  async 'on phones with touch: a stuffed paycheck and a dragged refund keep their envelopes through edits; a stuff, an edit or a drag made meanwhile by another member is refused with words, and Save again keeps both; an envelope stuffed twice from one paycheck draws every row'({ page, context, base }) {
    await onSite(page, base);
    const checking = await account(page, 'Checking');
    const groceries = await envelope(page, 'Groceries');
    const household = await envelope(page, 'Household');
    const pay = await txn(page, checking.id, '2026-03-01', 'Employer', 200000);
    const refund = await txn(page, checking.id, '2026-03-04', 'Toy Shop', 1999);
    await api(page, 'POST', '/api/transactions/assign-envelope', { transactionIds: [refund.id], envelopeId: household.id });
    const balance = async (e) => (await api(page, 'GET', `/api/envelopes/${e.id}`)).balanceCents;
    const stored = (t) => api(page, 'GET', `/api/transactions/${t.id}`);
    const splitsOf = async (t) => (await stored(t)).envelopeAllocations.map((a) => [a.envelopeId, a.amountCents]).sort();
    const stuff = (cents) => api(page, 'POST', `/api/envelopes/${groceries.id}/stuff-from-income`, { amountCents: cents });

    // Two members' phones, both on the register before anything below.
    const first = await phoneIn(context);
    const second = await phoneIn(context);
    try {
      const a = first.page;
      const b = second.page;
      await openRegister(a, base, checking.id);
      await openRegister(b, base, checking.id);
      const editOf = (p) => table(p).locator('tr.reg-edit');
      // Every change here is the one member's, from another phone or the API: told as theirs, not someone else's.
      const refusal = (p) => table(p).getByRole('alert').filter({ hasText: 'This row was changed in your other tab or window since this one showed it.' });
      const save = async (p) => {
        await editOf(p).getByRole('button', { name: 'Save' }).tap();
        await editOf(p).waitFor({ state: 'detached' });
      };

      // The first member opens the paycheck; meanwhile another stuffs Groceries from it.
      await txRow(a, 'Employer').getByRole('button', { name: 'Edit' }).tap();
      await stuff(100000);
      const stuffed = await splitsOf(pay);
      await editOf(a).getByLabel('Memo').fill('March pay');
      await editOf(a).getByRole('button', { name: 'Save' }).tap();
      await refusal(a).waitFor();
      assert.match(await refusal(a).textContent(), /Your other tab or window changed the envelopes; .*Save again to replace it with yours, or Cancel to keep it/);
      assert.doesNotMatch(await refusal(a).textContent(), /someone else/i);
      assert.deepEqual(await splitsOf(pay), stuffed);
      // The form now holds the stuff, unmarked, and the memo typed.
      assert.equal(await editOf(a).getByLabel('Memo').inputValue(), 'March pay');
      await editOf(a).getByRole('combobox', { name: 'Envelope' }).nth(1).waitFor();
      assert.equal(await editOf(a).getByText('is in its place').count(), 0);
      await save(a);
      assert.equal((await stored(pay)).memo, 'March pay');
      assert.deepEqual(await splitsOf(pay), stuffed);

      // Edits that leave the envelopes: saved at once, every balance as it was.
      for (const [row, memo] of [['Employer', 'March pay, stuffed'], ['Toy Shop', 'returned blocks']]) {
        await txRow(a, row).getByRole('button', { name: 'Edit' }).tap();
        await editOf(a).getByLabel('Memo').fill(memo);
        assert.equal(await editOf(a).getByText('is in its place').count(), 0, row);
        await save(a);
      }
      assert.equal((await stored(refund)).memo, 'returned blocks');
      assert.deepEqual([await balance(groceries), await balance(household)], [100000, 1999]);

      // The second member's page still shows the paycheck as first read: their
      // payee is kept, the memo and envelopes the other member saved are taken.
      await txRow(b, 'Employer').getByRole('button', { name: 'Edit' }).tap();
      await editOf(b).getByLabel('Payee').fill('Employer Ltd');
      await editOf(b).getByRole('button', { name: 'Save' }).tap();
      await refusal(b).waitFor();
      assert.match(await refusal(b).textContent(), /changed the memo and the envelopes; .*Save again to replace it with yours, or Cancel to keep it/);
      assert.equal(await editOf(b).getByLabel('Payee').inputValue(), 'Employer Ltd');
      assert.equal(await editOf(b).getByLabel('Memo').inputValue(), 'March pay, stuffed');
      await save(b);
      const after = await stored(pay);
      assert.deepEqual([after.payee, after.memo], ['Employer Ltd', 'March pay, stuffed']);
      assert.deepEqual(await splitsOf(pay), stuffed);

      // The same after a drag of the refund's split while the second member edits it.
      await txRow(b, 'Toy Shop').getByRole('button', { name: 'Edit' }).tap();
      const [split] = (await stored(refund)).envelopeAllocations;
      await api(page, 'POST', '/api/transactions/allocations/assign-envelope', { allocationIds: [split.id], envelopeId: groceries.id });
      await editOf(b).getByLabel('Payee').fill('Toy Shop Ltd');
      await editOf(b).getByRole('button', { name: 'Save' }).tap();
      await refusal(b).waitFor();
      await save(b);
      assert.deepEqual([(await stored(refund)).payee, await balance(household), await balance(groceries)], ['Toy Shop Ltd', 0, 101999]);

      // The Income left in the paycheck stuffed into Groceries too: its
      // register lists the paycheck once per split, each row drawn.
      await stuff(100000);
      assert.deepEqual(await splitsOf(pay), [
        [groceries.id, 100000],
        [groceries.id, 100000],
      ]);
      await a.goto(`${base}/envelopes/${groceries.id}/transactions`);
      await a.getByTestId('envelope-count').filter({ hasText: '3 transactions' }).waitFor();
      const rows = table(a).locator('tbody tr.reg-row');
      assert.equal(await settled(() => rows.count(), (n) => n === 3), 3);
      assert.equal(await rows.filter({ hasText: 'Employer Ltd' }).count(), 2);
      // One row's panel opens alone, its splits as stored, none marked.
      await rows.filter({ hasText: 'Employer Ltd' }).first().getByRole('button', { name: 'Edit' }).tap();
      await a.getByTestId('split-panel').getByRole('combobox', { name: 'Envelope' }).nth(1).waitFor();
      assert.equal(await a.getByTestId('split-panel').count(), 1);
      assert.equal(await a.getByTestId('split-panel').getByText('is in its place').count(), 0);
    } finally {
      await first.phone.close();
      await second.phone.close();
    }
  },

  async "registers: every status and the add row's status choice show in full at 1400, 1280 and 390 wide; a phone sees each row's date, payee and amount"({ page, base }) {
    await onSite(page, base);
    const checking = await account(page, 'Checking');
    await txn(page, checking.id, '2026-05-01', 'Rent', -90000);
    const reconciled = await api(page, 'POST', `/api/accounts/${checking.id}/transactions`, { date: '2026-05-02', payee: 'Power', amountCents: -2000, status: 'cleared' });
    await api(page, 'POST', `/api/accounts/${checking.id}/transactions`, { date: '2026-05-03', payee: 'Water', amountCents: -500, status: 'cleared' });
    const { reconciliation } = await api(page, 'POST', `/api/accounts/${checking.id}/reconciliations`, {
      statementDate: '2026-05-31',
      startingBalanceCents: 0,
      statementEndingBalanceCents: -2000,
    });
    await api(page, 'POST', `/api/reconciliations/${reconciliation.id}/finish`, { transactionIds: [reconciled.id] });

    // The status texts (and dates, when `dates`) and the choice's label that
    // do not fit their cell, and a choice reaching past its cell.
    const cutOff = (dates) =>
      table(page).evaluate((t, dates) => {
        const heads = [...t.querySelectorAll('thead th')].map((th) => th.textContent.trim());
        const column = heads.findIndex((h) => h.startsWith('Status'));
        const cut = [];
        for (const row of t.querySelectorAll('tbody tr[id^="txn-"]')) {
          for (const cell of [row.cells[column], ...(dates ? [row.cells[0]] : [])])
            if (cell.scrollWidth > cell.clientWidth) cut.push(cell.textContent.trim());
        }
        const add = t.querySelector('[data-testid="add-row"]');
        const choice = add.cells[column].querySelector('[role="combobox"]');
        const label = choice.querySelector('.label');
        if (label.scrollWidth > label.clientWidth || choice.getBoundingClientRect().right > add.cells[column].getBoundingClientRect().right)
          cut.push(`add row: ${label.textContent.trim()}`);
        return cut;
      }, dates);
    for (const width of [1400, 1280, 390]) {
      await page.setViewportSize({ width, height: 900 });
      for (const path of [`/accounts/${checking.id}`, '/accounts/all']) {
        await page.goto(base + path);
        await txRow(page, 'Power').filter({ hasText: 'reconciled' }).waitFor();
        await txRow(page, 'Water').filter({ hasText: 'cleared' }).waitFor();
        await page.getByRole('button', { name: 'Add transaction' }).click();
        await page.getByTestId('add-row').getByRole('combobox', { name: 'Status' }).filter({ hasText: 'Pending' }).waitFor();
        assert.deepEqual(await cutOff(true), [], `${path} at ${width} wide`);
      }
    }

    // A phone's window: every row's date, payee and amount are in view and whole, and nothing scrolls sideways.
    await page.setViewportSize({ width: 390, height: 844 });
    for (const path of [`/accounts/${checking.id}`, '/accounts/all']) {
      await page.goto(base + path);
      await txRow(page, 'Water').filter({ hasText: 'cleared' }).waitFor();
      const unseen = await table(page).evaluate((t) => {
        const out = [];
        for (const el of [document.scrollingElement, ...document.querySelectorAll('.body, main')])
          if (el.scrollWidth > el.clientWidth) out.push(`${el.tagName}.${el.className} scrolls sideways: ${el.scrollWidth} > ${el.clientWidth}`);
        for (const row of t.querySelectorAll('tbody tr[id^="txn-"]'))
          for (const cell of row.querySelectorAll('.reg-date, .reg-payee, .reg-amount')) {
            const r = cell.getBoundingClientRect();
            if (r.width === 0 || r.left < 0 || r.right > window.innerWidth || cell.scrollWidth > cell.clientWidth) out.push(`${cell.textContent.trim()} ${r.left}-${r.right}`);
          }
        return out;
      });
      assert.deepEqual(unseen, [], `${path} at 390 by 844`);
    }
    // There the sidebar opens over the page, not beside it, and a choice in it closes it again.
    const mainLeft = async () => (await page.locator('main').boundingBox()).x;
    const before = await mainLeft();
    await page.getByRole('button', { name: 'Expand sidebar' }).click();
    // Its width grows over a moment.
    const drawn = await settled(
      () => page.getByTestId('sidebar').boundingBox(),
      (b) => b.x + b.width > before + 100,
    );
    assert.ok(drawn.x + drawn.width > before + 100, `the sidebar (to ${drawn.x + drawn.width}) lies over the page (from ${before})`);
    assert.equal(await mainLeft(), before);
    await page.getByTestId('sidebar').getByText('Checking', { exact: true }).click();
    await landsOn(page, `/accounts/${checking.id}`);
    await page.getByRole('button', { name: 'Expand sidebar' }).waitFor();
  },

  'all accounts: the book comes a page at a time as it scrolls, and a save asks for no list again': slow(async ({ page, base }) => {
    await onSite(page, base);
    const checking = await account(page, 'Checking');
    await importRows(
      page,
      checking.id,
      Array.from({ length: 1200 }, (_, n) => ({ date: new Date(Date.UTC(2000, 0, 1 + n)).toISOString().slice(0, 10), payee: `Row ${n}`, amountCents: -(n + 1) })),
    );
    const lists = [];
    page.on('request', (r) => {
      const u = new URL(r.url());
      if (r.method() === 'GET' && u.pathname === '/api/transactions') lists.push(u.search);
    });
    await page.goto(base + '/accounts/all');
    await txRow(page, 'Row 1199').waitFor();
    await page.getByRole('status').filter({ hasText: 'Showing the newest 500 transactions' }).waitFor();
    assert.match(lists[0], /limit=500/);
    assert.ok(!lists.some((q) => q === ''), `the whole book was asked for: ${lists.join(' ')}`);

    // Scrolling to the end of what is drawn reads the next page, and so on to the oldest row.
    const main = page.locator('main');
    await page.waitForFunction(
      () => {
        const m = document.querySelector('main');
        m.scrollTop = m.scrollHeight;
        return [...document.querySelectorAll('tbody tr[id^="txn-"]')].some((r) => /Row 0(?!\d)/.test(r.textContent) && r.textContent.includes('-$0.01'));
      },
      null,
      { polling: 250, timeout: eventWait },
    );
    assert.ok(lists.length >= 3 && lists.slice(1).every((q) => /before=/.test(q)), lists.join(' '));
    await page.getByRole('status').filter({ hasText: 'Showing the newest' }).waitFor({ state: 'detached' });

    // An edit saved takes its place in the rows held; nothing asks for the list again.
    await main.evaluate((el) => (el.scrollTop = 0));
    const asked = lists.length;
    await txRow(page, 'Row 1198').getByRole('button', { name: 'Edit' }).click();
    const edit = table(page).locator('tr.reg-edit');
    await edit.getByPlaceholder('Payee').fill('Row 1198 corrected');
    await edit.getByRole('button', { name: 'Save' }).click();
    await edit.waitFor({ state: 'detached' });
    await txRow(page, 'Row 1198 corrected').waitFor();
    await page.getByRole('button', { name: 'Add transaction' }).click();
    const add = page.getByTestId('add-row');
    await add.getByRole('combobox', { name: 'Account' }).click();
    await page.getByRole('listbox').getByRole('option', { name: 'Checking' }).click();
    await add.getByLabel('Date').fill('2003-12-31');
    await add.getByPlaceholder('Payee').fill('Added today');
    await add.getByPlaceholder('e.g. -42.50').fill('-5');
    await chooseEnvelope(page, add.getByRole('combobox', { name: 'Envelope' }), 'Expense');
    await add.getByRole('button', { name: 'Save' }).click();
    await add.waitFor({ state: 'detached' });
    await txRow(page, 'Added today').waitFor();
    assert.equal(lists.length, asked, `asked again: ${lists.slice(asked).join(' ')}`);
  }),

  'all accounts: a filter on a book read in part reads the rest and finds its oldest rows': slow(async ({ page, base }) => {
    await onSite(page, base);
    const checking = await account(page, 'Checking');
    await importRows(
      page,
      checking.id,
      Array.from({ length: 1100 }, (_, n) => ({ date: new Date(Date.UTC(2000, 0, 1 + n)).toISOString().slice(0, 10), payee: n < 3 ? `Oldest ${n}` : `Row ${n}`, amountCents: -(n + 1) })),
    );
    await page.goto(base + '/accounts/all');
    await txRow(page, 'Row 1099').waitFor();
    await page.getByLabel('Filter transactions').fill('Oldest');
    for (const n of [0, 1, 2]) await txRow(page, `Oldest ${n}`).waitFor();
    assert.equal(await table(page).locator('tbody tr[id^="txn-"]').count(), 3);
  }),

  'account register on a phone: the newest rows come first and compressed, the older ones as it scrolls or a filter needs them, every running balance right across pages': slow(async ({ page, context, base }) => {
    await onSite(page, base);
    const busy = await account(page, 'Busy');
    const n = 1200;
    // Row i is the i-th oldest, of -(i + 1) cents: its running balance is -(i + 1)(i + 2)/2 cents.
    await importRows(
      page,
      busy.id,
      Array.from({ length: n }, (_, i) => ({ date: new Date(Date.UTC(2020, 0, 1 + Math.floor(i / 3))).toISOString().slice(0, 10), payee: `Row ${i}`, amountCents: -(i + 1) })),
    );
    const balanceOf = (i) => `-$${(((i + 1) * (i + 2)) / 2 / 100).toLocaleString('en-US', { minimumFractionDigits: 2 })}`;
    const { phone, page: p } = await phoneIn(context);
    try {
      const path = `/api/accounts/${busy.id}/transactions`;
      const answers = [];
      p.on('response', (r) => {
        if (new URL(r.url()).pathname === path) answers.push({ query: new URL(r.url()).search, headers: r.headers() });
      });
      await p.goto(`${base}/accounts/${busy.id}`);
      await txRow(p, `Row ${n - 1}`).waitFor();
      assert.deepEqual((await rowCells(txRow(p, `Row ${n - 1}`))).slice(5, 7), ['-$12.00', balanceOf(n - 1)]);
      // One page of the newest rows, compressed; the words say more come.
      assert.equal(answers.length, 1);
      assert.equal(answers[0].query, '?limit=500');
      assert.equal(answers[0].headers['content-encoding'], 'gzip');
      assert.match(answers[0].headers['vary'], /Accept-Encoding/);
      assert.equal(await p.locator('.reg-more').textContent(), 'Showing the newest 500 transactions; older ones load as you scroll.');
      // Not compressed for a client that does not ask.
      const plain = await p.request.get(base + path + '?limit=500', { headers: { 'Accept-Encoding': 'identity' } });
      assert.equal(plain.headers()['content-encoding'], undefined);
      assert.equal((await plain.json()).length, 500);

      // A filter needs every row: the rest is read, and rows on both sides of
      // the first page's end (700 and 699) keep their balances.
      const filter = p.getByPlaceholder('Filter transactions…');
      for (const [typed, i] of [
        ['Row 700', 700],
        ['Row 699', 699],
        ['Row 199', 199],
      ]) {
        await filter.fill(typed);
        await txRow(p, `Row ${i}`).waitFor();
        assert.deepEqual((await rowCells(txRow(p, `Row ${i}`))).slice(5, 7), [`-$${((i + 1) / 100).toFixed(2)}`, balanceOf(i)], typed);
      }
      await filter.fill('');
      assert.equal(await p.locator('.reg-more').count(), 0);
      assert.ok(answers.length > 1 && answers.slice(1).every((a) => a.query.includes('before=')));
      await scrollToOldest(p);
      await txRow(p, 'Row 0').waitFor();
      assert.deepEqual((await rowCells(txRow(p, 'Row 0'))).slice(5, 7), ['-$0.01', '-$0.01']);
    } finally {
      await phone.close();
    }
  }),

  'account register: moving from All Accounts to 10,000 rows says it is loading, never that there are none': slow(async ({ page, base }) => {
    await onSite(page, base);
    const big = await account(page, 'Everyday Checking');
    await importRows(
      page,
      big.id,
      Array.from({ length: 10000 }, (_, n) => ({ date: new Date(Date.UTC(1990, 0, 1 + n)).toISOString().slice(0, 10), payee: `Row ${n}${n % 7 === 3 ? ' card purchase at the corner market on the high street' : ''}`, amountCents: -(n + 1) })),
    );
    await page.goto(base + '/accounts/all');
    await page.locator('tbody tr[id^="txn-"]').first().waitFor();
    // Everything the register says from the click on, noted as the page changes.
    await page.evaluate(() => {
      const seen = (window.__said = []);
      new MutationObserver(() => {
        for (const el of document.querySelectorAll('.reg-empty, .reg-loading')) seen.push(el.textContent.trim());
      }).observe(document.body, { childList: true, subtree: true, characterData: true });
    });
    await page.getByTestId('sidebar').locator(`[data-account-id="${big.id}"]`).click();
    // The All Accounts rows stay on screen until the account's view is drawn:
    // wait for that view's heading and its own newest row, not for any row.
    await page.locator('.reg-heading h2').filter({ hasText: 'Everyday Checking' }).waitFor();
    await txRow(page, 'Row 9999').waitFor();
    const said = await page.evaluate(() => window.__said);
    assert.ok(!said.includes('No transactions yet.'), `the register said: ${[...new Set(said)].join(' / ')}`);

    // Once every page is read, scrolling through it keeps the scroll height
    // within one row's height (long payees wrap, so rows differ in height),
    // and the scrollbar dragged to the bottom lands on the oldest row.
    const rowHeight = (await txRow(page, 'Row 9998').boundingBox()).height;
    await scrollToOldest(page);
    const box = page.locator('.reg-box');
    const heights = await box.evaluate(async (el) => {
      const frames = (n) => new Promise((done) => requestAnimationFrame(() => (n > 1 ? frames(n - 1).then(done) : done())));
      const seen = [el.scrollHeight];
      for (const part of [0.1, 0.35, 0.6, 0.85, 0.5, 0.2]) {
        el.scrollTop = part * (el.scrollHeight - el.clientHeight);
        await frames(4);
        seen.push(el.scrollHeight);
      }
      return seen;
    });
    assert.ok(Math.max(...heights) - Math.min(...heights) <= rowHeight, `scroll heights ${heights.join(', ')} with rows ${rowHeight} px high`);
    await box.evaluate((el) => (el.scrollTop = el.scrollHeight));
    const oldest = txRow(page, 'Row 0').filter({ hasText: '-$0.01' });
    const inView = () =>
      box.evaluate((el) => {
        const row = [...el.querySelectorAll('tbody tr[id^="txn-"]')].at(-1);
        const [b, r] = [el.getBoundingClientRect(), row?.getBoundingClientRect()];
        return { last: row?.cells[1].textContent.trim(), seen: !!r && r.top >= b.top && r.bottom <= b.bottom + 1, atEnd: el.scrollTop + el.clientHeight >= el.scrollHeight - 1 };
      });
    const end = await settled(inView, (v) => v.last === 'Row 0' && v.seen);
    assert.deepEqual(end, { last: 'Row 0', seen: true, atEnd: true });
    await oldest.waitFor();
  }),
  async "on phones and a laptop with touch: a bank row's delete is asked first and Cancel keeps it, a typed row's comes back with Undo, Edit and Delete a finger's size apart, a reconciled row's menu says why it cannot delete"({ page, context, base }) {
    await onSite(page, base);
    const checking = await account(page, 'Checking');
    const sizes = [
      { width: 360, height: 800 },
      { width: 390, height: 844 },
      { width: 1366, height: 768 },
    ];
    await importRows(page, checking.id, sizes.map((_, i) => ({ date: `2026-04-0${i + 1}`, payee: `Bank line ${i + 1}`, amountCents: -6764 })));
    for (const [i] of sizes.entries()) await txn(page, checking.id, `2026-04-1${i}`, `Typed ${i + 1}`, -1500);
    const locked = await txn(page, checking.id, '2026-03-20', 'Reconciled rent', -90000);
    const { reconciliation } = await api(page, 'POST', `/api/accounts/${checking.id}/reconciliations`, { statementDate: '2026-03-31', startingBalanceCents: 0, statementEndingBalanceCents: -90000 });
    await api(page, 'POST', `/api/reconciliations/${reconciliation.id}/finish`, { transactionIds: [locked.id] });
    const held = async () => (await api(page, 'GET', `/api/accounts/${checking.id}/transactions`)).map((t) => t.payee);

    for (const [i, size] of sizes.entries()) {
      const at = (what) => `${size.width}x${size.height}: ${what}`;
      const phone = size.width < 600;
      const { phone: ctx, page: p } = await phoneIn(context, size);
      try {
        await openRegister(p, base, checking.id);
        const bank = txRow(p, `Bank line ${i + 1}`);
        await bank.waitFor();
        if (phone) {
          // Edit and Delete: each at least 44 px a side, 8 px or more apart.
          const [edit, del] = await Promise.all(['Edit', 'Delete'].map((name) => bank.getByRole('button', { name }).boundingBox()));
          for (const [name, b] of [['Edit', edit], ['Delete', del]]) assert.ok(b.width >= 44 && b.height >= 44, at(`${name} is ${b.width}x${b.height}`));
          assert.ok(del.x - (edit.x + edit.width) >= 8, at(`Edit and Delete are ${del.x - (edit.x + edit.width)} px apart`));
        }
        // A row from the bank: asked first; Cancel keeps it, here and on the server.
        const ask = p.getByRole('dialog', { name: 'Delete transaction?' });
        await bank.getByRole('button', { name: 'Delete' }).tap();
        await ask.getByText("Once deleted, this transaction can't be brought back with Undo. Are you sure you wish to continue?").waitFor();
        await ask.getByRole('button', { name: 'Cancel' }).tap();
        await ask.waitFor({ state: 'detached' });
        await bank.waitFor();
        assert.ok((await held()).includes(`Bank line ${i + 1}`), at('the bank row is kept'));
        // Confirmed, it goes.
        await bank.getByRole('button', { name: 'Delete' }).tap();
        await ask.getByRole('button', { name: 'Delete' }).tap();
        await bank.waitFor({ state: 'detached' });
        assert.ok(!(await held()).includes(`Bank line ${i + 1}`), at('the bank row is deleted once confirmed'));

        // A typed row: gone at once, back with Undo.
        await txRow(p, `Typed ${i + 1}`).getByRole('button', { name: 'Delete' }).tap();
        await txRow(p, `Typed ${i + 1}`).waitFor({ state: 'detached' });
        assert.equal(await ask.count(), 0, at('a typed row is not asked about'));
        await p.getByRole('status').filter({ hasText: `Deleted "Typed ${i + 1}".` }).getByRole('button', { name: 'Undo' }).tap();
        await txRow(p, `Typed ${i + 1}`).waitFor();

        // The reconciled row's menu: Delete shown disabled, with why; choosing it deletes nothing.
        let deletes = 0;
        p.on('request', (r) => r.method() === 'DELETE' && deletes++);
        await txRow(p, 'Reconciled rent').click({ button: 'right' });
        const entry = p.getByRole('menuitem', { name: /^Delete transaction/ });
        await entry.getByText('Reconciled: delete its reconciliation to change it').waitFor();
        assert.ok(await entry.isDisabled(), at('Delete is disabled'));
        await entry.tap({ force: true });
        await p.evaluate(() => fetch('/healthz'));
        assert.equal(deletes, 0, at('nothing is sent for the reconciled row'));
        assert.ok((await held()).includes('Reconciled rent'));
      } finally {
        await ctx.close();
      }
    }
  },
};
export const registerJourneys = signedInJourneys(journeys);
