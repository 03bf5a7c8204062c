// What the reports page shows, worked out from the report rows without a page:
// the income-versus-expense series, rows grouped by account, institution,
// envelope or stack, their totals, the doughnut's slices and the trend's lines.
import type { AccountReportRow, EnvelopeReportRow } from '../api/reports';
import { localDate } from './calendar';

export type GroupBy = 'account' | 'institution' | 'envelope' | 'stack';

export const groupByChoices: readonly { value: GroupBy; label: string }[] = [
  { value: 'account', label: 'Account' },
  { value: 'institution', label: 'Institution' },
  { value: 'envelope', label: 'Envelope' },
  { value: 'stack', label: 'Stack' },
];

export const noGroup = '__none__';
export const otherGroup = '__other__';
export const doughnutSlices = 8;
export const trendLines = 5;

export interface GroupedRow {
  period: string;
  groupId: string;
  groupLabel: string;
  incomeCents: number;
  expenseCents: number;
}

export interface GroupTotal {
  groupId: string;
  groupLabel: string;
  incomeCents: number;
  expenseCents: number;
  netCents: number;
}

/** "Jan 2025": the local short month and year of the period's first day. */
export function monthLabel(period: string, locale?: string): string {
  return localDate(period)?.toLocaleDateString(locale, { month: 'short', year: 'numeric' }) ?? period;
}

const byText = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

/** Per period, in ascending order, the sums over all accounts. */
export function incomeVsExpense(rows: readonly AccountReportRow[]): { period: string; incomeCents: number; expenseCents: number }[] {
  const sums = new Map<string, { period: string; incomeCents: number; expenseCents: number }>();
  for (const r of rows) {
    const s = sums.get(r.period) ?? { period: r.period, incomeCents: 0, expenseCents: 0 };
    s.incomeCents += r.incomeCents;
    s.expenseCents += r.expenseCents;
    sums.set(r.period, s);
  }
  return [...sums.values()].sort((a, b) => byText(a.period, b.period));
}

export function groupRows(groupBy: GroupBy, byAccount: readonly AccountReportRow[], byEnvelope: readonly EnvelopeReportRow[]): GroupedRow[] {
  const take = (period: string, groupId: string, groupLabel: string, r: { incomeCents: number; expenseCents: number }): GroupedRow => ({
    period,
    groupId,
    groupLabel,
    incomeCents: r.incomeCents,
    expenseCents: r.expenseCents,
  });
  switch (groupBy) {
    case 'account':
      return byAccount.map((r) => take(r.period, r.accountId, r.accountName, r));
    case 'institution':
      return byAccount.map((r) => (r.institution ? take(r.period, r.institution, r.institution, r) : take(r.period, noGroup, 'No institution', r)));
    case 'envelope':
      return byEnvelope.map((r) => take(r.period, r.envelopeId, r.envelopeName, r));
    case 'stack':
      return byEnvelope.map((r) => (r.stackId ? take(r.period, r.stackId, r.stackName ?? '', r) : take(r.period, noGroup, 'Ungrouped', r)));
  }
}

/** Per group, the sums over all periods, labelled by the group's first row. */
export function groupTotals(rows: readonly GroupedRow[]): GroupTotal[] {
  const totals = new Map<string, GroupTotal>();
  for (const r of rows) {
    const t = totals.get(r.groupId) ?? { groupId: r.groupId, groupLabel: r.groupLabel, incomeCents: 0, expenseCents: 0, netCents: 0 };
    t.incomeCents += r.incomeCents;
    t.expenseCents += r.expenseCents;
    t.netCents = t.incomeCents - t.expenseCents;
    totals.set(r.groupId, t);
  }
  return [...totals.values()];
}

const largestExpenseFirst = (totals: readonly GroupTotal[]) =>
  totals.filter((t) => t.expenseCents > 0).sort((a, b) => b.expenseCents - a.expenseCents);

/** The doughnut: groups with expense, largest first; past eight, one "Other" slice with the rest. */
export function breakdownSlices(totals: readonly GroupTotal[]): { groupId: string; label: string; cents: number }[] {
  const spent = largestExpenseFirst(totals);
  const slices = spent.slice(0, doughnutSlices).map((t) => ({ groupId: t.groupId, label: t.groupLabel, cents: t.expenseCents }));
  if (spent.length > doughnutSlices)
    slices.push({ groupId: otherGroup, label: 'Other', cents: spent.slice(doughnutSlices).reduce((s, t) => s + t.expenseCents, 0) });
  return slices;
}

/**
 * The trend: one line for each of the five groups that spent most, in that
 * order, and one "Other" line summing the rows of every other group that spent.
 */
export function trendSeries(rows: readonly GroupedRow[], totals: readonly GroupTotal[]): { periods: string[]; lines: { groupId: string; label: string; cents: number[] }[] } {
  const spent = largestExpenseFirst(totals);
  const top = spent.slice(0, trendLines);
  const spenders = new Set(spent.map((t) => t.groupId));
  const lineOf = new Map<string, number>(top.map((t, i) => [t.groupId, i]));
  const withExpense = rows.filter((r) => spenders.has(r.groupId));
  const periods = [...new Set(withExpense.map((r) => r.period))].sort(byText);
  const at = new Map(periods.map((p, i) => [p, i]));
  const lines = top.map((t) => ({ groupId: t.groupId, label: t.groupLabel, cents: periods.map(() => 0) }));
  const other = { groupId: otherGroup, label: 'Other', cents: periods.map(() => 0) };
  let hasOther = false;
  for (const r of withExpense) {
    const i = at.get(r.period) as number;
    const line = lineOf.get(r.groupId);
    if (line !== undefined) (lines[line] as { cents: number[] }).cents[i]! += r.expenseCents;
    else {
      hasOther = true;
      other.cents[i]! += r.expenseCents;
    }
  }
  return { periods, lines: hasOther ? [...lines, other] : lines };
}
