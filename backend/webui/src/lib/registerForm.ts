// Small pieces the registers' forms and messages share.
import type { Transaction, TransactionBody } from '../api/transactions';
import type { DeleteFailure } from '../stores/transactions.svelte';
import { ApiError, isUnanswered, unansweredText } from './api';
import { allocationsFromSplits, centsText, joinNames, sameRows, splitsFromAllocations, type SplitRow } from './envelopeSplits';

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

/** Why a request failed, in the app's words: the server's, or these when no answer came at all (never the browser's "Failed to fetch"). */
export function errorText(err: unknown, fallback: string): string {
  if (isUnanswered(err)) return unansweredText(err);
  return err instanceof Error && err.message ? err.message : fallback;
}

/** What a register says below its table after deleting several rows; empty when all went. */
export function deleteFailureText(failures: readonly DeleteFailure[], total: number): string {
  if (failures.length === 0) return '';
  if (failures.length === total) return "Couldn't delete: " + failures[0].message;
  return `${failures.length} of ${total} couldn't be deleted: ${failures[0].message}`;
}

/** What a register shows in place of an empty table: `none` when it has no rows at all. */
/**
 * The control Tab (or Shift+Tab) moves to from `from` among a form's
 * controls, each with its place as keys compared in turn; null at either end
 * (the browser goes on from there) or when `from` is not one of them.
 */
export function tabOrder<T>(controls: readonly { el: T; key: readonly number[] }[], from: unknown, back: boolean): T | null {
  const cmp = (a: readonly number[], b: readonly number[]) => {
    for (let i = 0; i < Math.min(a.length, b.length); i++) if (a[i] !== b[i]) return a[i] - b[i];
    return a.length - b.length;
  };
  const sorted = [...controls].sort((a, b) => cmp(a.key, b.key));
  const at = sorted.findIndex((c) => c.el === from);
  if (at < 0) return null;
  return sorted[at + (back ? -1 : 1)]?.el ?? null;
}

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

/**
 * What adds a deleted row back as it was, for its Undo: only a row typed by
 * hand, neither a transfer's leg, nor holding a receipt, nor recorded by an
 * import or a sync (those carry what a new row would not have).
 */
export function restoreBody(t: Transaction): TransactionBody | null {
  if (t.transferAccountName || t.transferGroupId || t.receiptId || t.reconciliationId) return null;
  if ((t.sources ?? []).some((s) => s !== 'manual')) return null;
  const body: TransactionBody = {
    date: t.date,
    payee: t.payee,
    amountCents: t.amountCents,
    status: t.status,
    envelopeAllocations: (t.envelopeAllocations ?? []).map((a) => (a.envelopeId ? { envelopeId: a.envelopeId, amountCents: a.amountCents } : { amountCents: a.amountCents })),
  };
  if (t.memo) body.memo = t.memo;
  return body;
}

/** The fields of an edit form. */
export interface EditFields extends TransactionFields {
  amount: string;
}

/** A transaction's fields as its edit form opens with them. */
export function editFieldsOf(t: Transaction): EditFields {
  return {
    date: t.date,
    payee: t.payee,
    memo: t.memo ?? '',
    amount: centsText(t.amountCents),
    status: t.status === 'cleared' ? 'cleared' : 'pending',
    envelopeSplits: splitsFromAllocations(t.envelopeAllocations),
  };
}

const editFieldNames = [
  ['date', 'the date'],
  ['payee', 'the payee'],
  ['memo', 'the memo'],
  ['amount', 'the amount'],
  ['status', 'the status'],
  ['envelopeSplits', 'the envelopes'],
] as const;

function sameField(a: EditFields, b: EditFields, key: (typeof editFieldNames)[number][0]): boolean {
  return key === 'envelopeSplits' ? sameRows(a.envelopeSplits, b.envelopeSplits) : a[key] === b[key];
}

/** What differs between two states of a row, in words, in the form's order. */
export function changedFieldWords(before: EditFields, after: EditFields): string[] {
  return editFieldNames.filter(([key]) => !sameField(before, after, key)).map(([, words]) => words);
}

/**
 * The edit form after its save was refused as stale and the row read again:
 * what the person changed since the form opened (`opened`) stays as typed,
 * every other field takes the row as read again (`fresh`), so a Save again
 * replaces only what the person changed.
 */
export function rebaseEdit<F extends EditFields>(typed: F, opened: EditFields, fresh: EditFields): F {
  const out = { ...typed };
  for (const [key] of editFieldNames) {
    if (!sameField(typed, opened, key)) continue;
    if (key === 'envelopeSplits') out.envelopeSplits = fresh.envelopeSplits;
    else out[key] = fresh[key];
  }
  return out;
}

/**
 * Who made the change behind a version conflict, as the server's answer names
 * them: "self" when it is the member signed in here (`selfEmail`), so the
 * change came from another tab or window of theirs; their e-mail for another
 * member; "" when the answer does not say.
 */
export function conflictAuthor(err: unknown, selfEmail: string | undefined): string {
  const body = err instanceof ApiError ? err.body : undefined;
  const by = typeof body === 'object' && body !== null ? (body as { changedBy?: { email?: unknown } }).changedBy?.email : undefined;
  if (typeof by !== 'string' || !by) return '';
  return selfEmail && by.toLowerCase() === selfEmail.toLowerCase() ? 'self' : by;
}

/** The words of a version conflict: the server's, unless the change was the member's own from another tab or window. */
export function conflictText(err: unknown, fallback: string, selfEmail: string | undefined): string {
  return conflictAuthor(err, selfEmail) === 'self' ? 'This row was changed in your other tab or window since this one showed it' : errorText(err, fallback);
}

/** What the page says of an edit refused as stale once the row was read again, `changes` being what the other tab or member changed. */
export function staleEditText(err: unknown, changes: readonly string[], selfEmail?: string): string {
  const author = conflictAuthor(err, selfEmail);
  const who = author === 'self' ? 'Your other tab or window' : author || 'Someone else';
  const what = changes.length ? ` ${who} changed ${joinNames(changes)}; the row shows that change, and what you typed is kept.` : '';
  return `${conflictText(err, 'Failed to save transaction', selfEmail)}.${what} Save again to replace it with yours, or Cancel to keep it.`;
}
