// Journeys of changes whose answer is lost on the way back, after the server
// did them (as on a phone whose connection drops): the page sends the change
// again under the key of that one change, the server answers with what it
// answered first, and the page says what happened in words. Each ends with
// the change made once, on phones and a laptop.
import assert from 'node:assert/strict';
import { eventWait, onSite, phoneIn, signedInJourneys } from './journeys.mjs';
import { api } from './seed.mjs';

const table = (page) => page.locator('table.reg-table');
const txRow = (page, text) => table(page).locator('tbody tr[id^="txn-"]').filter({ hasText: text });

const sizes = [
  { width: 360, height: 800 },
  { width: 390, height: 844 },
  { width: 1366, height: 768 },
];

/** A page at `size` in the journey's session: a phone with touch below 600 px, a laptop with a mouse above. */
async function pageAt(context, size) {
  if (size.width < 600) return phoneIn(context, size);
  const laptop = await context.browser().newContext({ locale: 'en-US', timezoneId: 'UTC', viewport: size, storageState: await context.storageState() });
  laptop.setDefaultTimeout(eventWait);
  return { phone: laptop, page: await laptop.newPage() };
}

/**
 * Lets the next `method` request to `url` reach the server, which does it,
 * and loses its answer on the way back; the ones after go through. The
 * number of such requests that reached the server, as the journey goes on.
 */
async function loseNextAnswer(page, url, method) {
  const sent = { count: 0 };
  let lose = true;
  await page.route(url, async (route) => {
    if (route.request().method() !== method) return route.fallback();
    sent.count++;
    if (!lose) return route.fallback();
    lose = false;
    await route.fetch();
    await route.abort('connectionreset');
  });
  return sent;
}

