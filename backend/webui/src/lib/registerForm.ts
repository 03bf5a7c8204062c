// Small pieces the registers' forms and messages share.
import type { TransactionBody } from '../api/transactions';
import type { DeleteFailure } from '../stores/transactions.svelte';
import { isUnanswered, outageText } from './api';
import { allocationsFromSplits, type SplitRow } from './envelopeSplits';

export const statusOptions = [
  { value: 'pending', label: 'Pending' },
  { value: 'cleared', label: 'Cleared' },
];

/**
 * The width of a register's status column: room for its longest word,
 * "reconciled", and for the add row's status choice with its arrow. A fixed
 * width, so it holds however narrow the table. The other columns' shares add
 * up to 86 %: from about 860 px of table on they keep their share, and the
 * status column takes what they leave; a narrower table shrinks them alike.
 */
export const statusColumnWidth = '7.5rem';

/** The current calendar date in UTC, "YYYY-MM-DD". */
export const todayUtc = (): string => new Date().toISOString().slice(0, 10);

/** Why a request failed, in the app's words: the server's, or these when no answer came at all (never the browser's "Failed to fetch"). */
export function errorText(err: unknown, fallback: string): string {
  if (isUnanswered(err)) return `${outageText(err)}: try again in a moment.`;
  return err instanceof Error && err.message ? err.message : fallback;
}

/** What a register says below its table after deleting several rows; empty when all went. */
export function deleteFailureText(failures: readonly DeleteFailure[], total: number): string {
  if (failures.length === 0) return '';
  if (failures.length === total) return "Couldn't delete: " + failures[0].message;
  return `${failures.length} of ${total} couldn't be deleted: ${failures[0].message}`;
}

/** What a register shows in place of an empty table: `none` when it has no rows at all. */
export function registerEmptyText(rowCount: number, filterText: string, none: string): string {
  return rowCount > 0 ? `No transactions match "${filterText}".` : none;
}

/** Enter in a register form field saves the row instead of submitting anything. */
export function enterSaves(e: KeyboardEvent, save: () => void) {
  if (e.key === 'Enter') {
    e.preventDefault();
    save();
  }
}

/** The fields of a register form that every save sends. */
export interface TransactionFields {
  date: string;
  payee: string;
  memo: string;
  status: string;
  envelopeSplits: SplitRow[];
}

/** What saving a register form sends: payee and memo trimmed, a blank memo left out. */
export function transactionBody(f: TransactionFields, amountCents: number): TransactionBody {
  const body: TransactionBody = {
    date: f.date,
    payee: f.payee.trim(),
    amountCents,
    status: f.status,
    envelopeAllocations: allocationsFromSplits(f.envelopeSplits, amountCents),
  };
  const memo = f.memo.trim();
  if (memo) body.memo = memo;
  return body;
}
