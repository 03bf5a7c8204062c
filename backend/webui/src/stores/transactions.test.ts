import { describe, expect, it, vi } from 'vitest';
import type { RegisterPage, Transaction, TransactionsCalls } from '../api/transactions';
import { ApiError } from '../lib/api';
import { TransactionsStore, bookOrder, bookPageRows, placeInOrder } from './transactions.svelte';

const t = (id: string, date: string, createdAt: string, over: Partial<Transaction> = {}): Transaction => ({
  id,
  accountId: 'acc',
  date,
  createdAt,
  payee: id,
  amountCents: -100,
  status: 'pending',
  envelopeAllocations: [],
  version: 4,
  ...over,
});

/** Holds `rows` (newest first) as what was read of the account's register, its oldest row among them. */
function hold(store: TransactionsStore, accountId: string, rows: Transaction[]) {
  store.byAccount = { ...store.byAccount, [accountId]: rows };
  store.accountHeld = { ...store.accountHeld, [accountId]: { balanceCents: rows.reduce((b, x) => b + x.amountCents, 0), complete: true } };
}

/**
 * A server's account register as GET /accounts/{id}/transactions?limit= answers it: newest first,
 * each page after the place its path names, with the running balance at its newest row.
 */
function registerServer(register: Transaction[], asked: string[] = []) {
  const place = (x: Transaction) => `${x.date},${x.createdAt},${x.id}`;
  return vi.fn(async (path: string): Promise<RegisterPage> => {
    asked.push(path);
    const q = new URLSearchParams(path.split('?')[1]);
    const limit = Number(q.get('limit'));
    const newest = [...register].sort(bookOrder);
    const before = q.get('before');
    const from = before === null ? 0 : newest.findIndex((x) => place(x) < before);
    const older = from < 0 ? [] : newest.slice(from);
    const value = older.slice(0, limit);
    const balanceCents = older.reduce((b, x) => b + x.amountCents, 0);
    const next = value.length === limit ? `${path.split('?')[0]}?limit=${limit}&before=${place(value[value.length - 1])}` : undefined;
    return { value, next, balanceCents };
  });
}

function setUp(over: Partial<TransactionsCalls> = {}) {
  const dependents = [
    { loaded: true, fetchAll: vi.fn(async () => undefined) },
    { loaded: false, fetchAll: vi.fn(async () => undefined) },
  ];
  const calls = over as TransactionsCalls;
  return { store: new TransactionsStore(calls, () => dependents), dependents };
}

