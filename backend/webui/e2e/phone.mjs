// Tables on a phone (390 × 844): no column squeezes its content. A payee is
// read on one line, an amount whole, and a table wider than the window
// scrolls sideways instead; the import review's Accept button stays near.
import assert from 'node:assert/strict';
import { onSite, settled, signedInJourneys } from './journeys.mjs';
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
              for (const m of text.matchAll(/\S+/g)) {
                const range = document.createRange();
                range.setStart(n, m.index);
                range.setEnd(n, m.index + m[0].length);
                if (range.getClientRects().length > 1) faults.push(`broken word: "${m[0]}"`);
              }
            }
            if (i === payeeAt) {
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

const journeys = {
  async 'on a phone: the import review shows each payee on one line, amounts whole and Accept near'({ page, base }) {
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
    // Choosing a row's envelope scrolls the review sideways to it; once chosen, back to its date and payee.
    const sideways = () =>
      card.locator('tbody td').first().evaluate((td) => {
        let most = 0;
        for (let el = td; el; el = el.parentElement) most = Math.max(most, el.scrollLeft);
        return most;
      });
    await card.getByRole('combobox', { name: 'Envelope' }).first().click();
    assert.ok((await sideways()) > 0, 'the review scrolled sideways to the choice');
    await card.getByRole('combobox', { name: 'Envelope' }).first().fill('Groceries');
    await page.getByRole('listbox').getByRole('option', { name: 'Groceries', exact: true }).click();
    assert.equal(await settled(sideways, (x) => x === 0), 0, 'the review scrolled back');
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

  async 'on a phone: the register and the reconciliation keep their payees on one line'({ page, base }) {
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
};

export const phoneJourneys = signedInJourneys(journeys);
