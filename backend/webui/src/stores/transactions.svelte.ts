// Transactions cached per account and for the whole book, and every change
// the registers make to them. After each change the accounts and envelopes
// stores that were loaded are reloaded, so sidebar balances follow.
import { accountListFirst, bookListFirst, transactionsApi, type AllocationInput, type Transaction, type TransactionBody, type TransactionsCalls } from '../api/transactions';
import { isVersionConflict } from '../lib/api';
import { useAccounts } from './accounts.svelte';
import { useEnvelopes } from './envelopes.svelte';

export interface Reloadable {
  loaded: boolean;
  fetchAll(): Promise<void>;
}

export interface DeleteFailure {
  id: string;
  message: string;
}

/** The server's order of an account's list: date, then creation time, then id. */
export function serverOrder(a: Transaction, b: Transaction): number {
  if (a.date !== b.date) return a.date < b.date ? -1 : 1;
  const ca = a.createdAt ?? '';
  const cb = b.createdAt ?? '';
  if (ca !== cb) return ca < cb ? -1 : 1;
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

/** The list without `t`'s old entry and with `t` at its place in `order` (the server's by default). */
export function placeInOrder(
  list: readonly Transaction[],
  t: Transaction,
  order: (a: Transaction, b: Transaction) => number = serverOrder,
): Transaction[] {
  const rest = list.filter((x) => x.id !== t.id);
  let i = rest.length;
  while (i > 0 && order(rest[i - 1], t) > 0) i--;
  return [...rest.slice(0, i), t, ...rest.slice(i)];
}

/** The order of the book's list: date, then creation time, then id, all descending. */
export function bookOrder(a: Transaction, b: Transaction): number {
  return serverOrder(b, a);
}

/**
 * The newest rows of a list read newest first, without `t`'s old entry and
 * with `t` at its place among them, when they reach that place: a row older
 * than the oldest of a list read in part comes with a later page.
 */
export function placeAmongNewest(list: readonly Transaction[], t: Transaction, complete: boolean): Transaction[] {
  const rest = list.filter((x) => x.id !== t.id);
  const last = rest.at(-1);
  return !complete && (!last || bookOrder(t, last) > 0) ? rest : placeInOrder(rest, t, bookOrder);
}

/** What is held of an account's register besides its rows. */
export interface AccountHeld {
  /** The running balance at the newest row: every amount of the account added up. */
  balanceCents: number;
  /** The oldest row is here. */
  complete: boolean;
}

/** The rows of the book's list, and of an account's register, read at once: the first page, and each one more. */
export const bookPageRows = 500;
// The longest page the server answers.
const bookPageMost = 1000;

/** What an envelope change alters of a row: its splits, and its version and change time, which the change raises. */
const envelopeFields = (t: Transaction): Partial<Transaction> => ({ envelopeAllocations: t.envelopeAllocations, version: t.version, updatedAt: t.updatedAt });

function errorText(err: unknown, fallback: string): string {
  return err instanceof Error && err.message ? err.message : fallback;
}

export class TransactionsStore {
  // Replaced whole on every change, never mutated: raw state keeps large lists free of per-row proxies.
  // Each account's register, read a page at a time, newest first; what else is held of it.
  byAccount = $state.raw<Record<string, Transaction[]>>({});
  accountHeld = $state.raw<Record<string, AccountHeld>>({});
  // Per account: the path of its next page, the read under way, and how
  // many times its read was started over (a read of an older start drops
  // what it read).
  private accountNext = new Map<string, string | undefined>();
  private accountReading = new Map<string, Promise<void>>();
  private accountStarts = new Map<string, number>();
  // The book's list, read a page at a time, newest first: `allComplete` once
  // its oldest row is here.
  all = $state.raw<Transaction[]>([]);
  allLoaded = $state(false);
  allComplete = $state(false);
  // The read of the book's list under way, and how many times it was started
  // over (a read of an older start drops what it read).
  private allReading: Promise<void> | undefined;
  private allStarts = 0;
  // The path of the next page of the book's list (none once the oldest row is read).
  private allNext: string | undefined;

  constructor(
    private readonly calls: TransactionsCalls = transactionsApi,
    private readonly dependents: () => Reloadable[] = () => [useAccounts(), useEnvelopes()],
  ) {}

  private setAccountList(accountId: string, list: Transaction[], held?: AccountHeld) {
    this.byAccount = { ...this.byAccount, [accountId]: list };
    if (held) this.accountHeld = { ...this.accountHeld, [accountId]: held };
  }

  /** Forgets what is held of an account's register: it is read again when its register opens. */
  private forgetAccount(accountId: string) {
    const { [accountId]: _rows, ...rows } = this.byAccount;
    const { [accountId]: _held, ...held } = this.accountHeld;
    this.byAccount = rows;
    this.accountHeld = held;
    this.accountNext.delete(accountId);
    this.accountStarts.set(accountId, (this.accountStarts.get(accountId) ?? 0) + 1);
  }

  /**
   * Puts `t` at its place in the account's register, where it is held, and
   * moves the running balance by what `t` changed of the amounts: `before`
   * is `t` as it was (none: `t` is new). A change the balance cannot follow
   * (a row not held changed) lets go of what is held.
   */
  private placeInAccount(accountId: string, t: Transaction, before: Transaction | undefined, isNew = false) {
    const list = this.byAccount[accountId];
    const held = this.accountHeld[accountId];
    if (!list || !held) return;
    if (!isNew && !before) return this.forgetAccount(accountId);
    const balanceCents = held.balanceCents + t.amountCents - (before?.amountCents ?? 0);
    this.setAccountList(accountId, placeAmongNewest(list, t, held.complete), { ...held, balanceCents });
  }

  /** Takes rows out of the account's register, and their amounts out of its running balance. */
  private dropFromAccount(accountId: string, ids: ReadonlySet<string>) {
    const list = this.byAccount[accountId];
    const held = this.accountHeld[accountId];
    if (!list || !held) return;
    const gone = list.filter((t) => ids.has(t.id));
    if (gone.length < ids.size) return this.forgetAccount(accountId);
    const balanceCents = gone.reduce((b, t) => b - t.amountCents, held.balanceCents);
    this.setAccountList(accountId, list.filter((t) => !ids.has(t.id)), { ...held, balanceCents });
  }

  /** Patches the entry of `t.id` in `all` with `pick(t)`. */
  private patchAll(t: Transaction, pick: (t: Transaction) => Partial<Transaction>) {
    if (!this.all.some((x) => x.id === t.id)) return;
    this.all = this.all.map((x) => (x.id === t.id ? { ...x, ...pick(t) } : x));
  }

  /** Replaces `t` wherever an account list holds it, at its place. */
  private replaceCached(t: Transaction) {
    for (const [accountId, list] of Object.entries(this.byAccount)) {
      const before = list.find((x) => x.id === t.id);
      if (before) this.placeInAccount(accountId, t, before);
    }
  }

  /**
   * Reloads the loaded stores that a change moves. The change itself is done:
   * a reload that fails keeps the store's records and its failure for the
   * sidebar to show, and does not turn the change into a failure.
   */
  async refreshDependents(): Promise<void> {
    await Promise.all(this.dependents().filter((s) => s.loaded).map((s) => s.fetchAll().catch(() => {})));
  }

  /**
   * Reads the account's register again from its newest row: `count` rows
   * (the first page by default), or all of them when it has fewer.
   */
  async fetchForAccount(accountId: string, count = bookPageRows): Promise<void> {
    const start = (this.accountStarts.get(accountId) ?? 0) + 1;
    this.accountStarts.set(accountId, start);
    const reading = this.readAccount(accountId, count, start, true);
    this.accountReading.set(accountId, reading);
    try {
      await reading;
    } finally {
      if (this.accountReading.get(accountId) === reading) this.accountReading.delete(accountId);
    }
  }

  /** Reads the next page of older rows of the account's register; one read at a time. */
  fetchMoreOfAccount(accountId: string): Promise<void> {
    return this.readOnAccount(accountId, bookPageRows);
  }

  /** Reads the rest of the account's register (a filter or another order needs every row). */
  fetchRestOfAccount(accountId: string): Promise<void> {
    return this.readOnAccount(accountId, Number.POSITIVE_INFINITY);
  }

  private readOnAccount(accountId: string, more: number): Promise<void> {
    const under = this.accountReading.get(accountId);
    if (under) return under;
    const list = this.byAccount[accountId];
    if (!list || !this.accountHeld[accountId] || !this.accountNext.get(accountId)) return Promise.resolve();
    const reading = this.readAccount(accountId, list.length + more, this.accountStarts.get(accountId) ?? 0, false).finally(() => {
      if (this.accountReading.get(accountId) === reading) this.accountReading.delete(accountId);
    });
    this.accountReading.set(accountId, reading);
    return reading;
  }

  /**
   * Pages of the account's register, from its newest row (`fromTop`) or on
   * from those held, until `count` rows are held or the oldest is read. Each
   * page tells the running balance at its newest row; where that is not the
   * balance the rows held lead to (a row was added, moved or changed between
   * two pages), what is held is read again from the newest row, so every
   * balance shown is one the server gave.
   */
  private async readAccount(accountId: string, count: number, start: number, fromTop: boolean): Promise<void> {
    for (let tries = 0; ; tries++) {
      const rows = fromTop ? [] : [...(this.byAccount[accountId] ?? [])];
      let balanceCents = fromTop ? 0 : (this.accountHeld[accountId]?.balanceCents ?? 0);
      // The running balance below the rows held: what the next page must tell.
      let below = rows.reduce((b, t) => b - t.amountCents, balanceCents);
      let next: string | undefined = fromTop ? accountListFirst(accountId, Math.min(count, bookPageMost)) : this.accountNext.get(accountId);
      let moved = false;
      while (next && rows.length < count) {
        const page = await this.calls.listByAccountPage(next);
        if (start !== this.accountStarts.get(accountId)) return;
        if (rows.length === 0) balanceCents = below = page.balanceCents;
        const have = new Set(rows.map((t) => t.id));
        moved = page.balanceCents !== below || page.value.some((t) => have.has(t.id));
        if (moved) break;
        for (const t of page.value) {
          rows.push(t);
          below -= t.amountCents;
        }
        next = page.next;
        // What is held and where the register goes on stay in step after
        // each page, so a page that fails leaves the rows read with their next page.
        this.setAccountList(accountId, [...rows], { balanceCents, complete: next === undefined });
        this.accountNext.set(accountId, next);
      }
      if (!moved || tries >= 2) return;
      count = Math.max(count, rows.length);
      fromTop = true;
    }
  }

  /**
   * Reads the book's list again from its newest row: `count` rows (the first
   * page by default), or all of them when the book has fewer.
   */
  async fetchAll(count = bookPageRows): Promise<void> {
    const start = ++this.allStarts;
    const reading = this.readBook([], bookListFirst(Math.min(count, bookPageMost)), count, start);
    this.allReading = reading;
    try {
      await reading;
    } finally {
      if (this.allReading === reading) this.allReading = undefined;
    }
  }

  /** Reads the next page of older rows of the book's list; one read at a time. */
  fetchMoreAll(): Promise<void> {
    return this.readOn(bookPageRows);
  }

  /** Reads the rest of the book's list (a filter or another order needs every row). */
  fetchRestOfAll(): Promise<void> {
    return this.readOn(Number.POSITIVE_INFINITY);
  }

  private readOn(more: number): Promise<void> {
    if (this.allReading) return this.allReading;
    if (!this.allLoaded || !this.allNext) return Promise.resolve();
    const reading = this.readBook(this.all, this.allNext, this.all.length + more, this.allStarts).finally(() => {
      if (this.allReading === reading) this.allReading = undefined;
    });
    this.allReading = reading;
    return reading;
  }

  /**
   * Pages of the book's list from `path` on, each after the rows `held`, until
   * `count` rows are held or the oldest is read. A row met twice (moved by a
   * change between two pages) is kept where it was first met.
   */
  private async readBook(held: Transaction[], path: string, count: number, start: number): Promise<void> {
    const rows = [...held];
    const have = new Set(rows.map((t) => t.id));
    let next: string | undefined = path;
    while (next && rows.length < count) {
      const page = await this.calls.listAllPage(next);
      if (start !== this.allStarts) return;
      for (const t of page.value ?? []) {
        if (have.has(t.id)) continue;
        have.add(t.id);
        rows.push(t);
      }
      next = page.next;
      // What is held and where the list goes on stay in step after each
      // page, so a page that fails leaves the rows read with their next page.
      this.all = [...rows];
      this.allLoaded = true;
      this.allNext = next;
      this.allComplete = next === undefined;
    }
  }

  /** Puts `t` at its place in the book's list, when the rows read so far reach that place. */
  private placeInAll(t: Transaction) {
    this.all = placeAmongNewest(this.all, t, this.allComplete);
  }

  async refreshLoaded(): Promise<void> {
    await Promise.all([
      ...Object.entries(this.byAccount).map(([id, list]) => this.fetchForAccount(id, Math.max(bookPageRows, list.length))),
      ...(this.allLoaded ? [this.fetchAll(Math.max(bookPageRows, this.all.length))] : []),
    ]);
  }

  /** The version held for a transaction: its account list's entry, else the whole book's. */
  cachedVersion(accountId: string, id: string): number | undefined {
    return (this.byAccount[accountId]?.find((t) => t.id === id) ?? this.all.find((t) => t.id === id))?.version;
  }

  /** The cached version, or the server's when no list holds the transaction. */
  private async currentVersion(accountId: string, id: string): Promise<number> {
    return this.cachedVersion(accountId, id) ?? (await this.calls.get(id)).version;
  }

  async create(accountId: string, body: TransactionBody): Promise<Transaction> {
    const t = await this.calls.create(accountId, body);
    this.placeInAccount(accountId, t, undefined, true);
    if (this.allLoaded) this.placeInAll(t);
    await this.refreshDependents();
    return t;
  }

  /**
   * Saves an edit. `version` is the one the edit was made from (the row as
   * its form opened): a change made since, even on this page (a stuff, a
   * drag), makes the save stale rather than lose that change. Without one
   * the cached version is sent.
   */
  async update(accountId: string, id: string, body: TransactionBody, version?: number): Promise<Transaction> {
    const before = this.byAccount[accountId]?.find((x) => x.id === id) ?? this.all.find((x) => x.id === id);
    const t = await this.calls.update(id, { ...body, version: version ?? (await this.currentVersion(accountId, id)) });
    this.placeInAccount(accountId, t, before);
    const held = this.all.find((x) => x.id === id);
    // The book's entry keeps what only the book's list carries (the account's name, the transfer group).
    if (held) this.placeInAll({ ...t, accountName: t.accountName ?? held.accountName, transferGroupId: t.transferGroupId ?? held.transferGroupId });
    await this.refreshDependents();
    return t;
  }

  private async deleteOne(accountId: string, id: string): Promise<void> {
    await this.calls.delete(id, await this.currentVersion(accountId, id));
    this.dropFromAccount(accountId, new Set([id]));
    this.all = this.all.filter((t) => t.id !== id);
  }

  async remove(accountId: string, id: string): Promise<void> {
    await this.deleteOne(accountId, id);
    await this.refreshDependents();
  }

  async removeMany(items: readonly { id: string; accountId: string }[]): Promise<{ deletedIds: string[]; failures: DeleteFailure[] }> {
    const deletedIds: string[] = [];
    const failures: DeleteFailure[] = [];
    for (const item of items) {
      try {
        await this.deleteOne(item.accountId, item.id);
        deletedIds.push(item.id);
      } catch (err) {
        failures.push({ id: item.id, message: errorText(err, 'Failed to delete') });
      }
    }
    if (deletedIds.length > 0) await this.refreshDependents();
    return { deletedIds, failures };
  }

  async assignEnvelope(transactionIds: string[], envelopeId: string): Promise<Transaction[]> {
    const changed = (await this.calls.assignEnvelope({ transactionIds, envelopeId })) ?? [];
    for (const t of changed) {
      this.replaceCached(t);
      this.patchAll(t, envelopeFields);
    }
    await this.refreshDependents();
    return changed;
  }

  async assignAllocationsEnvelope(allocationIds: string[], envelopeId: string): Promise<void> {
    await this.calls.assignAllocationsEnvelope({ allocationIds, envelopeId });
    // The answer has no body: the held rows that own these splits take the
    // change here, and the version the server raised once for each. A row
    // that someone else changed meanwhile stays behind the server's version,
    // so an edit of it from here is refused, as it should be.
    const moved = new Set(allocationIds);
    const touch = (t: Transaction): Transaction =>
      t.envelopeAllocations?.some((a) => moved.has(a.id))
        ? { ...t, version: t.version + 1, envelopeAllocations: t.envelopeAllocations.map((a) => (moved.has(a.id) ? { ...a, envelopeId } : a)) }
        : t;
    for (const [accountId, list] of Object.entries(this.byAccount)) this.setAccountList(accountId, list.map(touch));
    this.all = this.all.map(touch);
    await this.refreshDependents();
  }

  /**
   * Changes only the envelopes of a row, from the `version` the page showed
   * (none: whatever the server holds). A stale version is refused by the
   * server; the row is then read again for the page to show, and the
   * refusal passes on.
   */
  async assignEnvelopeSplits(accountId: string, id: string, splits: AllocationInput[], version?: number): Promise<Transaction> {
    let t: Transaction;
    try {
      t = await this.calls.assignEnvelopeSplits(id, splits, version);
    } catch (err) {
      if (isVersionConflict(err)) await this.reload(id).catch(() => undefined);
      throw err;
    }
    const before = this.byAccount[accountId]?.find((x) => x.id === id);
    if (before) this.placeInAccount(accountId, t, before);
    this.patchAll(t, envelopeFields);
    await this.refreshDependents();
    return t;
  }

  /** Reads one row again into every list that holds it. */
  async reload(id: string): Promise<Transaction> {
    const t = await this.calls.get(id);
    this.replaceCached(t);
    this.patchAll(t, (u) => u);
    return t;
  }

  async merge(accountId: string, transactionIds: string[]): Promise<Transaction> {
    const merged = await this.calls.merge(transactionIds);
    const gone = new Set(transactionIds.filter((id) => id !== merged.id));
    const before = this.byAccount[accountId]?.find((t) => t.id === merged.id);
    this.dropFromAccount(accountId, gone);
    if (before && this.byAccount[accountId]) this.placeInAccount(accountId, merged, before);
    this.all = this.all.filter((t) => !gone.has(t.id));
    this.patchAll(merged, (m) => ({
      date: m.date,
      payee: m.payee,
      memo: m.memo,
      amountCents: m.amountCents,
      status: m.status,
      envelopeAllocations: m.envelopeAllocations,
    }));
    await this.refreshDependents();
    return merged;
  }

  async createTransfer(transactionIds: string[]): Promise<Transaction[]> {
    const legs = (await this.calls.createTransfer(transactionIds)) ?? [];
    for (const t of legs) {
      this.replaceCached(t);
      // Pairing is a change of both rows: their versions rise with it.
      this.patchAll(t, (u) => ({ ...envelopeFields(u), transferAccountName: u.transferAccountName }));
    }
    await this.refreshDependents();
    return legs;
  }
}

let instance: TransactionsStore | undefined;

export function useTransactions(): TransactionsStore {
  return (instance ??= new TransactionsStore());
}
