// The filter box of the registers and the flow that merges several
// transactions of one account into one.
import type { Transaction } from '../api/transactions';
import type { TransactionsStore } from '../stores/transactions.svelte';
import { parseMoney } from './money';

export type MergeItem = Pick<Transaction, 'id' | 'accountId' | 'date' | 'payee' | 'amountCents' | 'status' | 'transferAccountName'>;

/**
 * The rows whose text contains the trimmed filter, letter case ignored; all
 * rows for an empty filter. A filter that reads as an amount (as a money
 * field reads it) also finds the rows of that amount: of either sign when it
 * has none.
 */
export function filterRows<Row>(rows: readonly Row[], filter: string, text: (row: Row) => string, amount?: (row: Row) => number): readonly Row[] {
  const f = filter.trim().toLowerCase();
  if (!f) return rows;
  const cents = amount ? parseMoney(f) : null;
  const signed = /^[(\-\u2212]|-$/.test(f);
  const sameAmount = (c: number) => cents !== null && (c === cents || (!signed && c === -cents));
  return rows.filter((r) => text(r).includes(f) || (amount !== undefined && sameAmount(amount(r))));
}

/** `text` should give lower-cased text, computed once per list change. */
export function useRowFilter<Row>(rows: () => readonly Row[], text: (row: Row) => string) {
  let filterText = $state('');
  const filtered = $derived(filterRows(rows(), filterText, text));
  return {
    get filterText() {
      return filterText;
    },
    set filterText(v: string) {
      filterText = v;
    },
    get filteredRows() {
      return filtered;
    },
  };
}

export function isMergeable(items: readonly MergeItem[]): boolean {
  if (items.length < 2) return false;
  if (items.filter((t) => t.status === 'reconciled').length > 1) return false;
  return items.every((t) => t.accountId === items[0].accountId && !t.transferAccountName);
}

/** The first reconciled one, else the earliest dated (the first in list order among equal dates). */
export function mergePrimary<T extends MergeItem>(items: readonly T[]): T | undefined {
  const reconciled = items.find((t) => t.status === 'reconciled');
  if (reconciled) return reconciled;
  let best: T | undefined;
  for (const t of items) if (!best || t.date < best.date) best = t;
  return best;
}

export function mergePreview(items: readonly MergeItem[]) {
  if (items.length < 2) return null;
  const p = mergePrimary(items)!;
  return { date: p.date, payee: p.payee, totalCents: items.reduce((s, t) => s + t.amountCents, 0), count: items.length };
}

export function useMergeFlow(store: Pick<TransactionsStore, 'merge'>) {
  let pending = $state<MergeItem[] | null>(null);
  let busy = $state(false);
  let error = $state('');
  const preview = $derived(pending ? mergePreview(pending) : null);
  return {
    get pending() {
      return pending;
    },
    get preview() {
      return preview;
    },
    get busy() {
      return busy;
    },
    get error() {
      return error;
    },
    isMergeable,
    request(items: readonly MergeItem[]) {
      error = '';
      pending = [...items];
    },
    cancel() {
      pending = null;
      error = '';
    },
    async confirm(followUp?: () => unknown) {
      if (!pending) return;
      busy = true;
      error = '';
      try {
        await store.merge(pending[0].accountId, pending.map((t) => t.id));
        pending = null;
        await followUp?.();
      } catch (err) {
        error = err instanceof Error && err.message ? err.message : 'Failed to merge transactions';
      } finally {
        busy = false;
      }
    },
  };
}
