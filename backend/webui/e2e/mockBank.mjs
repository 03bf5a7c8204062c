// A bank-data service on loopback for the bank journeys, speaking what the
// server's client expects: a setup token is the base64 of a claim address;
// claiming it (POST) answers the access address with its credential, and the
// access address's /accounts answers the accounts the journey set, to a
// request that carries that credential. Tokens of names the journey did not
// accept are refused, as the service refuses a used or unknown one. The
// server under test must allow private addresses (SIMPLEFIN_ALLOW_PRIVATE).
import { randomBytes } from 'node:crypto';
import http from 'node:http';

export async function startMockBank() {
  const password = randomBytes(12).toString('hex');
  const accepted = new Set();
  // failWith: a status the accounts list answers instead of the accounts.
  const bank = { accounts: [], fetches: 0, failWith: 0 };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const send = (status, body, type = 'text/plain') => {
      res.writeHead(status, { 'Content-Type': type });
      res.end(body);
    };
    if (req.method === 'POST' && url.pathname.startsWith('/claim/')) {
      const name = url.pathname.slice('/claim/'.length);
      if (!accepted.has(name)) return send(403, 'Forbidden');
      accepted.delete(name);
      return send(200, `http://bank:${password}@127.0.0.1:${server.address().port}/bank`);
    }
    if (req.method === 'GET' && url.pathname === '/bank/accounts') {
      if (req.headers.authorization !== 'Basic ' + Buffer.from(`bank:${password}`).toString('base64')) return send(403, 'Forbidden');
      bank.fetches++;
      if (bank.failWith) return send(bank.failWith, 'Internal Server Error');
      return send(200, JSON.stringify({ errors: [], accounts: bank.accounts }), 'application/json');
    }
    send(404, 'Not found');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    bank,
    /** A setup token the bank accepts once. */
    token(name) {
      accepted.add(name);
      return this.refusedToken(name);
    },
    /** A setup token whose claim the bank refuses (until it is accepted). */
    refusedToken: (name) => Buffer.from(`${base}/claim/${name}`).toString('base64'),
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

const unix = (date) => Math.floor(Date.parse(date + 'T12:00:00Z') / 1000);

/** An account as the service lists it: `balance` and transaction amounts in dollars as text. */
export function bankAccount({ id, name, org = 'Harbour Bank', balance, transactions = [] }) {
  return {
    org: { name: org, domain: 'harbour.example' },
    id,
    name,
    currency: 'USD',
    balance,
    'available-balance': balance,
    'balance-date': unix(new Date().toISOString().slice(0, 10)),
    transactions: transactions.map((t) => ({ id: t.id, posted: unix(t.date), amount: t.amount, description: t.description, payee: t.description, pending: false })),
  };
}
