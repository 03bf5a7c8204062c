// The spreadsheet column mapper's rules: guesses from the header names, a
// saved format taken as a start, validation, and the mapping it hands back.
import type { ColumnMapping, CsvOptions, CsvProfile } from '../api/imports';
import { csvDateLayouts, dateLayoutName, guessDateLayouts } from './csvProfileBuilder';

export const mapperFields = ['date', 'payee', 'amount', 'side', 'debit', 'credit', 'balance', 'memo', 'status', 'excludeStatuses', 'accountRefColumn'] as const;
export type MapperField = (typeof mapperFields)[number];

/** Month first and day first both read the sample's dates: the person is asked which. */
export interface DateQuestion {
  sample: string;
  choices: { layout: string; name: string; reading: string }[];
}

export interface MapperForm {
  mapping: Record<MapperField, string>;
  /** The file has no header: its columns are named by their place. */
  firstLineIsData: boolean;
  dateFormat: string;
  /** Asked until the person answers it or chooses a date format. */
  dateQuestion: DateQuestion | null;
  convention: string;
  reversed: boolean;
  saveAs: string;
  moreOptions: boolean;
}

export interface MapperSubmit {
  columnMapping: ColumnMapping;
  dateFormat: string;
  amountSignConvention: string;
  invertAmount: boolean;
  saveAs: string;
}

/** Dates with a time of day, as some banks export them; the day is what counts. */
const timedLayouts = [
  { value: '2006-01-02 15:04:05', label: 'YYYY-MM-DD hh:mm:ss', shape: /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/ },
  { value: '2006-01-02T15:04:05', label: 'YYYY-MM-DDThh:mm:ss', shape: /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}$/ },
];

/** The date formats offered, named as the saved formats name them. */
export const dateFormats = [...csvDateLayouts, ...timedLayouts].map((l) => ({ label: l.label, value: l.value }));

/** The layout with a time of day every sample value of the column is written in, if any. */
function timedLayoutOf(sampleRows: readonly (readonly string[])[], column: number): string | null {
  const values = sampleRows.map((r) => (r[column] ?? '').trim()).filter((v) => v !== '');
  if (values.length === 0) return null;
  return timedLayouts.find((l) => values.every((v) => l.shape.test(v)))?.value ?? null;
}

const names: Partial<Record<MapperField, string[]>> = {
  date: ['date', 'transaction date', 'txn date', 'posted date', 'posting date'],
  payee: ['description', 'payee', 'name', 'merchant', 'narration', 'narrative', 'details'],
  amount: ['amount', 'amt'],
  side: ['dr/cr', 'cr/dr', 'dr / cr', 'cr / dr', 'drcr', 'debit/credit', 'side'],
  balance: ['balance', 'running balance', 'balance after'],
  debit: ['debit', 'withdrawal', 'withdrawals'],
  credit: ['credit', 'deposit', 'deposits'],
  memo: ['memo', 'notes', 'note'],
  status: ['status', 'transaction status'],
  accountRefColumn: ['account', 'account number', 'account #', 'card'],
};

/** A column of a file without a header, named by its place as the server names it. */
export const placeName = (index: number) => `Column ${index + 1}`;

/**
 * The columns and sample rows the mapper shows: the first line's fields as
 * the names, or, when the first line is data, "Column 1", "Column 2", ...
 * with the first line as the first row.
 */
export function fileColumns(firstLine: readonly string[], sampleRows: readonly (readonly string[])[], firstLineIsData: boolean): { names: string[]; rows: string[][] } {
  if (!firstLineIsData) return { names: [...firstLine], rows: sampleRows.map((r) => [...r]) };
  const rows = [firstLine, ...sampleRows].map((r) => [...r]);
  const width = Math.max(0, ...rows.map((r) => r.length));
  return { names: Array.from({ length: width }, (_, i) => placeName(i)), rows };
}

/** A side column's values: Dr or Cr as banks write them. */
const sideValue = /^(dr|cr|d|c|db|debit|credit)$/i;

