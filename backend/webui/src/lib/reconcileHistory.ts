// The rules of an account's statement history: its order, the missing
// statements between its rows, what a new statement is filled with, and the
// counts of transactions a completed statement left unreconciled.
import type { Reconciliation } from '../api/reconciliation';
import { reconcilable } from './reconcilable';

type Dated = { date: string; status: string; amountCents: number };

function shiftDay(date: string, days: number): string {
  const d = new Date(date + 'T00:00:00Z');
  d.setUTCDate(d.getUTCDate() + days);
  return d.toISOString().slice(0, 10);
}

export const dayBefore = (date: string) => shiftDay(date, -1);
export const dayAfter = (date: string) => shiftDay(date, 1);

/** Cents as a field shows them: exactly two decimals. */
export const centsText = (cents: number) => (cents / 100).toFixed(2);

/** Latest statement date first; equal dates keep the server's order. */
export function sortHistory(list: readonly Reconciliation[]): Reconciliation[] {
  return [...list].sort((a, b) => (a.statementDate < b.statementDate ? 1 : a.statementDate > b.statementDate ? -1 : 0));
}

export type HistoryRow =
  | { kind: 'statement'; rec: Reconciliation }
  /** A missing statement after `rec` (drawn above it). */
  | { kind: 'gap-after'; rec: Reconciliation }
  /** A missing statement before the oldest `rec` (drawn below it). */
  | { kind: 'gap-before'; rec: Reconciliation };

/**
 * The history rows, latest first, with a missing statement wherever
 * unreconciled transactions fall between statements that do not adjoin, after
 * the latest one, or before the oldest one.
 */
export function historyRows(history: readonly Reconciliation[], transactions: readonly Dated[]): HistoryRow[] {
  const sorted = sortHistory(history);
  const open = transactions.filter(reconcilable);
  const rows: HistoryRow[] = [];
  let later: Reconciliation | undefined;
  for (const r of sorted) {
    const next = dayAfter(r.statementDate);
    if (!sorted.some((o) => o.statementStartDate === next)) {
      // A later statement without a start date still ends somewhere: count no further than that.
      const bound = later ? (later.statementStartDate ? dayBefore(later.statementStartDate) : later.statementDate) : undefined;
      if (open.some((t) => t.date > r.statementDate && (bound === undefined || t.date <= bound))) rows.push({ kind: 'gap-after', rec: r });
    }
    rows.push({ kind: 'statement', rec: r });
    later = r;
  }
  const oldest = sorted[sorted.length - 1];
  if (oldest?.statementStartDate) {
    const before = dayBefore(oldest.statementStartDate);
    if (!sorted.some((o) => o.statementDate === before) && open.some((t) => t.date <= before)) rows.push({ kind: 'gap-before', rec: oldest });
  }
  return rows;
}

/** The completed statements just before and just after a form's period. */
export function neighbours(history: readonly Reconciliation[], startDate: string, statementDate: string) {
  const completed = history.filter((r) => !!r.completedAt);
  return {
    previous: startDate ? completed.find((r) => r.statementDate === dayBefore(startDate)) : undefined,
    next: statementDate ? completed.find((r) => r.statementStartDate === dayAfter(statementDate)) : undefined,
  };
}

/** The start date a new statement is offered: the day after the latest completed one, else the query's. */
export function suggestedStartDate(history: readonly Reconciliation[], queryStart = ''): string {
  const latest = sortHistory(history).find((r) => !!r.completedAt);
  return latest ? dayAfter(latest.statementDate) : queryStart;
}

/** The starting balance offered for a start date: the previous statement's ending balance, else the query's. */
export function suggestedStartingBalance(history: readonly Reconciliation[], startDate: string, queryBalance = ''): string {
  const prev = neighbours(history, startDate, '').previous;
  return prev ? centsText(prev.statementEndingBalanceCents) : queryBalance;
}

/**
 * The ids ticked when a review starts: the handed-over ids when there were any,
 * else the cleared ones. Rows dated before the statement's start date belong
 * to an earlier statement (an account's opening balance among them) and are
 * never ticked on their own.
 */
export function initialTicks(
  candidates: readonly { id: string; status: string; date?: string }[],
  pendingIds: readonly string[] | null | undefined,
  startDate?: string | null,
): Set<string> {
  const inPeriod = candidates.filter((c) => !startDate || !c.date || c.date >= startDate);
  if (pendingIds && pendingIds.length > 0) {
    const wanted = new Set(pendingIds);
    return new Set(inPeriod.filter((c) => wanted.has(c.id)).map((c) => c.id));
  }
  return new Set(inPeriod.filter((c) => c.status === 'cleared').map((c) => c.id));
}

/** The ticks that are still among the candidates. */
export function keepTicks(ticked: ReadonlySet<string>, candidates: readonly { id: string }[]): Set<string> {
  const ids = new Set(candidates.map((c) => c.id));
  return new Set([...ticked].filter((id) => ids.has(id)));
}

/** Transactions of a statement's period, both ends included, that are still unreconciled. */
export function unreconciledInPeriod<T extends Dated>(rec: Pick<Reconciliation, 'statementStartDate' | 'statementDate'>, transactions: readonly T[]): T[] {
  const start = rec.statementStartDate || '';
  return transactions.filter((t) => reconcilable(t) && (!start || t.date >= start) && t.date <= rec.statementDate);
}
