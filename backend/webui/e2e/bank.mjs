// Journeys of the bank connection: connecting through the loopback bank of
// mockBank.mjs, the accounts it reports, syncs and their questions, and the
// account settings page with its bank block.
import assert from 'node:assert/strict';
import { api } from './seed.mjs';
import { answersTaken, countAnswers, landsOn, onSite, settled, signedIn, signedInJourneys } from './journeys.mjs';
import { bankAccount, startMockBank } from './mockBank.mjs';
import { memberPage } from './feedback.mjs';
import { cardPatterns, cardStatement, pick } from './imports.mjs';
import { completed } from './reconcile.mjs';

/** The date `n` days before today, as the server stores dates. */
const daysAgo = (n) => new Date(Date.now() - n * 86_400_000).toISOString().slice(0, 10);

const section = (page) => page.locator('details#simplefin');
const reported = (page, name) => page.locator(`tr[data-reported-account="${name}"]`);
const card = (page, text) => page.locator('article.question').filter({ hasText: text });
const sidebarButton = (page) => page.getByTestId('sidebar').getByRole('button', { name: 'Download transactions from your bank' });

async function connect(page, mock, name) {
  return api(page, 'POST', '/api/simplefin/connect', { setupToken: mock.token(name), confirmReplace: false });
}

/** A sync started over the API, once the server has finished it. */
async function syncOver(page) {
  const { jobId } = await api(page, 'POST', '/api/simplefin/sync', {});
  const job = await settled(
    () => api(page, 'GET', `/api/jobs/${jobId}`),
    (j) => j.status !== 'running',
  );
  assert.equal(job.status, 'completed', JSON.stringify(job));
}

/** Holds every read of a job until `release` is called: the page shows a sync that is still running. */
async function holdJobs(page) {
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route('**/api/jobs/*', async (route) => {
    await held;
    await route.continue();
  });
  return release;
}

/** Each run gets its own loopback bank, closed when it ends. */
function withBank(run) {
  return async (args) => {
    const mock = await startMockBank();
    try {
      await run({ ...args, mock });
    } finally {
      await mock.close();
    }
  };
}

