// The CSV profile builder's rules: the form's values, when they make a whole
// profile, the body they give, the date layout a sample value suggests, and
// which fields each header is mapped to.
import type { ColumnMapping, CsvProfileBody, SignConvention } from '../api/imports';
import { daysInMonth, describeDateParts, monthOfName, type DateParts } from './statementPatterns';

export const columnFields = ['date', 'payee', 'amount', 'debit', 'credit', 'memo', 'status', 'accountRefColumn', 'institutionColumn'] as const;
export type ColumnField = (typeof columnFields)[number];

export interface CsvBuilderValues {
  name: string;
  dateFormat: string;
  amountSignConvention: SignConvention;
  columns: Record<ColumnField, string>;
  excludeStatuses: string;
  institution: string;
}

/** The body a profile of the server, or a configuration entry, starts the form from. */
export type CsvBuilderStart = Partial<Pick<CsvProfileBody, 'name' | 'dateFormat' | 'amountSignConvention' | 'columnMapping'>>;

export function valuesFrom(initial: CsvBuilderStart | null | undefined): CsvBuilderValues {
  const m: Partial<ColumnMapping> = initial?.columnMapping ?? {};
  const columns = Object.fromEntries(columnFields.map((f) => [f, m[f] ?? ''])) as Record<ColumnField, string>;
  return {
    name: initial?.name ?? '',
    dateFormat: initial?.dateFormat ?? '',
    amountSignConvention: initial?.amountSignConvention === 'debit_credit' ? 'debit_credit' : 'standard',
    columns,
    excludeStatuses: m.excludeStatuses ?? '',
    institution: m.institution ?? '',
  };
}

const blank = (s: string) => s.trim() === '';

/** Name, date format, date and payee columns, and the amount column or a debit or credit column. */
export function isComplete(v: CsvBuilderValues): boolean {
  const c = v.columns;
  if (blank(v.name) || blank(v.dateFormat) || blank(c.date) || blank(c.payee)) return false;
  return v.amountSignConvention === 'debit_credit' ? !blank(c.debit) || !blank(c.credit) : !blank(c.amount);
}

/** The mapping the values give: every text trimmed, empty ones left out, only the convention's amount columns. */
export function mappingOf(v: CsvBuilderValues): ColumnMapping {
  const c = v.columns;
  const out: Record<string, string> = { date: c.date.trim(), payee: c.payee.trim() };
  const put = (key: string, value: string) => {
    if (!blank(value)) out[key] = value.trim();
  };
  if (v.amountSignConvention === 'debit_credit') {
    put('debit', c.debit);
    put('credit', c.credit);
  } else {
    put('amount', c.amount);
  }
  put('memo', c.memo);
  put('status', c.status);
  put('excludeStatuses', v.excludeStatuses);
  put('accountRefColumn', c.accountRefColumn);
  put('institutionColumn', c.institutionColumn);
  put('institution', v.institution);
  return out as unknown as ColumnMapping;
}

export function bodyOf(v: CsvBuilderValues): CsvProfileBody {
  return { name: v.name.trim(), columnMapping: mappingOf(v), dateFormat: v.dateFormat.trim(), amountSignConvention: v.amountSignConvention };
}

/** What the live preview is checked against: equal snapshots read the sample the same way. */
export function snapshotOf(v: CsvBuilderValues): string {
  return JSON.stringify(bodyOf(v));
}

// How a sample value may be read: the layout, and the day it reads as.
interface DateRead {
  layout: string;
  parts: DateParts;
}

function isDay(year: number, month: number, day: number): boolean {
  return month >= 1 && month <= 12 && day >= 1 && day <= daysInMonth(year, month);
}

/** The readings of one value under the offered layouts, month first before day first. */
function readingsOf(value: string): DateRead[] {
  const out: DateRead[] = [];
  const put = (layout: string, year: number, month: number, day: number) => {
    if (isDay(year, month, day)) out.push({ layout, parts: { year, month, day } });
  };
  let m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value);
  if (m) put('2006-01-02', +m[1], +m[2], +m[3]);
  m = /^(\d{1,2})\/(\d{1,2})\/(\d{4})$/.exec(value);
  if (m) {
    put(m[1].length === 2 && m[2].length === 2 ? '01/02/2006' : '1/2/2006', +m[3], +m[1], +m[2]);
    put('02/01/2006', +m[3], +m[2], +m[1]);
  }
  m = /^(\d{2})\/(\d{2})\/(\d{2})$/.exec(value);
  if (m) {
    put('01/02/06', 2000 + +m[3], +m[1], +m[2]);
    put('02/01/06', 2000 + +m[3], +m[2], +m[1]);
  }
  m = /^([A-Za-z]+) (\d{1,2}), (\d{4})$/.exec(value);
  if (m && monthOfName(m[1]) > 0) put(m[1].length > 3 ? 'January 2, 2006' : 'Jan 2, 2006', +m[3], monthOfName(m[1]), +m[2]);
  m = /^(\d{1,2}) ([A-Za-z]{3}) (\d{4})$/.exec(value);
  if (m && monthOfName(m[2]) > 0) put('2 Jan 2006', +m[3], monthOfName(m[2]), +m[1]);
  return out;
}