/** The first column whose sample values are all sides, if any. */
function sideColumnOf(names: readonly string[], rows: readonly (readonly string[])[]): string {
  const i = names.findIndex((_, c) => {
    const values = rows.map((r) => (r[c] ?? '').trim()).filter((v) => v !== '');
    return values.length > 0 && values.every((v) => sideValue.test(v));
  });
  return i < 0 ? '' : names[i];
}

/** The first column whose sample values all read as dates, if any. */
function dateColumnOf(names: readonly string[], rows: readonly (readonly string[])[]): string {
  const i = names.findIndex((_, c) => timedLayoutOf(rows, c) !== null || guessDateLayouts(rows, c).layouts.length > 0);
  return i < 0 ? '' : names[i];
}

const emptyMapping = (): Record<MapperField, string> => Object.fromEntries(mapperFields.map((f) => [f, ''])) as Record<MapperField, string>;

const showsMore = (f: Pick<MapperForm, 'mapping' | 'reversed' | 'convention'>) =>
  Boolean(f.mapping.memo || f.mapping.status || f.reversed || (f.mapping.side && f.convention !== 'debit_credit'));

/**
 * The form with the date format the date column's sample values are written
 * in; when month first and day first both read them, no format and the
 * question which. A column whose values fit none leaves the format as it is.
 */
export function guessDateFormat(form: MapperForm, headers: readonly string[], sampleRows: readonly (readonly string[])[]): MapperForm {
  const column = headers.indexOf(form.mapping.date);
  const timed = column < 0 ? null : timedLayoutOf(sampleRows, column);
  if (timed) return { ...form, dateFormat: timed, dateQuestion: null };
  const guess = column < 0 ? null : guessDateLayouts(sampleRows, column);
  if (!guess || guess.layouts.length === 0) return { ...form, dateQuestion: null };
  if (guess.layouts.length === 1) return { ...form, dateFormat: guess.layouts[0], dateQuestion: null };
  const choices = guess.layouts.map((layout, i) => ({ layout, name: dateLayoutName(layout), reading: guess.readings[i] }));
  return { ...form, dateFormat: '', dateQuestion: { sample: guess.sample, choices } };
}

/**
 * The form as the headers and the sample suggest it, then overwritten by the
 * options last used. `headers` is the file's first line; with
 * `firstLineIsData` (the options last used may say otherwise) it is a row,
 * and the columns are named by their place.
 */
export function initialForm(
  firstLine: readonly string[],
  initial?: Partial<CsvOptions> | null,
  sampleRows: readonly (readonly string[])[] = [],
  firstLineIsData = false,
): MapperForm {
  const noHeader = initial?.columnMapping?.firstLineIsData ?? firstLineIsData;
  const { names: headers, rows } = fileColumns(firstLine, sampleRows, noHeader);
  sampleRows = rows;
  const mapping = emptyMapping();
  for (const [field, list] of Object.entries(names) as [MapperField, string[]][]) {
    mapping[field] = headers.find((h) => list.includes(h.toLowerCase())) ?? '';
  }
  // Where no name says it, the values do: the dates of a file without names, and a column of Dr and Cr.
  if (!mapping.date && noHeader) mapping.date = dateColumnOf(headers, sampleRows);
  if (!mapping.side) mapping.side = sideColumnOf(headers, sampleRows);
  let form: MapperForm = { mapping, firstLineIsData: noHeader, dateFormat: '2006-01-02', dateQuestion: null, convention: 'standard', reversed: false, saveAs: '', moreOptions: false };
  if (!mapping.amount && (mapping.debit || mapping.credit)) form.convention = 'debit_credit';
  if (mapping.status) mapping.excludeStatuses = 'Declined';
  if (initial) {
    for (const [k, v] of Object.entries(initial.columnMapping ?? {})) {
      if ((mapperFields as readonly string[]).includes(k) && typeof v === 'string') mapping[k as MapperField] = v;
    }
    if (initial.amountSignConvention) form.convention = initial.amountSignConvention;
    form.reversed = initial.invertAmount ?? false;
  }
  form = guessDateFormat(form, headers, sampleRows);
  if (initial?.dateFormat) form = { ...form, dateFormat: initial.dateFormat, dateQuestion: null };
  form.moreOptions = showsMore(form);
  return form;
}

