// The small rules of the bank connection pages: how a failure reads, the
// account type a bank's account name suggests, the short account number,
// the book-versus-bank difference and the order of the review's questions.
import { ApiError } from './api';
import type { AccountType } from '../api/records';
import type { ReportedAccount, ReviewItem, ReviewKind } from '../api/simplefin';

function retryAfterOf(body: unknown): number | undefined {
  if (typeof body !== 'object' || body === null) return undefined;
  const n = (body as Record<string, unknown>)['retryAfterSeconds'];
  return typeof n === 'number' && Number.isFinite(n) ? n : undefined;
}

/**
 * The text for a failure: the server's own words for its answers (a refused
 * early sync says how long to wait), "{fallback} ({message})" for any other
 * error with a message, else the fallback.
 */
export function errorMessage(err: unknown, fallback: string): string {
  if (err instanceof ApiError) {
    const wait = err.status === 429 ? retryAfterOf(err.body) : undefined;
    if (wait !== undefined) return `A sync ran a moment ago. Try again in ${wait} seconds.`;
    return err.message || fallback;
  }
  if (err instanceof Error && err.message) return `${fallback} (${err.message})`;
  return fallback;
}

/** The type a new account for this bank account starts with; the server guesses the same way. */
export function guessAccountType(name: string): AccountType {
  const n = name.toLowerCase();
  if (['credit', 'card', 'visa', 'mastercard', 'amex'].some((w) => n.includes(w))) return 'credit_card';
  if (n.includes('saving')) return 'savings';
  return 'checking';
}

/** The bank's account id shortened to its last four characters. */
export function shortNumber(sfinId: string): string {
  return sfinId.length <= 4 ? sfinId : '…' + sfinId.slice(-4);
}

/** Book balance minus bank balance, when both are known. */
export function bankDifference(a: Pick<ReportedAccount, 'balanceCents' | 'bookBalanceCents'>): number | undefined {
  if (a.balanceCents === undefined || a.balanceCents === null) return undefined;
  if (a.bookBalanceCents === undefined || a.bookBalanceCents === null) return undefined;
  return a.bookBalanceCents - a.balanceCents;
}

export const reviewGroupTitles: Record<ReviewKind, string> = {
  duplicate: 'Likely duplicates',
  transfer: 'Possible transfers',
  reconciled_diff: 'Reconciled transactions the bank reports differently',
  transfer_leg_diff: 'Transfers the bank reports for another amount',
  hold_gone: 'Holds the bank no longer reports',
  balance_diff: "Accounts apart from the bank's balance",
  deleted_changed: 'Deleted transactions the bank reports changed',
};

/** The review's questions by kind, in the fixed order of kinds; empty kinds left out, the server's order kept within one. */
export function reviewGroups(items: readonly ReviewItem[]): { kind: ReviewKind; title: string; items: ReviewItem[] }[] {
  return (Object.keys(reviewGroupTitles) as ReviewKind[])
    .map((kind) => ({ kind, title: reviewGroupTitles[kind], items: items.filter((i) => i.kind === kind) }))
    .filter((g) => g.items.length > 0);
}

/** The heading of a sync run's outcome. */
export function outcomeText(outcome: string): string {
  if (outcome === 'ok') return 'Completed';
  if (outcome === 'partial') return 'Completed with messages';
  if (outcome === 'failed') return 'Failed';
  return 'Running';
}

/**
 * The results page's words when nothing waits for a decision: that the book
 * holds everything the bank reported only after a run that ended well (or
 * when there is no run to speak of); after a failed, stopped, partial or
 * unfinished run, what is true instead.
 */
export function nothingToDecideText(outcome: string | undefined): string {
  const none = 'Nothing needs a decision.';
  if (outcome === undefined || outcome === 'ok') return `${none} Everything the bank reported is in the book.`;
  if (outcome === 'partial') return `${none} Some of what the bank reported is not in the book: see the notes above, then sync again.`;
  if (outcome === 'failed') return `${none} This sync did not finish, so the book may not hold everything the bank reported: sync again to fetch the rest.`;
  return `${none} The sync is still running: what it finds next will show here.`;
}

/** A time in the browser's own date and time form. */
export function localTime(iso: string | undefined | null): string {
  if (!iso) return '';
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? iso : d.toLocaleString();
}