describe('transactions store', () => {
  it('places a created or changed row by date, then creation time', () => {
    const list = [t('a', '2026-01-01', '1'), t('b', '2026-01-03', '2'), t('c', '2026-01-03', '3')];
    expect(placeInOrder(list, t('n', '2026-01-03', '9')).map((x) => x.id)).toEqual(['a', 'b', 'c', 'n']);
    expect(placeInOrder(list, t('n', '2025-12-31', '9')).map((x) => x.id)).toEqual(['n', 'a', 'b', 'c']);
    expect(placeInOrder(list, t('a', '2026-01-02', '1')).map((x) => x.id)).toEqual(['a', 'b', 'c']);
    expect(placeInOrder(list, t('b', '2026-01-09', '2')).map((x) => x.id)).toEqual(['a', 'c', 'b']);
  });

  it("reads the book's list a page at a time, newest first, and a save takes its place in the rows read", async () => {
    const book: Transaction[] = [];
    for (let i = 0; i < bookPageRows * 2 + 7; i++) {
      const day = String(1 + (i % 28)).padStart(2, '0');
      book.push(t(`r${i}`, `2025-${String(1 + Math.floor(i / 28) % 12).padStart(2, '0')}-${day}`, `2026-01-01T00:00:${String(i % 60).padStart(2, '0')}Z`));
    }
    book.sort(bookOrder);
    // A server that answers pages of its book as GET /transactions does, each linking the next.
    const asked: string[] = [];
    const listAllPage = vi.fn(async (path: string) => {
      asked.push(path);
      const q = new URLSearchParams(path.split('?')[1]);
      const limit = Number(q.get('limit'));
      const from = q.has('before') ? Number(q.get('before')) : 0;
      const value = book.slice(from, from + limit);
      return { value, next: value.length === limit ? `/transactions?limit=${limit}&before=${from + limit}` : undefined };
    });
    const created = t('new', '2025-06-15', '2026-02-01T00:00:00Z');
    const { store } = setUp({ listAllPage, create: vi.fn(async () => created), update: vi.fn(async (id: string) => ({ ...book.find((x) => x.id === id)!, date: '2024-01-01', memo: undefined })) });

    await store.fetchAll();
    expect(store.all.map((x) => x.id)).toEqual(book.slice(0, bookPageRows).map((x) => x.id));
    expect(store.allComplete).toBe(false);
    // Two reads asked for at once are one read.
    await Promise.all([store.fetchMoreAll(), store.fetchMoreAll()]);
    expect(store.all).toHaveLength(bookPageRows * 2);
    expect(listAllPage).toHaveBeenCalledTimes(2);
    // A new row newer than the oldest read takes its place; an edit moved past the rows read leaves them.
    await store.create('acc', { date: created.date, payee: 'x', amountCents: -1, status: 'pending', envelopeAllocations: [] });
    expect(store.all.findIndex((x) => x.id === 'new')).toBe([...book, created].sort(bookOrder).findIndex((x) => x.id === 'new'));
    book.push(created);
    book.sort(bookOrder);
    const moved = store.all[3].id;
    await store.update('acc', moved, { date: '2024-01-01', payee: 'x', amountCents: -1, status: 'pending', envelopeAllocations: [] }, 4);
    expect(store.all.some((x) => x.id === moved)).toBe(false);
    await store.fetchRestOfAll();
    expect(store.allComplete).toBe(true);
    expect(store.all.map((x) => x.id).sort()).toEqual(book.filter((x) => x.id !== moved).map((x) => x.id).sort());
    // Every read is a page of at most 1,000 rows, a read again of all the rows held too: the whole book
    // is never asked for at once.
    await store.fetchAll(store.all.length);
    expect(store.all).toHaveLength(book.length);
    expect(asked.every((p) => /limit=(\d+)/.test(p) && Number(/limit=(\d+)/.exec(p)![1]) <= 1000)).toBe(true);
  });

  it("keeps the rows read and where the list goes on in step when a page of the book's list fails", async () => {
    // More rows than the longest page (1,000), so that reading them all again takes two pages.
    const book = Array.from({ length: 1003 }, (_, i) => t(`r${i}`, '2025-01-01', `2026-01-01T00:00:${String(i).padStart(4, '0')}Z`)).sort(bookOrder);
    let failing = false;
    const listAllPage = vi.fn(async (path: string) => {
      const q = new URLSearchParams(path.split('?')[1]);
      const from = q.has('before') ? Number(q.get('before')) : 0;
      if (failing && from > 0) throw new ApiError(503, 'the database is not answering', {});
      const limit = Number(q.get('limit'));
      const value = book.slice(from, from + limit);
      return { value, next: value.length === limit ? `/transactions?limit=${limit}&before=${from + limit}` : undefined };
    });
    const { store } = setUp({ listAllPage });
    await store.fetchAll();
    await store.fetchRestOfAll();
    expect(store.allComplete).toBe(true);
    // Read again as after an import, its second page failing: the first page is held, and the rest still to read.
    failing = true;
    await expect(store.refreshLoaded()).rejects.toThrow();
    expect(store.all).toHaveLength(1000);
    expect(store.allComplete).toBe(false);
    failing = false;
    await store.fetchRestOfAll();
    expect(store.all.map((x) => x.id)).toEqual(book.map((x) => x.id));
    expect(store.allComplete).toBe(true);
  });

  it("reads an account's register a page at a time, newest first, and every change moves its running balance", async () => {
    const register: Transaction[] = [];
    for (let i = 0; i < bookPageRows * 2 + 7; i++) {
      register.push(t(`r${i}`, `2025-${String(1 + (Math.floor(i / 28) % 12)).padStart(2, '0')}-${String(1 + (i % 28)).padStart(2, '0')}`, `2026-01-01T00:00:${String(i % 60).padStart(2, '0')}Z`, { amountCents: 100 * (i % 7) - 250 }));
    }
    const total = () => register.reduce((b, x) => b + x.amountCents, 0);
    const asked: string[] = [];
    const listByAccountPage = registerServer(register, asked);
    let made = 0;
    const create = vi.fn(async (_: string, body: { date: string; amountCents: number }) => {
      const row = t(`new${made++}`, body.date, '2026-02-01T00:00:00Z', { amountCents: body.amountCents });
      register.push(row);
      return row;
    });
    const update = vi.fn(async (id: string, body: { date: string; amountCents: number }) => {
      const at = register.findIndex((x) => x.id === id);
      register[at] = { ...register[at], date: body.date, amountCents: body.amountCents, version: 5 };
      return register[at];
    });
    const remove = vi.fn(async (id: string) => void register.splice(register.findIndex((x) => x.id === id), 1));
    const { store } = setUp({ listByAccountPage, create, update, delete: remove });
    const body = (date: string, amountCents: number) => ({ date, payee: 'x', amountCents, status: 'pending', envelopeAllocations: [] });
    const held = () => store.byAccount.acc.map((x) => x.id);
    const newest = () => [...register].sort(bookOrder).map((x) => x.id);

    await store.fetchForAccount('acc');
    expect(held()).toEqual(newest().slice(0, bookPageRows));
    expect(store.accountHeld.acc).toEqual({ balanceCents: total(), complete: false });
    await Promise.all([store.fetchMoreOfAccount('acc'), store.fetchMoreOfAccount('acc')]);
    expect(held()).toEqual(newest().slice(0, bookPageRows * 2));
    expect(listByAccountPage).toHaveBeenCalledTimes(2);

    // A new row among those read takes its place; one older than all of them comes with a later
    // page; both move the balance, and so do an edit and a delete.
    await store.create('acc', body('2025-06-15', -4200));
    await store.create('acc', body('2024-01-01', 9900));
    expect(held()).toEqual(newest().filter((id) => id !== 'new1').slice(0, bookPageRows * 2 + 1));
    const edited = store.byAccount.acc[5].id;
    await store.update('acc', edited, body('2025-03-03', 123456), 4);
    await store.remove('acc', store.byAccount.acc[0].id);
    expect(store.accountHeld.acc.balanceCents).toBe(total());
    expect(held()).toEqual(newest().filter((id) => id !== 'new1').slice(0, held().length));

    // Read on to the oldest row: every page's balance follows from the rows held, so nothing is read again.
    const before = asked.length;
    await store.fetchRestOfAccount('acc');
    expect(asked.slice(before).every((p) => p.includes('before='))).toBe(true);
    expect(held()).toEqual(newest());
    expect(store.accountHeld.acc).toEqual({ balanceCents: total(), complete: true });
  });

  it("reads an account's register again from its newest row when a page's balance shows a change between pages", async () => {
    const register = Array.from({ length: 1200 }, (_, i) => t(`r${i}`, '2025-01-01', `2026-01-01T00:${String(Math.floor(i / 60)).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}Z`, { amountCents: -(i + 1) }));
    const asked: string[] = [];
    const server = registerServer(register, asked);
    let changed = false;
    // Another member changes an amount of a row not read yet while the first page is on its way.
    const listByAccountPage = vi.fn(async (path: string) => {
      const page = await server(path);
      if (!changed) {
        changed = true;
        register[0] = { ...register[0], amountCents: -5000 };
      }
      return page;
    });
    const { store } = setUp({ listByAccountPage });
    await store.fetchForAccount('acc');
    await store.fetchRestOfAccount('acc');
    const total = register.reduce((b, x) => b + x.amountCents, 0);
    expect(store.accountHeld.acc).toEqual({ balanceCents: total, complete: true });
    expect(store.byAccount.acc).toEqual([...register].sort(bookOrder));
    // The second page told the change: the read started over from the newest row.
    expect(asked.filter((p) => !p.includes('before='))).toHaveLength(2);
  });

  it('deletes with the cached version, else the one read from the server, and goes on after a failure', async () => {
    const deleted: string[] = [];
    const { store, dependents } = setUp({
      delete: vi.fn(async (id: string, version: number) => {
        if (id === 'bad') throw new ApiError(409, "this is the account's initial balance transaction", {});
        deleted.push(`${id}@${version}`);
      }),
      get: vi.fn(async (id: string) => t(id, '2026-01-01', '1', { version: 11 })),
    });
    hold(store, 'acc', [t('a', '2026-01-01', '1', { version: 2 })]);
    store.all = [t('b', '2026-01-01', '1', { version: 3, accountId: 'other' })];
    const result = await store.removeMany([
      { id: 'a', accountId: 'acc' },
      { id: 'bad', accountId: 'acc' },
      { id: 'b', accountId: 'other' },
      { id: 'far', accountId: 'x' },
    ]);
    expect(deleted).toEqual(['a@2', 'b@3', 'far@11']);
    expect(result).toEqual({ deletedIds: ['a', 'b', 'far'], failures: [{ id: 'bad', message: "this is the account's initial balance transaction" }] });
    expect(store.byAccount.acc).toEqual([]);
    expect(store.all).toEqual([]);
    expect(dependents[0].fetchAll).toHaveBeenCalledOnce();
    expect(dependents[1].fetchAll).not.toHaveBeenCalled();
  });

  it('a bulk delete where every one fails reloads nothing', async () => {
    const { store, dependents } = setUp({ delete: vi.fn(async () => Promise.reject(new Error(''))), get: vi.fn(async () => t('x', '', '')) });
    expect((await store.removeMany([{ id: 'x', accountId: 'acc' }])).failures).toEqual([{ id: 'x', message: 'Failed to delete' }]);
    expect(dependents[0].fetchAll).not.toHaveBeenCalled();
  });

  it('merging keeps the merged row and drops the others from both lists', async () => {
    const merged = t('b', '2026-01-01', '2', { amountCents: -300, payee: 'First', envelopeAllocations: [{ id: 'm', envelopeId: 'g', amountCents: -300 }] });
    const { store } = setUp({ merge: vi.fn(async () => merged) });
    hold(store, 'acc', [t('c', '2026-01-02', '3'), t('b', '2026-01-01', '2', { amountCents: -200 }), t('a', '2026-01-01', '1')]);
    store.all = [t('c', '2026-01-02', '3'), t('b', '2026-01-01', '2', { accountName: 'Checking' }), t('a', '2026-01-01', '1')];
    await store.merge('acc', ['a', 'b']);
    expect(store.byAccount.acc.map((x) => [x.id, x.amountCents])).toEqual([
      ['c', -100],
      ['b', -300],
    ]);
    expect(store.accountHeld.acc.balanceCents).toBe(-400);
    expect(store.all.map((x) => [x.id, x.amountCents, x.accountName])).toEqual([
      ['c', -100, undefined],
      ['b', -300, 'Checking'],
    ]);
  });

  it("an envelope-only edit sends the version shown, takes the raised one, and on a stale version reloads the row", async () => {
    const conflict = new ApiError(409, 'record was changed by someone else', { code: 'version_conflict', currentVersion: 6 });
    const assignEnvelopeSplits = vi.fn(async (id: string, _splits: unknown, version?: number) => {
      if (version === 4) throw conflict;
      return t(id, '2026-01-01', '1', { version: (version ?? 0) + 1, envelopeAllocations: [{ id: 'n', envelopeId: 'home', amountCents: -100 }] });
    });
    const theirs = t('a', '2026-01-01', '1', { version: 6, envelopeAllocations: [{ id: 's', envelopeId: 'kids', amountCents: -100 }] });
    const { store } = setUp({ assignEnvelopeSplits, get: vi.fn(async () => theirs) });
    hold(store, 'acc', [t('a', '2026-01-01', '1')]);
    store.all = [t('a', '2026-01-01', '1', { accountName: 'Checking' })];

    await expect(store.assignEnvelopeSplits('acc', 'a', [{ envelopeId: 'home', amountCents: -100 }], 4)).rejects.toBe(conflict);
    for (const held of [store.byAccount.acc[0], store.all[0]]) {
      expect([held.version, held.envelopeAllocations[0].envelopeId]).toEqual([6, 'kids']);
    }
    expect(store.all[0].accountName).toBe('Checking');

    await store.assignEnvelopeSplits('acc', 'a', [{ envelopeId: 'home', amountCents: -100 }], store.cachedVersion('acc', 'a'));
    expect(assignEnvelopeSplits).toHaveBeenLastCalledWith('a', [{ envelopeId: 'home', amountCents: -100 }], 6);
    for (const held of [store.byAccount.acc[0], store.all[0]]) {
      expect([held.version, held.envelopeAllocations[0].envelopeId]).toEqual([7, 'home']);
    }
  });

  it('moving splits raises the held version of each row they belong to once', async () => {
    const { store } = setUp({ assignAllocationsEnvelope: vi.fn(async () => undefined) });
    const split = (id: string) => ({ id, envelopeId: 'food', amountCents: -50 });
    store.byAccount = { acc: [t('a', '2026-01-01', '1', { envelopeAllocations: [split('a1'), split('a2')] }), t('b', '2026-01-01', '2')] };
    store.all = [t('a', '2026-01-01', '1', { envelopeAllocations: [split('a1'), split('a2')] })];
    await store.assignAllocationsEnvelope(['a1', 'a2'], 'home');
    for (const held of [store.byAccount.acc[0], store.all[0]]) {
      expect([held.version, held.envelopeAllocations.map((a) => a.envelopeId)]).toEqual([5, ['home', 'home']]);
    }
    expect(store.byAccount.acc[1].version).toBe(4);
  });

  it('a change stands when reloading the sidebar stores after it fails', async () => {
    const { store, dependents } = setUp({ create: vi.fn(async () => t('n', '2026-01-01', '1')) });
    hold(store, 'acc', []);
    dependents[0].fetchAll.mockRejectedValue(new ApiError(429, 'too many requests', {}));
    expect((await store.create('acc', {} as never)).id).toBe('n');
    expect(store.byAccount['acc'].map((x) => x.id)).toEqual(['n']);
    expect(dependents[0].fetchAll).toHaveBeenCalledOnce();
  });
});
