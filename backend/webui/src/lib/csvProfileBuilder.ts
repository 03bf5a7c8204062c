// The CSV profile builder's rules: the form's values, when they make a whole
// profile, the body they give, the date layout a sample value suggests, and
// which fields each header is mapped to.
import type { ColumnMapping, CsvProfileBody, SignConvention } from '../api/imports';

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

const dateShapes: [RegExp, string][] = [
  [/^\d{4}-\d{2}-\d{2}$/, '2006-01-02'],
  [/^\d{2}\/\d{2}\/\d{4}$/, '01/02/2006'],
  [/^\d{1,2}\/\d{1,2}\/\d{4}$/, '1/2/2006'],
  [/^\d{2}\/\d{2}\/\d{2}$/, '01/02/06'],
  [/^[A-Za-z]+ \d{1,2}, \d{4}$/, 'January 2, 2006'],
];

/** The layout a column's first non-blank sample value is written in, or none for another shape. */
export function guessDateLayout(rows: readonly (readonly string[])[], column: number): string | null {
  const value = rows.map((r) => (r[column] ?? '').trim()).find((s) => s !== '');
  if (value === undefined) return null;
  return dateShapes.find(([re]) => re.test(value))?.[1] ?? null;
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

/** The eight offered layouts, each with the token form it is labelled by. */
export const csvDateLayouts: readonly { value: string; label: string }[] = [
  { value: '01/02/2006', label: 'MM/DD/YYYY' },
  { value: '1/2/2006', label: 'M/D/YYYY' },
  { value: '01/02/06', label: 'MM/DD/YY' },
  { value: '2006-01-02', label: 'YYYY-MM-DD' },
  { value: '02/01/2006', label: 'DD/MM/YYYY' },
  { value: 'January 2, 2006', label: 'Month D, YYYY' },
  { value: 'Jan 2, 2006', label: 'Mon D, YYYY' },
  { value: '2 Jan 2006', label: 'D Mon YYYY' },
];