// A month-first layout: its one-digit form reads the two-digit one's values too.
const monthFirst = (layout: string) => layout === '01/02/2006' || layout === '1/2/2006';

export interface DateLayoutGuess {
  /** The layouts that read every sample value, the likeliest first: two when month first and day first both do. */
  layouts: string[];
  /** The first sample value, and how each of those layouts reads it. */
  sample: string;
  readings: string[];
}

/**
 * The layouts a column's non-blank sample values are written in: those that
 * read every one of them as a day of the calendar. None for another shape.
 */
export function guessDateLayouts(rows: readonly (readonly string[])[], column: number): DateLayoutGuess {
  const values = rows.map((r) => (r[column] ?? '').trim()).filter((s) => s !== '');
  if (values.length === 0) return { layouts: [], sample: '', readings: [] };
  const each = values.map(readingsOf);
  const family = (layout: string) => (monthFirst(layout) ? 'month first' : layout);
  const kinds = [...new Set(each[0].map((r) => family(r.layout)))].filter((k) => each.every((reads) => reads.some((r) => family(r.layout) === k)));
  // Month first is written with two digits only when every value is.
  const layoutOf = (kind: string) =>
    kind !== 'month first' ? kind : each.every((reads) => reads.some((r) => r.layout === '01/02/2006')) ? '01/02/2006' : '1/2/2006';
  const layouts = kinds.map(layoutOf);
  const readings = kinds.map((k) => describeDateParts(each[0].find((r) => family(r.layout) === k)!.parts));
  return { layouts, sample: values[0], readings };
}

/** The layout a column's sample values are written in (month first when day first reads them too), or none for another shape. */
export function guessDateLayout(rows: readonly (readonly string[])[], column: number): string | null {
  return guessDateLayouts(rows, column).layouts[0] ?? null;
}

const fieldLabels: Record<ColumnField, string> = {
  date: 'date',
  payee: 'payee',
  amount: 'amount',
  debit: 'debit',
  credit: 'credit',
  memo: 'memo',
  status: 'status',
  accountRefColumn: 'account ref',
  institutionColumn: 'institution',
};

/** The fields mapped to a header, as shown beside its name ("date, payee"). */
export function headerLabel(v: CsvBuilderValues, header: string): string {
  return columnFields
    .filter((f) => v.columns[f] !== '' && v.columns[f] === header)
    .map((f) => fieldLabels[f])
    .join(', ');
}

/** The saved profile's mapping in one line, as its page shows it. */
export function mappingSummary(m: Partial<ColumnMapping>, convention: string): string {
  const parts = [`date→${m.date ?? ''}`, `payee→${m.payee ?? ''}`];
  if (convention === 'debit_credit') {
    if (m.debit) parts.push(`debit→${m.debit}`);
    if (m.credit) parts.push(`credit→${m.credit}`);
  } else if (m.amount) {
    parts.push(`amount→${m.amount}`);
  }
  if (m.memo) parts.push(`memo→${m.memo}`);
  if (m.status) parts.push(`status→${m.status}` + (m.excludeStatuses ? ` (exclude: ${m.excludeStatuses})` : ''));
  if (m.accountRefColumn) parts.push(`account ref→${m.accountRefColumn}`);
  return parts.join(', ');
}

/** The offered layouts, each with the token form it is labelled by: the name every page and message gives it. */
export const csvDateLayouts: readonly { value: string; label: string }[] = [
  { value: '01/02/2006', label: 'MM/DD/YYYY' },
  { value: '1/2/2006', label: 'M/D/YYYY' },
  { value: '01/02/06', label: 'MM/DD/YY' },
  { value: '2006-01-02', label: 'YYYY-MM-DD' },
  { value: '02/01/2006', label: 'DD/MM/YYYY' },
  { value: '02/01/06', label: 'DD/MM/YY' },
  { value: 'January 2, 2006', label: 'Month D, YYYY' },
  { value: 'Jan 2, 2006', label: 'Mon D, YYYY' },
  { value: '2 Jan 2006', label: 'D Mon YYYY' },
];

/** The name of a layout as the pickers show it ("MM/DD/YYYY"); a layout of another's own as written. */
export function dateLayoutName(layout: string): string {
  return csvDateLayouts.find((l) => l.value === layout)?.label ?? layout;
}
