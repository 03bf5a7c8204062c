// What the budget page's chart, statistics and totals show, worked out from
// the report rows without a page.
import type { Bucket, BudgetReportRow } from '../api/budgets';
import type { ActivityRow } from '../api/reports';
import type { Envelope, Stack } from '../api/records';
import { dateParts, dayNumber, localDate } from './calendar';
import { byName } from '../stores/records';
import type { SelectOption } from './appSelect';

export type ChartKind = 'income' | 'expense' | 'both';
export type ChartType = 'bar' | 'line' | 'bar-line' | 'totals';

export const chartTypes: readonly { value: ChartType; label: string }[] = [
  { value: 'bar', label: 'Bar' },
  { value: 'line', label: 'Line' },
  { value: 'bar-line', label: 'Bar + Line' },
  { value: 'totals', label: 'Budgeted totals' },
];

export interface ChartRow {
  period: string;
  actualIncome: number;
  actualExpense: number;
  budgetedIncome: number;
  budgetedExpense: number;
}

/** The union of the periods of both reports, sorted as text, with 0 where a report has none. */
export function chartRows(actual: readonly ActivityRow[], budgeted: readonly BudgetReportRow[]): ChartRow[] {
  const rows = new Map<string, ChartRow>();
  const row = (period: string) => {
    let r = rows.get(period);
    if (!r) rows.set(period, (r = { period, actualIncome: 0, actualExpense: 0, budgetedIncome: 0, budgetedExpense: 0 }));
    return r;
  };
  for (const a of actual) {
    const r = row(a.period);
    r.actualIncome += a.incomeCents;
    r.actualExpense += a.expenseCents;
  }
  for (const b of budgeted) {
    const r = row(b.period);
    r.budgetedIncome += b.incomeAmountCents;
    r.budgetedExpense += b.expenseAmountCents;
  }
  return [...rows.values()].sort((a, b) => (a.period < b.period ? -1 : a.period > b.period ? 1 : 0));
}

/** The label of a bucket by its first day, in the browser's locale. */
export function periodLabel(period: string, bucket: Bucket, locale?: string): string {
  const d = localDate(period);
  if (!d) return period;
  switch (bucket) {
    case 'day':
      return d.toLocaleDateString(locale, { month: 'short', day: 'numeric' });
    case 'week':
      return 'Week of ' + d.toLocaleDateString(locale, { month: 'numeric', day: 'numeric' });
    case 'month':
      return d.toLocaleDateString(locale, { month: 'short', year: 'numeric' });
    case 'year':
      return String(d.getFullYear());
  }
}

/**
 * The number of the bucket that holds the date. Weeks are counted from a
 * Monday (1970-01-05), as the server's weeks start on Monday.
 */
export function bucketNumber(date: string, bucket: Bucket): number | null {
  const p = dateParts(date);
  if (!p) return null;
  switch (bucket) {
    case 'day':
      return dayNumber(p);
    case 'week':
      return Math.floor((dayNumber(p) - 4) / 7);
    case 'month':
      return p.y * 12 + (p.m - 1);
    case 'year':
      return p.y;
  }
}

/** The counted window: from's bucket to to's, ending before the bucket of today. */
export function statisticsWindow(from: string, to: string, today: string, bucket: Bucket): { first: number; last: number } | null {
  const first = bucketNumber(from, bucket);
  const end = bucketNumber(to, bucket);
  const now = bucketNumber(today, bucket);
  if (first === null || end === null || now === null) return null;
  const last = Math.min(end, now - 1);
  return last >= first ? { first, last } : null;
}

export const averageSizes: Record<Bucket, readonly number[]> = {
  day: [1, 2, 3, 4, 5, 6, 7],
  week: [1, 2, 3, 4, 5],
  month: [1, 2, 3, 6, 12, 24],
  year: [1, 2, 3, 4, 5],
};

export function averageHeader(n: number, bucket: Bucket): string {
  return `Avg (${n} ${bucket}${n === 1 ? '' : 's'})`;
}

export interface Extreme {
  cents: number;
  period: string;
}

export interface SideStatistics {
  min: Extreme | null;
  max: Extreme | null;
  /** One per size of averageSizes[bucket]; null stands for "N/A". */
  averages: (number | null)[];
}

