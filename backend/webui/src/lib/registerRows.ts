// What the registers compute once per change of their list: each row's
// running balance, its filter text and its sort values, so scrolling,
// filtering and sorting never redo per-row work.
import type { EnvelopeAllocation, Transaction } from '../api/transactions';
import { formatMoney } from './money';
import { formatDate } from './date';
import { transferLabel } from './transfer';
import { compareSortValues, type SortState } from './sortableTable.svelte';

export interface RegisterRow<T extends Transaction = Transaction> {
  t: T;
  /**
   * The running balance at this row: the sum of the amounts of every row up
   * to it in time (of a list newest first, the balance at its newest row less
   * the amounts of the rows above this one).
   */
  balanceCents: number;
  /** Lower-cased text the filter box searches. */
  text: string;
  envelopeKey: string;
  accountKey: string;
  /** The row's place in time among the list's rows: 0 for the oldest. */
  seq: number;
}

export interface RowTextParts {
  dateFormat: string;
  envelopeName: (id: string | null | undefined) => string;
  /** The account label column, when the register has one. */
  accountLabel?: (t: Transaction) => string;
  withStatus?: boolean;
  withEnvelopes?: boolean;
  /** The list runs newest first (the server's order of the book's and an envelope's lists); else oldest first. */
  newestFirst?: boolean;
  /** Of a list newest first (which may hold only its newest rows): the running balance at its first row. */
  newestBalanceCents?: number;
}

/** "Multiple" for more than one allocation, else the first one's envelope name. */
export function envelopeSortKey(allocations: readonly EnvelopeAllocation[] | null | undefined, name: (id: string | null | undefined) => string): string {
  const list = allocations ?? [];
  if (list.length > 1) return 'Multiple';
  if (list.length === 0 || !list[0].envelopeId) return '';
  return name(list[0].envelopeId);
}

export function runningBalances(list: readonly { amountCents: number }[]): number[] {
  let sum = 0;
  return list.map((t) => (sum += t.amountCents));
}

/** The running balances of a list newest first, down from the balance at its first row. */
export function runningBalancesDown(list: readonly { amountCents: number }[], newestBalanceCents: number): number[] {
  let balance = newestBalanceCents;
  return list.map((t) => {
    const at = balance;
    balance -= t.amountCents;
    return at;
  });
}

export function registerRows<T extends Transaction>(list: readonly T[], parts: RowTextParts): RegisterRow<T>[] {
  const balances = parts.newestFirst && parts.newestBalanceCents !== undefined ? runningBalancesDown(list, parts.newestBalanceCents) : runningBalances(list);
  const withStatus = parts.withStatus ?? true;
  const withEnvelopes = parts.withEnvelopes ?? true;
  return list.map((t, i) => {
    const accountKey = parts.accountLabel ? parts.accountLabel(t) : '';
    const pieces = [formatDate(t.date, parts.dateFormat), accountKey, t.payee, transferLabel(t), t.memo ?? ''];
    if (withStatus) pieces.push(t.status);
    if (withEnvelopes) pieces.push((t.envelopeAllocations ?? []).map((a) => (a.envelopeId ? parts.envelopeName(a.envelopeId) : '')).filter(Boolean).join(' '));
    pieces.push(formatMoney(t.amountCents));
    return {
      t,
      balanceCents: balances[i],
      text: pieces.filter((p) => p).join(' ').toLowerCase(),
      envelopeKey: envelopeSortKey(t.envelopeAllocations, parts.envelopeName),
      accountKey,
      seq: parts.newestFirst ? list.length - 1 - i : i,
    };
  });
}

function sortValue(r: RegisterRow, key: string): string | number {
  switch (key) {
    case 'amount':
      return r.t.amountCents;
    case 'payee':
      return r.t.payee;
    case 'memo':
      return r.t.memo ?? '';
    case 'status':
      return r.t.status;
    case 'envelope':
      return r.envelopeKey;
    case 'account':
      return r.accountKey;
    default:
      return r.t.date;
  }
}

/**
 * A stable sort on one key: equal keys keep the list's order in both
 * directions. By date (compared as text) the rows of one day follow the
 * direction too, in the order they happened: newest first, a day's first row
 * is its last, and its running balance the day's closing one.
 */
export function sortRegisterRows<R extends RegisterRow>(rows: readonly R[], state: SortState): R[] {
  const sign = state.sortDir === 'desc' ? -1 : 1;
  if (state.sortKey === 'date') {
    return [...rows].sort((a, b) => (a.t.date === b.t.date ? sign * (a.seq - b.seq) : a.t.date < b.t.date ? -sign : sign));
  }
  return [...rows].sort((a, b) => sign * compareSortValues(sortValue(a, state.sortKey), sortValue(b, state.sortKey)));
}