const journeys = {
  async 'lost answers on phones and a laptop: a typed row saved once and said Saved, a typed row deleted with its Undo, a reconciliation finished once'({ page, context, base }) {
    await onSite(page, base);
    await api(page, 'POST', '/api/envelopes', { name: 'Groceries' });
    for (const size of sizes) {
      const at = (what) => `${size.width}x${size.height}: ${what}`;
      const touch = size.width < 600;
      const press = (locator) => (touch ? locator.tap() : locator.click());
      const checking = await api(page, 'POST', '/api/accounts', { name: `Checking ${size.width}`, type: 'checking' });
      const rows = async (payee) => (await api(page, 'GET', `/api/accounts/${checking.id}/transactions`)).filter((t) => t.payee === payee);
      const typed = await api(page, 'POST', `/api/accounts/${checking.id}/transactions`, { date: '2026-12-20', payee: 'Bus fare', amountCents: -275, status: 'pending' });
      const { phone, page: p } = await pageAt(context, size);
      try {
        await p.goto(`${base}/accounts/${checking.id}`);
        await table(p).waitFor();

        // Add transaction: CORNER BAKERY -8.40 on Groceries, its answer lost.
        const saves = await loseNextAnswer(p, `**/api/accounts/${checking.id}/transactions`, 'POST');
        await press(p.getByRole('button', { name: 'Add transaction' }));
        const add = p.getByTestId('add-row');
        await add.getByPlaceholder('Payee').fill('CORNER BAKERY');
        await add.getByLabel('Amount', { exact: true }).fill('-8.40');
        const envelope = add.getByRole('combobox', { name: 'Envelope' });
        await press(envelope);
        await envelope.fill('Groceries');
        await press(p.getByRole('listbox').getByRole('option', { name: 'Groceries', exact: true }));
        await press(add.getByRole('button', { name: 'Save' }));
        await add.waitFor({ state: 'detached' });
        await p.getByRole('status').filter({ hasText: 'Saved "CORNER BAKERY", -$8.40.' }).waitFor();
        assert.ok(saves.count >= 2, at('the save was sent again'));
        assert.equal((await rows('CORNER BAKERY')).length, 1, at('one row in the book'));
        assert.equal(await txRow(p, 'CORNER BAKERY').count(), 1, at('one row in the register'));
        await p.getByTestId('account-balance').filter({ hasText: '-$11.15' }).waitFor();
        assert.equal(await p.getByRole('alert').count(), 0, at('nothing is called a failure'));

        // A typed row deleted, its answer lost: gone once, with its Undo.
        const deletes = await loseNextAnswer(p, `**/api/transactions/${typed.id}?*`, 'DELETE');
        await press(txRow(p, 'Bus fare').getByRole('button', { name: 'Delete' }));
        await txRow(p, 'Bus fare').waitFor({ state: 'detached' });
        const undo = p.getByRole('status').filter({ hasText: 'Deleted "Bus fare".' }).getByRole('button', { name: 'Undo' });
        await undo.waitFor();
        assert.ok(deletes.count >= 2, at('the delete was sent again'));
        assert.equal((await rows('Bus fare')).length, 0, at('the row is gone from the book'));
        assert.equal(await p.getByText('transaction not found').count(), 0, at('no "not found"'));
        await press(undo);
        await txRow(p, 'Bus fare').waitFor();
        assert.equal((await rows('Bus fare')).length, 1, at('Undo brings it back once'));

        // A reconciliation's Finish, its answer lost: completed once, and the page says so.
        await p.goto(`${base}/accounts/${checking.id}/reconcile`);
        await p.getByRole('heading', { name: 'Reconciliation History' }).waitFor();
        await press(p.getByRole('button', { name: 'Create reconciliation' }));
        await p.getByLabel('Statement start date', { exact: true }).fill('2026-12-01');
        await p.getByLabel('Statement end date', { exact: true }).fill('2026-12-31');
        await p.getByPlaceholder('e.g. 1234.56').first().fill('0.00');
        await p.getByPlaceholder('e.g. 1234.56').nth(1).fill('-11.15');
        await p.getByLabel('Auto-finish if balanced').uncheck();
        await press(p.getByRole('button', { name: 'Start reconciling' }));
        for (const row of await rows('CORNER BAKERY').then(async (a) => [...a, ...(await rows('Bus fare'))])) {
          const tick = p.locator(`#txn-${row.id} input[type=checkbox]`);
          if (!(await tick.isChecked())) await press(tick);
        }
        await p.waitForFunction(() => document.querySelector('[data-testid=difference]')?.textContent === '$0.00');
        const finishes = await loseNextAnswer(p, '**/api/reconciliations/*/finish', 'POST');
        await press(p.getByRole('button', { name: 'Finish reconciliation' }));
        await p.getByText('Reconciliation completed.').waitFor();
        assert.ok(finishes.count >= 2, at('the finish was sent again'));
        assert.equal(await p.getByText('Failed to finish reconciliation').count(), 0, at('no failure said'));
        assert.equal(await p.getByText('already completed').count(), 0, at('no "already completed"'));
        const history = await api(page, 'GET', `/api/accounts/${checking.id}/reconciliations`);
        const list = Array.isArray(history) ? history : history.reconciliations ?? [];
        assert.equal(list.filter((r) => r.completedAt).length, 1, at('one reconciliation completed'));
      } finally {
        await phone.close();
      }
    }
  },

  async 'lost answer on a laptop: Stuff Amount moves the money once and says so in money'({ page, base }) {
    await onSite(page, base);
    const checking = await api(page, 'POST', '/api/accounts', { name: 'Checking', type: 'checking' });
    const envelopes = await api(page, 'GET', '/api/envelopes');
    const income = (Array.isArray(envelopes) ? envelopes : envelopes.envelopes).find((e) => e.systemKind === 'income');
    await api(page, 'POST', `/api/accounts/${checking.id}/transactions`, {
      date: '2026-12-01', payee: 'Salary', amountCents: 100000, status: 'cleared', envelopeAllocations: [{ envelopeId: income.id, amountCents: 100000 }],
    });
    const groceries = await api(page, 'POST', '/api/envelopes', { name: 'Groceries' });
    await page.setViewportSize({ width: 1366, height: 768 });
    await page.goto(base + '/budget');
    const row = page.getByTestId('sidebar').locator('a.row').filter({ hasText: 'Groceries' });
    await row.click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Stuff Amount…' }).click();
    const stuff = page.getByRole('dialog', { name: 'Stuff "Groceries" from Income' });
    await stuff.getByPlaceholder('Amount').fill('25');
    const sent = await loseNextAnswer(page, '**/api/envelopes/*/stuff-from-income', 'POST');
    await stuff.getByRole('button', { name: 'Stuff' }).click();
    await stuff.waitFor({ state: 'detached' });
    await page.getByRole('status').filter({ hasText: 'Moved $25.00 from Income to Groceries.' }).waitFor();
    assert.ok(sent.count >= 2, 'the stuff was sent again');
    assert.equal((await api(page, 'GET', `/api/envelopes/${groceries.id}`)).balanceCents, 2500, '25.00 moved, once');
    assert.equal(await page.getByText('Failed to stuff from Income').count(), 0);
  },
};

export const retriedJourneys = signedInJourneys(journeys);