/** The form afresh for the other reading of the first line: as names, or as the first row (the reversal and the name to save under stay). */
export function withFirstLine(form: MapperForm, firstLineIsData: boolean, firstLine: readonly string[], sampleRows: readonly (readonly string[])[]): MapperForm {
  const next = initialForm(firstLine, null, sampleRows, firstLineIsData);
  return { ...next, reversed: form.reversed, saveAs: form.saveAs, moreOptions: next.moreOptions || form.reversed };
}

/** A column name less a byte-order mark before it: a format saved from a file read with its mark names the first column so. */
const withoutMark = (name: string) => (name.startsWith('\uFEFF') ? name.slice(1) : name);

/** The saved formats whose date column is one of the headers. */
export function offeredProfiles<P extends Pick<CsvProfile, 'columnMapping'>>(profiles: readonly P[], headers: readonly string[]): P[] {
  return profiles.filter((p) => headers.includes(withoutMark(p.columnMapping?.date ?? '')));
}

/** The form started from a saved format; the account column stays when the format names none. */
export function applyProfile(form: MapperForm, profile: Pick<CsvProfile, 'columnMapping' | 'dateFormat' | 'amountSignConvention'>): MapperForm {
  const mapping = { ...form.mapping, amount: '', side: '', debit: '', credit: '', balance: '', memo: '', status: '', excludeStatuses: '' };
  for (const [k, v] of Object.entries(profile.columnMapping ?? {})) {
    if ((mapperFields as readonly string[]).includes(k) && typeof v === 'string' && (v || k !== 'accountRefColumn')) mapping[k as MapperField] = withoutMark(v);
  }
  const next = { ...form, mapping, dateFormat: profile.dateFormat, dateQuestion: null, convention: profile.amountSignConvention };
  return { ...next, moreOptions: showsMore(next) };
}

/** What keeps the form from being sent; empty when it can be. */
export function mapperProblem(form: Pick<MapperForm, 'mapping' | 'convention' | 'dateFormat' | 'dateQuestion'>): string {
  const m = form.mapping;
  if (!m.date) return 'Choose the date column.';
  if (form.dateQuestion) return `Say how the file writes its dates: is ${form.dateQuestion.sample} ${form.dateQuestion.choices.map((c) => c.reading).join(' or ')}?`;
  if (!form.dateFormat) return 'Choose the date format.';
  if (!m.payee) return 'Choose the description column.';
  if (form.convention === 'debit_credit') {
    if (!m.debit && !m.credit) return 'Choose the money out column, the money in column, or both.';
  } else if (!m.amount) {
    return 'Choose the amount column.';
  }
  return '';
}

/** The mapping the form gives, with only the columns set (and the exclusions only beside a status column). */
export function mapperSubmit(form: MapperForm): MapperSubmit {
  const m = form.mapping;
  const columnMapping: ColumnMapping = { date: m.date, payee: m.payee };
  if (form.firstLineIsData) columnMapping.firstLineIsData = true;
  const put = (k: MapperField) => {
    if (m[k]) (columnMapping as unknown as Record<string, string>)[k] = m[k];
  };
  if (form.convention === 'debit_credit') {
    put('debit');
    put('credit');
  } else {
    put('amount');
    put('side');
  }
  put('balance');
  put('memo');
  put('status');
  put('accountRefColumn');
  if (m.status && m.excludeStatuses.trim()) columnMapping.excludeStatuses = m.excludeStatuses;
  return { columnMapping, dateFormat: form.dateFormat, amountSignConvention: form.convention, invertAmount: form.reversed, saveAs: form.saveAs.trim() };
}
