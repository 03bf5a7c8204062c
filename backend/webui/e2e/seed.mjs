// Requests a journey makes to the server besides the page's own, and seeding
// a journey's books with many transactions, quickly: the server's CSV import
// where the rows may arrive as an import does (cleared, from a file), and
// otherwise one request a row sent straight from Node, a few at a time.
import assert from 'node:assert/strict';
import http from 'node:http';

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
// round trip through the browser's driver for each row. Plain HTTP on a few
// kept-alive connections: fetch costs Node several times the CPU a request.
async function sessionFetch(page) {
  const { hostname, port } = new URL(page.url());
  const cookie = (await page.context().cookies(new URL(page.url()).origin)).map((c) => `${c.name}=${c.value}`).join('; ');
  const agent = new http.Agent({ keepAlive: true });
  const call = (method, path, body) =>
    new Promise((resolve, reject) => {
      const data = body === undefined ? undefined : Buffer.from(JSON.stringify(body));
      const headers = { 'Content-Type': 'application/json', Cookie: cookie, ...(data ? { 'Content-Length': data.length } : {}) };
      const req = http.request({ host: hostname, port, path, method, headers, agent }, (res) => {
        const chunks = [];
        res.on('data', (d) => chunks.push(d));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString();
          try {
            assert.ok(res.statusCode >= 200 && res.statusCode < 300, `${method} ${path}: ${res.statusCode} ${text}`);
            resolve(text ? JSON.parse(text) : undefined);
          } catch (err) {
            reject(err);
          }
        });
        res.on('error', reject);
      });
      req.on('error', reject);
      req.end(data);
    });
  call.close = () => agent.destroy();
  return call;
}

// Records of a journey's book, one request each: accounts, envelopes, a
// transaction (in one envelope, or none) and a monthly budget line item
// starting this month.
const seedToday = new Date().toISOString().slice(0, 10);
export const account = (page, name, institution) => api(page, 'POST', '/api/accounts', { name, type: 'checking', ...(institution ? { institution } : {}) });
export const envelope = (page, name, stackId) => api(page, 'POST', '/api/envelopes', { name, ...(stackId ? { stackId } : {}) });
export const txn = (page, accountId, amountCents, envelopeId, payee = 'Payee', date = seedToday) =>
  api(page, 'POST', `/api/accounts/${accountId}/transactions`, {
    date,
    payee,
    amountCents,
    ...(envelopeId ? { envelopeAllocations: [{ envelopeId, amountCents }] } : {}),
  });
export const lineItem = (page, envelopeId, amountCents, more = {}) =>
  api(page, 'POST', '/api/budget-line-items', { envelopeId, amountCents, periodValue: 1, periodUnit: 'month', startDate: seedToday.slice(0, 8) + '01', ...more });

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
  call.close();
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
  try {
    await Promise.all(Array.from({ length: inFlight }, worker));
  } finally {
    call.close();
  }
}