const journeys = {
  async 'bank connection: the links to its settings among words are underlined, not told by colour alone'({ page, base }) {
    await onSite(page, base);
    const made = await api(page, 'POST', '/api/accounts', { name: 'Everyday', type: 'checking' });
    await page.goto(`${base}/accounts/${made.id}/settings`);
    const link = page.getByRole('link', { name: 'Settings → Bank connection (SimpleFIN)' });
    await link.waitFor();
    assert.equal(await link.evaluate((a) => getComputedStyle(a).textDecorationLine), 'underline');
  },

  'bank: a refused token shows why, a good one connects, replacing asks first; a member may sync but not administer': withBank(async ({ page, base, context, mock }) => {
    mock.bank.accounts = [
      bankAccount({ id: 'ACT-9001', name: 'Rewards Visa', balance: '-120.50' }),
      bankAccount({ id: 'ACT-9002', name: 'Joint Savings', balance: '2500.00' }),
    ];
    await onSite(page, base);
    await page.goto(base + '/settings#simplefin');
    const s = section(page);
    await s.getByLabel('Setup token').fill(mock.refusedToken('stale'));
    await s.getByRole('button', { name: 'Connect', exact: true }).click();
    await s.getByText('SimpleFIN did not accept the setup token: it may be invalid, expired or already used', { exact: false }).waitFor();

    await s.getByLabel('Setup token').fill(mock.token('first'));
    await s.getByRole('button', { name: 'Connect', exact: true }).click();
    await s.getByText(/^Connected since /).waitFor();
    await reported(page, 'Rewards Visa').getByText('…9001').waitFor();
    await reported(page, 'Joint Savings').waitFor();
    assert.equal(await s.getByLabel('Setup token').inputValue(), '', 'the used token is not kept in the field');

    // Replacing asks first; only the confirmation sends the flag.
    const sent = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/api/simplefin/connect')) sent.push(r.postDataJSON());
    });
    await s.getByLabel('Setup token').fill(mock.token('second'));
    await s.getByRole('button', { name: 'Replace connection' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Replace the SimpleFIN connection?').waitFor();
    assert.deepEqual(sent, [], 'nothing is sent before the replacement is confirmed');
    await dialog.getByRole('button', { name: 'Replace' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(
      sent.map((b) => b.confirmReplace),
      [true],
    );

    // A member: the table and the sync, nothing of the connection itself.
    const member = await memberPage(page, context.browser(), base);
    try {
      await member.goto(base + '/settings#simplefin');
      const ms = section(member);
      await reported(member, 'Rewards Visa').waitFor();
      await ms.getByRole('button', { name: 'Sync now' }).waitFor();
      assert.equal(await ms.getByRole('button', { name: 'Disconnect' }).count(), 0);
      assert.equal(await ms.getByLabel('Setup token').count(), 0);
      assert.equal(await ms.getByText('Replace the connection').count(), 0);

      await api(page, 'DELETE', '/api/simplefin');
      await member.reload();
      await ms.getByText('Only an administrator can connect this book.').waitFor();
      assert.equal(await ms.getByLabel('Setup token').count(), 0);
    } finally {
      await member.context().close();
    }
  }),

  'bank: a new account from a reported one starts with the guessed type and records what waited; the book above the bank shows the difference': withBank(
    async ({ page, base, mock }) => {
      mock.bank.accounts = [
        bankAccount({ id: 'ACT-1001', name: 'Rewards Visa', balance: '-50.00', transactions: [{ id: 'v1', date: daysAgo(3), amount: '-50.00', description: 'BOOK SHOP' }] }),
        bankAccount({
          id: 'ACT-1002',
          name: 'Joint Savings',
          balance: '2500.00',
          transactions: [
            { id: 's1', date: daysAgo(5), amount: '100.00', description: 'INTEREST' },
            { id: 's2', date: daysAgo(4), amount: '-40.00', description: 'FEE' },
          ],
        }),
      ];
      await onSite(page, base);
      await connect(page, mock, 'one');
      await syncOver(page);
      await page.goto(base + '/settings#simplefin');

      const visa = reported(page, 'Rewards Visa');
      await visa.getByText('1 waiting').waitFor();
      await visa.getByRole('button', { name: 'Create account' }).click();
      assert.equal((await visa.getByRole('combobox', { name: 'Account type' }).textContent()).replace('▾', '').trim(), 'Credit Card');
      await visa.getByRole('button', { name: 'Cancel' }).click();

      const savings = reported(page, 'Joint Savings');
      await savings.getByText('2 waiting').waitFor();
      await savings.getByRole('button', { name: 'Create account' }).click();
      assert.equal((await savings.getByRole('combobox', { name: 'Account type' }).textContent()).replace('▾', '').trim(), 'Savings');
      assert.equal(await savings.getByRole('textbox', { name: 'Account name' }).inputValue(), 'Joint Savings');
      await savings.getByRole('button', { name: 'Create', exact: true }).click();
      await savings.getByRole('button', { name: 'Unlink' }).waitFor();
      await savings.getByText('matches').waitFor();

      // The waiting transactions are in the new account, and the sidebar shows its balance.
      const made = (await api(page, 'GET', '/api/accounts')).find((a) => a.name === 'Joint Savings');
      assert.equal(made.type, 'savings');
      const payees = (await api(page, 'GET', `/api/accounts/${made.id}/transactions`)).map((t) => t.payee);
      assert.ok(payees.includes('INTEREST') && payees.includes('FEE'), payees.join(', '));
      await page.getByTestId('sidebar').locator(`a[data-account-id="${made.id}"]`).getByText('$2,500.00').waitFor();

      // 50.00 more in the book than at the bank.
      await api(page, 'POST', `/api/accounts/${made.id}/transactions`, { date: daysAgo(1), payee: 'Cash deposit', amountCents: 5000, status: 'cleared' });
      await page.reload();
      await reported(page, 'Joint Savings').getByText('+$50.00').waitFor();
      assert.match(await reported(page, 'Joint Savings').innerText(), /\+\$50\.00 vs bank/);
    },
  ),

  'bank: Sync now shows progress, then the questions; a merge leaves one transaction, a decision made elsewhere is refused': withBank(async ({ page, base, mock }) => {
    await onSite(page, base);
    const everyday = await api(page, 'POST', '/api/accounts', { name: 'Everyday', type: 'checking' });
    for (const [days, payee, amountCents] of [
      [3, 'Coffee Shop', -1234],
      [4, 'Grocer', -4500],
    ])
      await api(page, 'POST', `/api/accounts/${everyday.id}/transactions`, { date: daysAgo(days), payee, amountCents, status: 'cleared' });
    mock.bank.accounts = [
      bankAccount({
        id: 'ACT-3003',
        name: 'Everyday Checking',
        balance: '1000.00',
        transactions: [
          { id: 't1', date: daysAgo(3), amount: '-12.34', description: 'COFFEE SHOP 42' },
          { id: 't2', date: daysAgo(4), amount: '-45.00', description: 'GROCER MARKET' },
        ],
      }),
    ];
    const { accounts } = await connect(page, mock, 'one');
    await api(page, 'PUT', `/api/simplefin/accounts/${accounts[0].id}/link`, { accountId: everyday.id });

    await page.goto(base + '/settings#simplefin');
    const s = section(page);
    const release = await holdJobs(page);
    await s.getByRole('button', { name: 'Sync now' }).click();
    await s.getByText('Starting…').waitFor();
    assert.ok(await s.getByRole('button', { name: 'Syncing…' }).isDisabled());
    release();
    await landsOn(page, '/settings/simplefin/sync');
    await page.getByRole('heading', { name: 'Sync results' }).waitFor();
    await page.getByText('Completed', { exact: true }).waitFor();
    await card(page, 'COFFEE SHOP 42').getByRole('heading', { name: 'Is this the same transaction?' }).waitFor();

    // Decided in another tab meanwhile: the server refuses it here.
    const { items } = await api(page, 'GET', '/api/simplefin/review');
    const grocer = items.find((i) => i.transaction.payee === 'GROCER MARKET');
    await api(page, 'POST', `/api/simplefin/review/${grocer.id}/decide`, { decision: 'kept' });
    await card(page, 'GROCER MARKET').getByRole('button', { name: 'Keep both' }).click();
    await card(page, 'GROCER MARKET').getByText("that decision doesn't apply to this item").waitFor();

    await card(page, 'COFFEE SHOP 42').getByRole('button', { name: "Merge — it's the same" }).click();
    await page.getByText('Nothing needs a decision. Everything the bank reported is in the book.').waitFor();
    assert.equal(await page.locator('article.question').count(), 0);
    const coffee = (await api(page, 'GET', `/api/accounts/${everyday.id}/transactions`)).filter((t) => t.amountCents === -1234);
    assert.deepEqual(
      coffee.map((t) => t.payee),
      ['Coffee Shop'],
    );

    await page.getByRole('link', { name: 'Done' }).click();
    await landsOn(page, '/settings');
    assert.equal(new URL(page.url()).hash, '#simplefin');
  }),

  'bank: a job the server forgot ends the sync as failed and frees the controls; another sync within a minute is refused with the wait': withBank(
    async ({ page, base, mock }) => {
      mock.bank.accounts = [bankAccount({ id: 'ACT-4004', name: 'Everyday Checking', balance: '10.00' })];
      await onSite(page, base);
      await connect(page, mock, 'one');
      await page.goto(base + '/settings#simplefin');
      const s = section(page);
      await page.route('**/api/jobs/*', (route) => route.fulfill({ status: 404, json: { error: 'job not found' } }));
      await s.getByRole('button', { name: 'Sync now' }).click();
      await s.getByText('The sync failed').waitFor();
      const syncNow = s.getByRole('button', { name: 'Sync now' });
      assert.ok(await syncNow.isEnabled());
      assert.ok(await sidebarButton(page).isEnabled());
      await page.unroute('**/api/jobs/*');

      // The server's own run ends on its own; a start within the minute after
      // it is refused with the wait. On a slow machine the minute may have
      // passed by the click: that sync runs, and the next start comes right
      // after it.
      const refusal = s.getByText(/A sync ran a moment ago\. Try again in \d+ seconds\./);
      const results = page.getByRole('heading', { name: 'Sync results' });
      for (let tries = 1; ; tries++) {
        await settled(
          () => api(page, 'GET', '/api/simplefin'),
          (c) => !c.syncRunning,
        );
        await syncNow.click();
        await refusal.or(results).waitFor();
        if (await refusal.isVisible()) break;
        assert.ok(tries < 3, 'a start right after a sync ran is refused');
        await page.goto(base + '/settings#simplefin');
      }
    },
  ),

  'bank: after a sync the bank failed, the results never say the book holds everything it reported': withBank(async ({ page, base, mock }) => {
    mock.bank.accounts = [bankAccount({ id: 'ACT-6006', name: 'Everyday Checking', balance: '10.00' })];
    await onSite(page, base);
    await connect(page, mock, 'one');
    mock.bank.failWith = 500;
    const { jobId } = await api(page, 'POST', '/api/simplefin/sync', {});
    await settled(
      () => api(page, 'GET', `/api/jobs/${jobId}`),
      (j) => j.status !== 'running',
    );
    await page.goto(base + '/settings/simplefin/sync');
    await page.getByText('Failed', { exact: true }).waitFor();
    await page.getByText(/This sync did not finish, so the book may not hold everything the bank reported/).waitFor();
    assert.equal(await page.getByText('Everything the bank reported is in the book.').count(), 0);
  }),

  "bank: the sidebar's download button is busy while the sync runs and ends on the results page": withBank(async ({ page, base, mock }) => {
    mock.bank.accounts = [bankAccount({ id: 'ACT-5005', name: 'Everyday Checking', balance: '10.00' })];
    await onSite(page, base);
    await connect(page, mock, 'one');
    await signedIn(page, base);
    const release = await holdJobs(page);
    await sidebarButton(page).click();
    await page.getByTestId('sidebar').getByTitle('Downloading transactions…').waitFor();
    assert.ok(await sidebarButton(page).isDisabled());
    release();
    await landsOn(page, '/settings/simplefin/sync');
    await page.getByText('Completed', { exact: true }).waitFor();
    await page.getByTestId('sidebar').getByTitle('Download transactions from your bank (SimpleFIN)').waitFor();
  }),

  "bank: a transfer's side reported for another amount, a hold the bank no longer reports and an account apart from the bank each have their own heading and words": withBank(
    async ({ page, base, mock }) => {
      mock.bank.accounts = [bankAccount({ id: 'ACT-7007', name: 'Everyday Checking', balance: '10.00' })];
      await onSite(page, base);
      const everyday = await api(page, 'POST', '/api/accounts', { name: 'Everyday', type: 'checking' });
      const line = await api(page, 'POST', `/api/accounts/${everyday.id}/transactions`, { date: daysAgo(2), payee: 'TRANSFER TO SAVINGS', amountCents: -50000, status: 'cleared' });
      const hold = await api(page, 'POST', `/api/accounts/${everyday.id}/transactions`, { date: daysAgo(1), payee: 'CORNER CAFE', amountCents: -3000, status: 'pending' });
      await connect(page, mock, 'one');
      await syncOver(page);
      // The two questions as the server words them (each takes a second sync
      // a minute apart to arise, so the review's answer carries them here).
      const reported = (amountCents, description) => ({ date: line.date, amountCents, description, pending: false });
      await page.route('**/api/simplefin/review', async (route) => {
        const answer = await (await route.fetch()).json();
        answer.items = [
          ...answer.items,
          { id: 'leg', kind: 'transfer_leg_diff', transaction: line, reported: reported(-51000, 'TRANSFER TO SAVINGS'), createdAt: line.createdAt },
          { id: 'apart', kind: 'balance_diff', transaction: line, reported: reported(6000, "the account stands 60.00 below the bank's balance"), createdAt: line.createdAt },
          { id: 'gone', kind: 'hold_gone', transaction: hold, createdAt: line.createdAt },
        ];
        await route.fulfill({ json: answer });
      });
      await page.goto(base + '/settings/simplefin/sync');
      await page.getByRole('heading', { name: 'Transfers the bank reports for another amount' }).waitFor();
      await page.getByRole('heading', { name: "Accounts apart from the bank's balance" }).waitFor();
      assert.equal(await page.getByRole('heading', { name: 'Reconciled transactions the bank reports differently' }).count(), 0);
      const leg = card(page, 'one side of a transfer');
      await leg.getByRole('heading', { name: 'The bank reports another amount for one side of a transfer' }).waitFor();
      await leg.getByText('unpair the transfer first, then accept').waitFor();
      await leg.getByText('-$510.00').waitFor();
      const apart = card(page, 'stands $60.00 below');
      await apart.getByRole('heading', { name: "The account stands apart from the bank's balance" }).waitFor();
      await apart.getByText('moves the account\'s opening balance by $60.00').waitFor();
      await apart.getByRole('button', { name: "Bring it to the bank's balance" }).waitFor();
      await page.getByRole('heading', { name: 'Holds the bank no longer reports' }).waitFor();
      const gone = card(page, 'no longer reports it');
      await gone.getByRole('heading', { name: 'The bank no longer reports this hold' }).waitFor();
      await gone.getByText('CORNER CAFE').waitFor();
      await gone.getByText('-$30.00').waitFor();
      await gone.getByRole('button', { name: 'Take it out of the book' }).waitFor();
      await gone.getByRole('button', { name: 'Keep it' }).waitFor();
    },
  ),

  'bank: the sync run card fits a 360-px phone, every count on screen': withBank(async ({ page, base, mock }) => {
    mock.bank.accounts = [
      bankAccount({
        id: 'ACT-6006',
        name: 'Household Everyday Checking With A Rather Long Name',
        balance: '10.00',
        transactions: [{ id: 'p1', date: daysAgo(2), amount: '-3.00', description: 'BAKERY' }],
      }),
    ];
    await onSite(page, base);
    await connect(page, mock, 'one');
    await syncOver(page);
    await page.setViewportSize({ width: 360, height: 740 });
    await page.goto(base + '/settings/simplefin/sync');
    const run = page.locator('.run');
    await run.getByText('Completed', { exact: true }).waitFor();
    const card = await run.boundingBox();
    assert.ok(card.x >= 0 && card.x + card.width <= 360, `the card spans ${card.x}..${card.x + card.width}`);
    const cells = [run.getByText(/Household Everyday Checking/), ...['Recorded', 'Waiting', 'Refused'].map((l) => run.locator(`td[data-label="${l}"]`))];
    for (const cell of cells) {
      await cell.waitFor();
      const box = await cell.boundingBox();
      assert.ok(box.x >= card.x && box.x + box.width <= card.x + card.width, `a cell spans ${box.x}..${box.x + box.width}`);
    }
    assert.equal((await run.locator('td[data-label="Waiting"]').innerText()).trim(), '1');
  }),

  'account settings: day checks send nothing, a checking account saves no payment day, a cleared institution goes; the initial balance derived, then a reconciled one replaced': async ({
    page,
    base,
  }) => {
    await onSite(page, base);
    const made = await api(page, 'POST', '/api/accounts', { name: 'Travel Card', type: 'credit_card', institution: 'First Bank' });
    for (const [days, amountCents] of [
      [10, -15000],
      [5, -5000],
    ])
      await api(page, 'POST', `/api/accounts/${made.id}/transactions`, { date: daysAgo(days), payee: 'Shop', amountCents, status: 'cleared' });
    const puts = [];
    const ibPosts = [];
    page.on('request', (r) => {
      const path = new URL(r.url()).pathname;
      if (r.method() === 'PUT' && path === `/api/accounts/${made.id}`) puts.push(r.postDataJSON());
      if (r.method() === 'POST' && path === `/api/accounts/${made.id}/initial-balance`) ibPosts.push(r.postDataJSON());
    });
    await page.goto(`${base}/accounts/${made.id}/settings`);
    await page.getByRole('link', { name: '← Travel Card' }).waitFor();

    // A bad payment day and a bad statement day by turns: each check shows its own message.
    const statementDay = page.getByPlaceholder('e.g. 15');
    const save = page.getByRole('button', { name: 'Save changes' });
    await page.getByPlaceholder('e.g. 25').fill('40');
    for (const bad of ['0', '32', '1.5']) {
      await statementDay.fill('');
      await save.click();
      await page.getByText('Payment day must be between 1 and 31').waitFor();
      await statementDay.fill(bad);
      await save.click();
      await page.getByText('Statement day must be between 1 and 31').waitFor();
    }
    assert.deepEqual(puts, [], 'nothing was sent');

    await statementDay.fill('');
    await page.getByPlaceholder('e.g. 25').fill('20');
    await pick(page, page.getByRole('combobox', { name: 'Type' }), 'Checking');
    assert.equal(await page.getByPlaceholder('e.g. 25').count(), 0, 'a checking account has no payment day');
    await page.getByRole('combobox', { name: 'Institution (optional)' }).fill('');
    await save.click();
    await page.getByText('Saved', { exact: true }).waitFor();
    assert.equal(puts.length, 1);
    assert.deepEqual([puts[0].type, puts[0].statementDay, puts[0].paymentDay, 'institution' in puts[0]], ['checking', null, null, false]);
    const stored = await api(page, 'GET', `/api/accounts/${made.id}`);
    assert.deepEqual([stored.type, stored.institution ?? null, stored.paymentDay ?? null], ['checking', null, null]);

    // No initial balance, transactions of -200.00: a balance of 1,000.00 now needs 1,200.00 at the start.
    await page.getByRole('button', { name: 'Set initial balance' }).click();
    await page.getByLabel('Date', { exact: true }).fill(daysAgo(30));
    await page.getByPlaceholder('e.g. 4321.00').fill('1,000.00');
    assert.equal(await page.getByPlaceholder('e.g. 1234.56').inputValue(), '1200.00');
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByText(/^Set the initial balance to \$1,200\.00 as of .+\?$/).waitFor();
    await page.getByRole('button', { name: 'Confirm' }).click();
    await page.getByText(/^\$1,200\.00 as of /).waitFor();
    assert.equal(ibPosts.length, 1);
    assert.equal('deleteReconciliationId' in ibPosts[0], false);

    // Once reconciled, replacing it warns and names the reconciliation to delete.
    const opening = (await api(page, 'GET', `/api/accounts/${made.id}`)).initialBalanceTransactionId;
    const rec = await completed(page, made.id, null, daysAgo(20), 0, 120000, [opening]);
    await page.reload();
    await page.getByRole('button', { name: 'Replace' }).click();
    await page.getByPlaceholder('e.g. 1234.56').fill('1300.00');
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByText('The current initial balance is part of a completed reconciliation — replacing it will also delete that reconciliation.').waitFor();
    await page.getByRole('button', { name: 'Confirm' }).click();
    await page.getByText(/^\$1,300\.00 as of /).waitFor();
    assert.equal(ibPosts[1].deleteReconciliationId, rec.id);
  },

  "account settings: of two quick changes of the page's account only the second one's data shows": async ({ page, base }) => {
    await onSite(page, base);
    const first = await api(page, 'POST', '/api/accounts', { name: 'First Account', type: 'checking' });
    const second = await api(page, 'POST', '/api/accounts', { name: 'Second Account', type: 'savings' });
    // The first account's own answer is held until the page has moved on to the second.
    await countAnswers(page, `/api/accounts/${first.id}`);
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route(`**/api/accounts/${first.id}`, async (route) => {
      await held;
      await route.continue();
    });
    await page.goto(`${base}/accounts/${first.id}/settings`);
    await page.getByRole('link', { name: '← Account' }).waitFor();
    await page.getByTestId('sidebar').locator(`a[data-account-id="${second.id}"]`).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Settings…' }).click();
    await page.getByRole('link', { name: '← Second Account' }).waitFor();
    release();
    // Both answers of the first load taken in (its patterns and the account): the page stays with the second.
    assert.equal(
      await settled(
        () => answersTaken(page),
        (n) => n === 2,
      ),
      2,
    );
    assert.equal(await page.getByRole('link', { name: /^← / }).innerText(), '← Second Account');
    assert.equal(await page.locator('form.details input[type="text"]').first().inputValue(), 'Second Account');
  },

  'account settings: a PDF pattern needs four digits before anything is sent; a saved edit replaces the row; its format is a link': async ({ page, base }) => {
    await onSite(page, base);
    const profile = await api(page, 'POST', '/api/pdf-import-profiles', {
      name: 'Example Card',
      patterns: cardPatterns,
      signConvention: 'signed',
      skipZeroAmountRows: false,
      amountsReversed: false,
    });
    const made = await api(page, 'POST', '/api/accounts', { name: 'Card', type: 'credit_card' });
    await api(page, 'POST', '/api/accounts/import/pdf', {
      filename: 'card.pdf',
      content: cardStatement().toString('base64'),
      assignments: [{ reference: '4242', accountId: made.id }],
      profileId: profile.id,
    });
    const [signature] = await api(page, 'GET', `/api/accounts/${made.id}/import-signatures`);
    assert.equal(signature?.reference, '4242');
    const puts = [];
    page.on('request', (r) => {
      if (r.method() === 'PUT' && r.url().includes('/import-signatures/')) puts.push(r.postDataJSON());
    });

    await page.goto(`${base}/accounts/${made.id}/settings`);
    const row = page.locator('table.patterns tbody tr');
    await row.getByRole('link', { name: 'Example Card' }).waitFor();
    await row.getByRole('button', { name: 'Edit', exact: true }).click();
    const reference = row.getByLabel('Last four digits of the account number');
    await reference.fill('12a4');
    await row.getByRole('button', { name: 'Save' }).click();
    await row.getByText('A statement is recognised by the last four digits of its account number.').waitFor();
    assert.deepEqual(puts, []);

    await reference.fill('9876');
    await row.getByRole('button', { name: 'Save' }).click();
    await row.getByRole('button', { name: 'Edit', exact: true }).waitFor();
    assert.match(await row.getByTitle('Edit this pattern').innerText(), /9876/);
    assert.deepEqual([puts.length, puts[0].reference, puts[0].profileId], [1, '9876', profile.id]);

    await row.getByRole('link', { name: 'Example Card' }).click();
    await landsOn(page, `/settings/pdf-profiles/${profile.id}`);
  },

  "account settings: the bank block links a reported account, records what waited and compares the balances": withBank(async ({ page, base, mock }) => {
    mock.bank.accounts = [
      bankAccount({
        id: 'ACT-6006',
        name: 'Card Account',
        balance: '-30.00',
        transactions: [
          { id: 'c1', date: daysAgo(6), amount: '-10.00', description: 'PARKING' },
          { id: 'c2', date: daysAgo(5), amount: '-20.00', description: 'LUNCH' },
        ],
      }),
    ];
    await onSite(page, base);
    const made = await api(page, 'POST', '/api/accounts', { name: 'Everyday', type: 'checking' });
    await connect(page, mock, 'one');
    await syncOver(page);
    await page.goto(`${base}/accounts/${made.id}/settings`);
    await page.getByText('Not linked to a bank account.', { exact: false }).waitFor();
    await pick(page, page.getByRole('combobox', { name: 'Reported account' }), 'Harbour Bank — Card Account');
    await page.getByRole('button', { name: 'Link', exact: true }).click();
    await page.getByText('Recorded 2 transactions that had been waiting.').waitFor();
    await page.getByText(/^Linked to Card Account at Harbour Bank$/).waitFor();
    await page.getByText(' · matches the book', { exact: false }).waitFor();
  }),
};

export const bankJourneys = signedInJourneys(journeys, () => ({ SIMPLEFIN_ALLOW_PRIVATE: '1' }));
