// Requests a journey makes to the server besides the page's own, and seeding
// a journey's books with many transactions, quickly: the server's CSV import
// where the rows may arrive as an import does (cleared, from a file), and
// otherwise one request a row sent straight from Node, a few at a time.
import assert from 'node:assert/strict';

/**
 * One API request in the page's session (`path` taken against the page's
 * address, e.g. '/api/accounts'); the parsed answer, which must be a success.
 */
export async function api(page, method, path, body) {
  const res = await page.request.fetch(new URL(path, page.url()).href, { method, data: body, headers: { 'Content-Type': 'application/json' } });
  const text = await res.text();
  assert.ok(res.ok(), `${method} ${path}: ${res.status()} ${text}`);
  return text ? JSON.parse(text) : undefined;
}

// Every request of the page's session, from Node: its cookies, without a
// round trip through the browser's driver for each row.
async function sessionFetch(page) {
  const origin = new URL(page.url()).origin;
  const cookie = (await page.context().cookies(origin)).map((c) => `${c.name}=${c.value}`).join('; ');
  return async (method, path, body) => {
    const res = await fetch(origin + path, {
      method,
      headers: { 'Content-Type': 'application/json', Cookie: cookie },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    assert.ok(res.ok, `${method} ${path}: ${res.status} ${text}`);
    return text ? JSON.parse(text) : undefined;
  };
}

/**
 * Adds `rows` ({ date, payee, amountCents }) to the account in one CSV import,
 * committed. They arrive cleared, marked as imported, in the default envelope.
 */
export async function importRows(page, accountId, rows) {
  const call = await sessionFetch(page);
  const quote = (s) => `"${String(s).replaceAll('"', '""')}"`;
  const csv = ['Date,Payee,Amount', ...rows.map((r) => `${r.date},${quote(r.payee)},${(r.amountCents / 100).toFixed(2)}`)].join('\n');
  const [section] = await call('POST', '/api/accounts/import/csv', {
    filename: 'seed.csv',
    content: csv + '\n',
    columnMapping: { date: 'Date', amount: 'Amount', payee: 'Payee' },
    assignments: [{ reference: '', accountId }],
  });
  assert.equal(section?.account?.id, accountId, 'the import went to the account');
  const { committedCount } = await call('POST', `/api/imports/${section.batch.id}/commit`);
  assert.equal(committedCount, rows.length);
}

/**
 * Creates each of `bodies` as a transaction of the account, one request each.
 * The server writes one at a time, so more than a few at once only queue up
 * and contend there.
 */
export async function createEach(page, accountId, bodies, inFlight = 4) {
  const call = await sessionFetch(page);
  let next = 0;
  const worker = async () => {
    while (next < bodies.length) await call('POST', `/api/accounts/${accountId}/transactions`, bodies[next++]);
  };
  await Promise.all(Array.from({ length: inFlight }, worker));
}
