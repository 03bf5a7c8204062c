// Tables on a phone (390 × 844, and 360 × 800): no column squeezes its
// content. In the register a payee is read on one line, an amount whole, and
// a table wider than the window scrolls sideways instead; the reconciliation
// and the import review stack each row's cells, its amount (and envelope) in
// sight, no sideways swipe; the import review's Accept button stays near.
import assert from 'node:assert/strict';
import { onSite, phoneIn, settled, signedInJourneys } from './journeys.mjs';
import { lowContrasts } from './contrast.mjs';
import { api, createEach } from './seed.mjs';

const phone = { width: 390, height: 844 };

// Payees as banks print them: long, several words, some without a space.
const payees = [
  'PAYROLL ACME MANUFACTURING DIRECT DEP',
  'CORNER MARKET #1234 SPRINGFIELD',
  'ELECTRIC-COMPANY-AUTOPAY',
  'COFFEE HOUSE DOWNTOWN',
  'PHARMACY 0042 MAIN STREET',
  'TRANSFER TO SAVINGS 9981',
];
const rows = Array.from({ length: 30 }, (_, i) => ({
  date: `2026-03-${String(1 + (i % 28)).padStart(2, '0')}`,
  payee: payees[i % payees.length],
  amountCents: i % 6 === 0 ? 284_317 : -(1_000 + i * 137),
}));

/**
 * What squeezes in the page's tables: cells whose text is cut, or broken
 * inside a word, and payee cells that take more than one line. Measured in
 * the page, for the tables `selector` finds.
 */
async function squeezed(page, selector, payeeColumn) {
  return page.evaluate(
    ({ selector, payeeColumn }) => {
      const faults = [];
      const tables = document.querySelectorAll(selector);
      if (![...tables].some((t) => t.querySelector('tbody tr td'))) faults.push(`no rows in ${selector}`);
      for (const table of tables) {
        const heads = [...table.querySelectorAll('thead th')].map((th) => th.textContent.trim());
        // A sortable head's text carries its arrow after the label.
        const payeeAt = heads.findIndex((h) => h.startsWith(payeeColumn));
        if (payeeAt < 0) faults.push(`no "${payeeColumn}" column among ${JSON.stringify(heads)}`);
        for (const tr of table.querySelectorAll('tbody tr')) {
          [...tr.children].forEach((td, i) => {
            // Text that does not fit its cell's box is cut (the amount "$2,8").
            if (td.scrollWidth > td.clientWidth + 1) faults.push(`cut: "${td.textContent.trim()}" (${td.scrollWidth} > ${td.clientWidth})`);
            // A word broken across lines: a line box of the cell's text ends inside a word.
            const walker = document.createTreeWalker(td, NodeFilter.SHOW_TEXT);
            for (let n; (n = walker.nextNode()); ) {
              const text = n.textContent;
              for (const m of text.matchAll(/[^\s-]+-?/g)) {
                const range = document.createRange();
                range.setStart(n, m.index);
                range.setEnd(n, m.index + m[0].length);
                if (range.getClientRects().length > 1) faults.push(`broken word: "${m[0]}"`);
              }
            }
            // A row stacked for the phone wraps its payee between words; a table's row keeps it on one line.
            if (i === payeeAt && getComputedStyle(tr).display === 'table-row') {
              const line = parseFloat(getComputedStyle(td).lineHeight) || 20;
              const range = document.createRange();
              range.selectNodeContents(td.firstElementChild ?? td);
              const height = range.getBoundingClientRect().height;
              if (height > line * 1.5) faults.push(`payee on ${Math.round(height / line)} lines: "${td.textContent.trim()}"`);
            }
          });
        }
      }
      return faults;
    },
    { selector, payeeColumn },
  );
}

/** How far down the page's scrolling content `locator` sits, in pixels. */
async function depth(page, locator) {
  return locator.evaluate((el) => {
    const content = el.closest('main.content');
    return el.getBoundingClientRect().top - content.getBoundingClientRect().top + content.scrollTop;
  });
}

/** The window's own width is never exceeded by the page: only tables scroll sideways. */
async function pageFitsWindow(page) {
  return page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1);
}

/**
 * What of a table's drawn rows is out of a phone's sight: for each row `rows`
 * finds, each of the cells `cells` names (a selector within the row) that is
 * missing or reaches past the window's sides, or that does not share a line
 * with the row's first cell named (its tick box or payee); and any box of the
 * page from the main area inward that scrolls sideways. Read in the page.
 */