export interface Statistics {
  income: SideStatistics;
  expense: SideStatistics;
}

function side(values: Map<number, Extreme>, window: { first: number; last: number } | null, bucket: Bucket): SideStatistics {
  let min: Extreme | null = null;
  let max: Extreme | null = null;
  if (window) {
    for (const [n, v] of values) {
      if (n < window.first || n > window.last) continue;
      if (!min || v.cents < min.cents) min = v;
      if (!max || v.cents > max.cents) max = v;
    }
  }
  const averages = averageSizes[bucket].map((size) => {
    if (!window || window.last - size + 1 < window.first) return null;
    let sum = 0;
    for (let n = window.last - size + 1; n <= window.last; n++) sum += values.get(n)?.cents ?? 0;
    return Math.round(sum / size);
  });
  return { min, max, averages };
}

function valuesBy(rows: readonly ActivityRow[], bucket: Bucket, pick: (r: ActivityRow) => number): Map<number, Extreme> {
  const values = new Map<number, Extreme>();
  for (const r of rows) {
    const cents = pick(r);
    const n = bucketNumber(r.period, bucket);
    if (cents <= 0 || n === null) continue;
    const had = values.get(n);
    values.set(n, { cents: (had?.cents ?? 0) + cents, period: had?.period ?? r.period });
  }
  return values;
}

export function statistics(rows: readonly ActivityRow[], range: { from: string; to: string; bucket: Bucket }, today: string): Statistics {
  const window = statisticsWindow(range.from, range.to, today, range.bucket);
  return {
    income: side(valuesBy(rows, range.bucket, (r) => r.incomeCents), window, range.bucket),
    expense: side(valuesBy(rows, range.bucket, (r) => r.expenseCents), window, range.bucket),
  };
}

export function allUnavailable(s: SideStatistics): boolean {
  return s.min === null && s.max === null && s.averages.every((a) => a === null);
}

/** The Min, Max and Avg tiles under the line item form; null when the window is empty. */
export function historyTiles(
  rows: readonly ActivityRow[],
  range: { from: string; to: string; bucket: Bucket },
  today: string,
  kind: 'income' | 'expense',
): { min: number | null; max: number | null; avg: number | null } | null {
  const window = statisticsWindow(range.from, range.to, today, range.bucket);
  if (!window) return null;
  const values = [...valuesBy(rows, range.bucket, (r) => (kind === 'income' ? r.incomeCents : r.expenseCents))]
    .filter(([n]) => n >= window.first && n <= window.last)
    .map(([, v]) => v.cents);
  if (values.length === 0) return { min: null, max: null, avg: null };
  const sum = values.reduce((s, v) => s + v, 0);
  return { min: Math.min(...values), max: Math.max(...values), avg: Math.round(sum / (window.last - window.first + 1)) };
}

/** The selection named by a chart choice value: a stack, an envelope, or the whole book. */
export function chartSelection(
  value: string,
  focusedEnvelopeId: string | undefined,
  stacks: readonly Stack[],
  envelopes: readonly Envelope[],
): { stack?: Stack; envelope?: Envelope } {
  if (focusedEnvelopeId) {
    const envelope = envelopes.find((e) => e.id === focusedEnvelopeId);
    return envelope ? { envelope } : {};
  }
  if (value.startsWith('stack:')) {
    const stack = stacks.find((s) => s.id === value.slice('stack:'.length));
    return stack ? { stack } : {};
  }
  const envelope = envelopes.find((e) => e.id === value && !e.isArchived);
  return envelope ? { envelope } : {};
}

export function chartKind(selection: { stack?: Stack; envelope?: Envelope }, envelopes: readonly Envelope[]): ChartKind {
  if (selection.envelope) return selection.envelope.systemKind === 'income' ? 'income' : 'expense';
  if (selection.stack) {
    const id = selection.stack.id;
    return envelopes.some((e) => e.stackId === id && e.systemKind === 'income') ? 'both' : 'expense';
  }
  return 'both';
}

/** The non-archived envelopes of a stack, whose activity and plans the chart sums. */
export function stackEnvelopeIds(stack: Stack, envelopes: readonly Envelope[]): string[] {
  return envelopes.filter((e) => e.stackId === stack.id && !e.isArchived).map((e) => e.id);
}

