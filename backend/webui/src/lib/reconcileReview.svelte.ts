// The review of a reconciliation in progress, shared by the account's
// reconciliation page and the page of one reconciliation: the stored
// reconciliation with its candidates, the ticks, and the fields that mirror its
// dates and balances. Cleared balance and difference are whole cents over the
// stored balances, never over what is being typed.
import { ApiError } from './api';
import { failureText } from './failureText';
import { formatMoney, parseMoney } from './money';
import { centsText, keepTicks } from './reconcileHistory';
import { reconciliationApi, type Candidate, type Reconciliation, type ReconciliationResult } from '../api/reconciliation';

export function messageOf(err: unknown, fallback: string): string {
  return failureText(err, fallback);
}

/** A refusal because the ticked amounts do not add up: a 409 that carries the numeric delta. */
export function isTotalsMismatch(err: unknown): boolean {
  if (!(err instanceof ApiError) || err.status !== 409) return false;
  const body = err.body as { deltaCents?: unknown } | null;
  return typeof body?.deltaCents === 'number';
}

/** A Finish refused because the ticked amounts do not add up, in money. */
export function totalsMismatchText(err: unknown): string {
  const body = (err as ApiError).body as { expectedCents?: unknown; actualCents?: unknown; deltaCents: number };
  const apart = `${formatMoney(Math.abs(body.deltaCents))} apart`;
  if (typeof body.expectedCents !== 'number' || typeof body.actualCents !== 'number') return `The ticked transactions and the statement are ${apart}.`;
  return `The ticked transactions total ${formatMoney(body.actualCents)}; the statement expects ${formatMoney(body.expectedCents)} (${apart}).`;
}

export const startingBalanceHint = 'Enter a valid starting balance, e.g. 1234.56';
export const endingBalanceHint = 'Enter a valid statement ending balance, e.g. 1234.56';

export class ReconcileReview {
  rec = $state<Reconciliation | null>(null);
  candidates = $state<Candidate[]>([]);
  ticked = $state(new Set<string>());
  startDate = $state('');
  statementDate = $state('');
  restrict = $state(false);
  startingText = $state('');
  endingText = $state('');
  datesError = $state('');
  balancesError = $state('');
  datesBusy = $state(false);
  balancesBusy = $state(false);
  addOpen = $state(false);

  constructor(private readonly calls = reconciliationApi) {}

  clearedCents = $derived(this.candidates.reduce((s, c) => (this.ticked.has(c.id) ? s + c.amountCents : s), 0));
  differenceCents = $derived(this.rec ? this.rec.statementEndingBalanceCents - this.rec.startingBalanceCents - this.clearedCents : 0);
  shown = $derived.by(() => {
    const start = this.rec?.statementStartDate;
    return this.restrict && start ? this.candidates.filter((c) => c.date >= start) : this.candidates;
  });
  /** Ticked rows the date range hides: they still count, and Finish sends them. */
  hiddenTicked = $derived(this.shown === this.candidates ? 0 : this.ticked.size - this.shown.filter((c) => this.ticked.has(c.id)).length);

  /** Takes a loaded reconciliation with the given ticks and mirrors it in the fields. */
  take(result: ReconciliationResult, ticks: Set<string>): void {
    this.rec = result.reconciliation;
    this.candidates = result.candidates ?? [];
    this.ticked = keepTicks(ticks, this.candidates);
    this.copyDates();
    this.restrict = !!this.rec.statementStartDate;
    this.copyBalances();
  }

  clear(): void {
    this.rec = null;
    this.candidates = [];
    this.ticked = new Set();
    this.datesError = '';
    this.balancesError = '';
    this.addOpen = false;
  }

  private copyDates(): void {
    this.startDate = this.rec?.statementStartDate ?? '';
    this.statementDate = this.rec?.statementDate ?? '';
  }

  private copyBalances(): void {
    this.startingText = this.rec ? centsText(this.rec.startingBalanceCents) : '';
    this.endingText = this.rec ? centsText(this.rec.statementEndingBalanceCents) : '';
  }

  /** Takes an answer for the same reconciliation, dropping ticks of rows that left. */
  private accept(result: ReconciliationResult): void {
    this.rec = result.reconciliation;
    this.candidates = result.candidates ?? [];
    this.ticked = keepTicks(this.ticked, this.candidates);
  }

  async reload(): Promise<void> {
    if (!this.rec) return;
    this.accept(await this.calls.get(this.rec.id));
  }

  /**
   * What a refused Finish says. One refused because the totals differ means
   * the figures shown were out of date (a row changed elsewhere): they are
   * read again first, so the difference shown is the server's.
   */
  async finishFailureText(err: unknown): Promise<string> {
    if (!isTotalsMismatch(err)) return messageOf(err, 'Failed to finish reconciliation');
    await this.reload().catch(() => {});
    return totalsMismatchText(err);
  }

  async updateDates(): Promise<void> {
    if (!this.rec) return;
    this.datesError = '';
    if (!this.statementDate) {
      this.datesError = 'Statement date is required';
      return;
    }
    this.datesBusy = true;
    try {
      const body: { statementDate: string; statementStartDate?: string } = { statementDate: this.statementDate };
      if (this.startDate) body.statementStartDate = this.startDate;
      this.accept(await this.calls.updateDates(this.rec.id, body));
      if (!this.rec.statementStartDate) this.restrict = false;
    } catch (err) {
      this.datesError = messageOf(err, 'Failed to update reconciliation dates');
      this.copyDates();
    } finally {
      this.datesBusy = false;
    }
  }

  async updateBalances(): Promise<void> {
    if (!this.rec) return;
    this.balancesError = '';
    const starting = parseMoney(this.startingText);
    if (starting === null) {
      this.balancesError = startingBalanceHint;
      return;
    }
    const ending = parseMoney(this.endingText);
    if (ending === null) {
      this.balancesError = endingBalanceHint;
      return;
    }
    this.balancesBusy = true;
    try {
      this.accept(await this.calls.updateBalances(this.rec.id, { startingBalanceCents: starting, statementEndingBalanceCents: ending }));
    } catch (err) {
      this.balancesError = messageOf(err, 'Failed to update reconciliation balances');
      this.copyBalances();
    } finally {
      this.balancesBusy = false;
    }
  }

  toggle(id: string): void {
    const next = new Set(this.ticked);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    this.ticked = next;
  }

  setTicks(ids: readonly string[], on: boolean): void {
    const next = new Set(this.ticked);
    for (const id of ids) {
      if (on) next.add(id);
      else next.delete(id);
    }
    this.ticked = next;
  }
}