async function outOfSight(page, rows, cells) {
  return page.evaluate(
    ({ rows, cells }) => {
      const faults = [];
      const found = [...document.querySelectorAll(rows)];
      if (found.length === 0) faults.push(`no rows: ${rows}`);
      for (const tr of found) {
        const boxes = cells.map((c) => [c, tr.querySelector(c)?.getBoundingClientRect()]);
        const [, first] = boxes[0];
        for (const [c, b] of boxes) {
          const where = `${tr.textContent.trim().replace(/\s+/g, ' ').slice(0, 30)} ${c}`;
          if (!b || b.width === 0) faults.push(`${where}: not drawn`);
          else if (b.left < 0 || b.right > window.innerWidth + 0.5) faults.push(`${where}: at x ${Math.round(b.left)}..${Math.round(b.right)} of ${window.innerWidth}`);
          else if (first && (b.top >= first.bottom || b.bottom <= first.top) && c !== cells[0] && c === cells[1]) faults.push(`${where}: not beside ${cells[0]}`);
        }
      }
      const main = document.querySelector('main.content');
      for (const el of [main, ...main.querySelectorAll('*')]) {
        const style = getComputedStyle(el);
        if (el.scrollWidth > el.clientWidth + 1 && /auto|scroll/.test(style.overflowX)) faults.push(`${el.tagName}.${el.className} scrolls sideways (${el.scrollWidth} > ${el.clientWidth})`);
      }
      return faults;
    },
    { rows, cells },
  );
}

/** Whether the rows `rows` finds lay their cells out as a table's row: every cell on one line, side by side. */
async function tableRows(page, rows) {
  return page.evaluate((rows) => {
    const found = [...document.querySelectorAll(rows)];
    return (
      found.length > 0 &&
      found.every((tr) => {
        const cells = [...tr.children].filter((td) => getComputedStyle(td).display !== 'none');
        const tops = new Set(cells.map((td) => Math.round(td.getBoundingClientRect().top)));
        return getComputedStyle(tr).display === 'table-row' && tops.size === 1;
      })
    );
  }, rows);
}