/** The "Show" choices: the whole book, the system stack, then stacks and loose envelopes by name, each stack with its envelopes. */
export function showOptions(stacks: readonly Stack[], envelopes: readonly Envelope[], icon: (kind: 'stacks' | 'envelopes', r: Stack | Envelope) => string | undefined): SelectOption[] {
  const live = envelopes.filter((e) => !e.isArchived);
  const known = new Set(stacks.map((s) => s.id));
  const envelopeOption = (e: Envelope, indent: number): SelectOption => {
    const i = icon('envelopes', e);
    return { value: e.id, label: e.name, ...(i ? { icon: i } : { glyph: 'envelope' }), ...(indent ? { indent } : {}) };
  };
  const stackOptions = (s: Stack): SelectOption[] => {
    const i = icon('stacks', s);
    return [
      { value: 'stack:' + s.id, label: s.name, ...(i ? { icon: i } : { glyph: 'stack' }) },
      ...live
        .filter((e) => e.stackId === s.id)
        .sort((a, b) => byName(a.name, b.name))
        .map((e) => envelopeOption(e, 1)),
    ];
  };
  const system = stacks.filter((s) => s.systemKind);
  type Entry = { name: string; options: SelectOption[] };
  const rest: Entry[] = [
    ...stacks.filter((s) => !s.systemKind).map((s) => ({ name: s.name, options: stackOptions(s) })),
    ...live.filter((e) => !e.stackId || !known.has(e.stackId)).map((e) => ({ name: e.name, options: [envelopeOption(e, 0)] })),
  ].sort((a, b) => byName(a.name, b.name));
  return [{ value: '', label: 'Whole book' }, ...system.flatMap(stackOptions), ...rest.flatMap((r) => r.options)];
}

export interface ChartColors {
  income: string;
  incomeBudgeted: string;
  expense: string;
  expenseBudgeted: string;
}

export interface ChartDataset {
  type: 'bar' | 'line';
  label: string;
  data: number[];
  backgroundColor: string;
  borderColor: string;
  tension?: number;
  pointRadius?: number;
}

/** The series of the chart for its kind and type, in currency units. */
export function chartDatasets(rows: readonly ChartRow[], kind: ChartKind, type: ChartType, colors: ChartColors): ChartDataset[] {
  const series = (label: string, pick: (r: ChartRow) => number, color: string, budgeted: boolean): ChartDataset => {
    const asLine = type === 'line' || (type === 'bar-line' && budgeted);
    return {
      type: asLine ? 'line' : 'bar',
      label,
      data: rows.map((r) => pick(r) / 100),
      backgroundColor: color,
      borderColor: color,
      ...(asLine ? { tension: 0.2, pointRadius: 3 } : {}),
    };
  };
  if (kind === 'income')
    return [series('Actual', (r) => r.actualIncome, colors.income, false), series('Budgeted', (r) => r.budgetedIncome, colors.incomeBudgeted, true)];
  if (kind === 'expense')
    return [series('Actual', (r) => r.actualExpense, colors.expense, false), series('Budgeted', (r) => r.budgetedExpense, colors.expenseBudgeted, true)];
  return [
    series('Income', (r) => r.actualIncome, colors.income, false),
    series('Budgeted Income', (r) => r.budgetedIncome, colors.incomeBudgeted, true),
    series('Expense', (r) => r.actualExpense, colors.expense, false),
    series('Budgeted Expense', (r) => r.budgetedExpense, colors.expenseBudgeted, true),
  ];
}

/** The whole book's plan over the range: both sums in cents and each bar's share of the larger. */
export function budgetedTotals(rows: readonly BudgetReportRow[]) {
  const incomeCents = rows.reduce((s, r) => s + r.incomeAmountCents, 0);
  const expenseCents = Math.abs(rows.reduce((s, r) => s + r.expenseAmountCents, 0));
  const larger = Math.max(incomeCents, expenseCents);
  return {
    incomeCents,
    expenseCents,
    incomeShare: larger > 0 ? incomeCents / larger : 0,
    expenseShare: larger > 0 ? expenseCents / larger : 0,
  };
}