const journeys = {
  async 'on a phone: the import review shows each payee and amount whole and Accept near'({ page, base }) {
    await page.setViewportSize(phone);
    await onSite(page, base);
    const a = await api(page, 'POST', '/api/accounts', { name: 'Everyday', type: 'checking' });
    await api(page, 'POST', '/api/envelopes', { name: 'Groceries' });
    const csv = ['Date,Description,Amount', ...rows.slice(0, 22).map((r) => `${r.date},${r.payee},${(r.amountCents / 100).toFixed(2)}`)].join('\n');
    await page.goto(`${base}/accounts/${a.id}/import`);
    await page.getByLabel('Choose a bank export, a statement PDF or a spreadsheet').setInputFiles({ name: 'march.csv', mimeType: 'text/csv', buffer: Buffer.from(csv) });
    // The column mapper's sample of rows, then the review.
    await page.getByRole('heading', { name: 'Which column holds what?' }).waitFor();
    assert.deepEqual(await squeezed(page, 'main.content table', 'Description'), []);
    await page.getByPlaceholder('e.g. Big Bank export').fill('Phone bank');
    await page.getByRole('button', { name: 'Continue' }).click();
    const accept = page.getByRole('button', { name: 'Accept' });
    await accept.waitFor();
    const card = page.locator('article.card').filter({ has: accept });
    await card.locator('tbody tr td').filter({ hasText: payees[0] }).first().waitFor({ state: 'attached' });
    assert.deepEqual(await squeezed(page, 'article.card table', 'Payee'), []);
    const down = await depth(page, accept);
    assert.ok(down < 3 * phone.height, `Accept is ${down} px down the page`);
    assert.ok(await pageFitsWindow(page), 'the page stays inside the window');
    await card.getByRole('combobox', { name: 'Envelope' }).first().click();
    await card.getByRole('combobox', { name: 'Envelope' }).first().fill('Groceries');
    await page.getByRole('listbox').getByRole('option', { name: 'Groceries', exact: true }).click();
    await accept.click();
    await page.getByText('22 transactions imported', { exact: false }).waitFor();
  },

  async 'on phones of 390 and 360: the top bar takes a small part of the window, each of its links reachable'({ page, base }) {
    await onSite(page, base);
    const a = await api(page, 'POST', '/api/accounts', { name: 'Everyday', type: 'checking' });
    for (const size of [
      { width: 390, height: 844 },
      { width: 360, height: 800 },
    ]) {
      await page.setViewportSize(size);
      await page.goto(`${base}/accounts/${a.id}`);
      await page.getByRole('button', { name: 'Add transaction' }).waitFor();
      const bar = await page.locator('header.topbar').boundingBox();
      assert.ok(bar.height <= size.height * 0.15, `the top bar is ${bar.height} of ${size.height} px at ${size.width}`);
      assert.ok(await pageFitsWindow(page), `the page stays inside the window at ${size.width}`);
      // Every link of the bar can be brought into view and pressed.
      for (const name of ['Budget', 'Reports', 'Help']) {
        const link = page.locator('header.topbar').getByRole('link', { name, exact: true });
        await link.scrollIntoViewIfNeeded();
        const box = await link.boundingBox();
        assert.ok(box.x >= 0 && box.x + box.width <= size.width + 1, `${name} at ${box.x}..${box.x + box.width}`);
      }
    }
  },

  async 'on a phone: the register keeps its payees on one line, the reconciliation shows them whole'({ page, base }) {
    await page.setViewportSize(phone);
    await onSite(page, base);
    const a = await api(page, 'POST', '/api/accounts', { name: 'Everyday', type: 'checking' });
    await createEach(page, a.id, rows.map((r) => ({ ...r, status: 'cleared' })));

    await page.goto(`${base}/accounts/${a.id}`);
    const register = page.getByTestId('register-table');
    await register.locator('tbody tr td').filter({ hasText: payees[0] }).first().waitFor({ state: 'attached' });
    assert.deepEqual(await squeezed(page, '[data-testid=register-table]', 'Payee'), []);
    assert.ok(await pageFitsWindow(page), 'the register stays inside the window');

    await page.goto(`${base}/accounts/${a.id}/reconcile`);
    await page.getByRole('heading', { name: 'Reconciliation History' }).waitFor();
    await page.getByRole('button', { name: 'Create reconciliation' }).click();
    await page.getByLabel('Statement start date', { exact: true }).fill('2026-03-01');
    await page.getByLabel('Statement end date', { exact: true }).fill('2026-03-31');
    await page.getByPlaceholder('e.g. 1234.56').first().fill('0.00');
    await page.getByPlaceholder('e.g. 1234.56').nth(1).fill('100.00');
    await page.getByRole('button', { name: 'Start reconciling' }).click();
    await page.locator('table tbody tr td').filter({ hasText: payees[1] }).first().waitFor({ state: 'attached' });
    assert.deepEqual(await squeezed(page, 'main.content table', 'Payee'), []);
    assert.ok(await pageFitsWindow(page), 'the reconciliation stays inside the window');
    const difference = await page.getByTestId('difference').boundingBox();
    assert.ok(difference.x >= 0 && difference.x + difference.width <= phone.width, `the difference is at ${difference.x}..${difference.x + difference.width}`);
  },

  async 'on phones of 360 and 390 with touch: each row of the reconciliation and of the import review has its amount (and envelope) in sight beside its box or payee, no sideways swipe; a laptop keeps the columns; left-out rows read at 4.5:1'({ page, context, base }) {
    await onSite(page, base);
    const a = await api(page, 'POST', '/api/accounts', { name: 'Everyday', type: 'checking' });
    await api(page, 'POST', '/api/envelopes', { name: 'Groceries' });
    await createEach(page, a.id, rows.map((r) => ({ ...r, status: 'pending' })));
    // Its statement for the import: a fresh month, and one row already in the account (a duplicate).
    const april = rows.slice(0, 12).map((r, i) => ({ ...r, date: `2026-04-${String(1 + i).padStart(2, '0')}` }));
    await api(page, 'POST', `/api/accounts/${a.id}/transactions`, { ...april[0], status: 'cleared' });
    const csv = ['Date,Description,Amount', ...april.map((r) => `${r.date},${r.payee},${(r.amountCents / 100).toFixed(2)}`)].join('\n');
    const { reconciliation } = await api(page, 'POST', `/api/accounts/${a.id}/reconciliations`, { statementDate: '2026-03-31', statementStartDate: '2026-03-01', startingBalanceCents: 0, statementEndingBalanceCents: 10000 });
    const candidates = 'table.candidates tbody tr[id^="txn-"]';
    const review = 'article.card table tbody tr:not(.reg-spacer)';

    for (const size of [
      { width: 360, height: 800 },
      { width: 390, height: 844 },
    ]) {
      const { phone, page: p } = await phoneIn(context, size);
      try {
        await p.goto(`${base}/reconciliations/${reconciliation.id}?accountId=${a.id}`);
        await p.locator(candidates).filter({ hasText: payees[1] }).first().waitFor();
        assert.deepEqual(await outOfSight(p, candidates, ['td.tick input', 'td.amount', 'td.payee']), [], `reconciliation at ${size.width}`);
        assert.ok(await pageFitsWindow(p), `the reconciliation stays inside the window at ${size.width}`);
        // A tap on a row's box ticks it, and the cleared balance follows.
        const first = p.locator(candidates).first();
        await first.locator('td.tick input').tap();
        assert.ok(await first.locator('td.tick input').isChecked());
        await first.locator('td.tick input').tap();

        await p.goto(`${base}/accounts/${a.id}/import`);
        await p.getByLabel('Choose a bank export, a statement PDF or a spreadsheet').setInputFiles({ name: 'april.csv', mimeType: 'text/csv', buffer: Buffer.from(csv) });
        // The columns are mapped once; the next phone's file is read with the rules saved then.
        const accept = p.getByRole('button', { name: 'Accept' });
        const mapper = p.getByRole('heading', { name: 'Which column holds what?' });
        await mapper.or(accept).waitFor();
        if (await mapper.isVisible()) {
          await p.getByPlaceholder('e.g. Big Bank export').fill('Phone bank');
          await p.getByRole('button', { name: 'Continue' }).tap();
        }
        await accept.waitFor();
        await p.getByRole('checkbox', { name: `${april[0].payee} is a duplicate` }).waitFor();
        assert.deepEqual(await outOfSight(p, `${review}:not(.faded)`, ['td.date', 'td.amount', 'td.payee', 'td.envelope [role=combobox]']), [], `review at ${size.width}`);
        assert.deepEqual(await outOfSight(p, `${review}.faded`, ['td.dup input', 'td.amount', 'td.payee']), [], `duplicate at ${size.width}`);
        assert.ok(await pageFitsWindow(p), `the review stays inside the window at ${size.width}`);
        // The left-out row reads well in light and in dark.
        for (const colorScheme of ['light', 'dark']) {
          await p.emulateMedia({ colorScheme });
          assert.deepEqual(await lowContrasts(p.locator(`${review}.faded td.payee, ${review}.faded td.date, ${review}.faded td.amount, ${review}.faded .matched`)), [], `duplicate row in ${colorScheme}`);
        }
        // An envelope is chosen by touch where the row is: no sideways scroll moves the review.
        const choice = p.locator(`${review}:not(.faded)`).first().getByRole('combobox', { name: 'Envelope' });
        await choice.tap();
        await choice.fill('Groceries');
        await p.getByRole('listbox').getByRole('option', { name: 'Groceries', exact: true }).tap();
        assert.equal(await choice.inputValue(), 'Groceries');
        await p.getByRole('button', { name: 'Discard' }).tap();
      } finally {
        await phone.close();
      }
    }

    // A laptop keeps both as tables, a row to a line.
    await page.setViewportSize({ width: 1366, height: 768 });
    await page.goto(`${base}/reconciliations/${reconciliation.id}?accountId=${a.id}`);
    await page.locator(candidates).filter({ hasText: payees[1] }).first().waitFor();
    assert.ok(await tableRows(page, candidates), 'the reconciliation keeps its columns at 1366');
    await page.goto(`${base}/accounts/${a.id}/import`);
    await page.getByLabel('Choose a bank export, a statement PDF or a spreadsheet').setInputFiles({ name: 'april.csv', mimeType: 'text/csv', buffer: Buffer.from(csv) });
    await page.getByRole('button', { name: 'Accept' }).waitFor();
    await page.locator(review).filter({ hasText: april[3].payee }).first().waitFor();
    assert.ok(await tableRows(page, review), 'the review keeps its columns at 1366');
  },
};

export const phoneJourneys = signedInJourneys(journeys);
