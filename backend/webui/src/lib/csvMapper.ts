// The spreadsheet column mapper's rules: guesses from the header names, a
// saved format taken as a start, validation, and the mapping it hands back.
import type { ColumnMapping, CsvOptions, CsvProfile } from '../api/imports';
import sideMarks from '../../../internal/imports/side_marks.json';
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
  /** A date of the file that no format offered reads: the person is asked to choose one. */
  unreadDate: string;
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
  date: ['date', 'transaction date', 'txn date', 'posted date', 'posting date', 'run date', 'started date', 'completed date'],
  payee: ['description', 'payee', 'name', 'merchant', 'narration', 'narrative', 'details', 'action'],
  amount: ['amount', 'amt'],
  side: ['dr/cr', 'cr/dr', 'dr / cr', 'cr / dr', 'drcr', 'debit/credit', 'side'],
  balance: ['balance', 'running balance', 'balance after', 'cash balance'],
  debit: ['debit', 'withdrawal', 'withdrawals'],
  credit: ['credit', 'deposit', 'deposits'],
  memo: ['memo', 'notes', 'note'],
  status: ['status', 'transaction status', 'state'],
  accountRefColumn: ['account', 'account number', 'account #', 'card'],
};

/**
 * A header as the names are looked up by: lower case, less the currency it
 * is counted in ("Amount ($)", "Withdrawals (SGD)").
 */
const nameKey = (header: string) =>
  header
    .toLowerCase()
    .replace(/\s*\((\$|[a-z]{3}|[^\w\s]{1,3})\)\s*$/, '')
    .replace(/\s+/g, ' ')
    .trim();

/** The statuses whose rows are left out unless the person says otherwise: what never moved money. */
export const excludedByDefault = 'Declined, Reverted';

/** A date cell that also says what day it counts as ("01/20/2026 as of 01/17/2026"): the first day is the line's. */
const dayOf = (cell: string) => cell.replace(/\s+as of\s+.*$/i, '');

/**
 * The records of a statement's text below its first line (`firstLine`, as
 * the preview read it: title lines above it are left out), as many as
 * `limit`; none where that line is not found. Fields are separated by the
 * separator that gives that line (a comma, a semicolon or a tab); a field in
 * double quotes holds separators, line breaks and doubled quotes. The
 * guesses read every value of a column, not only the preview's first rows.
 */
export function fileRows(text: string, firstLine: readonly string[], limit = 5000): string[][] {
  const records = (sep: string, max: number) => {
    const out: string[][] = [];
    let record: string[] = [];
    let field = '';
    let quoted = false;
    for (let i = 0; i < text.length && out.length < max; i++) {
      const ch = text[i];
      if (quoted) {
        if (ch === '"' && text[i + 1] === '"') {
          field += '"';
          i++;
        } else if (ch === '"') {
          quoted = false;
        } else {
          field += ch;
        }
      } else if (ch === '"' && field === '') {
        quoted = true;
      } else if (ch === sep) {
        record.push(field);
        field = '';
      } else if (ch === '\n' || ch === '\r') {
        if (ch === '\r' && text[i + 1] === '\n') i++;
        record.push(field);
        field = '';
        if (record.some((f) => f.trim() !== '')) out.push(record);
        record = [];
      } else {
        field += ch;
      }
    }
    if ((field !== '' || record.length > 0) && out.length < max) {
      record.push(field);
      if (record.some((f) => f.trim() !== '')) out.push(record);
    }
    return out;
  };
  const isFirst = (r: readonly string[]) => r.length === firstLine.length && r.every((f, i) => f.trim() === firstLine[i].trim());
  for (const sep of [',', ';', '\t']) {
    const head = records(sep, 20).findIndex(isFirst);
    if (head >= 0) return records(sep, head + 1 + limit).slice(head + 1);
  }
  return [];
}

/** A column name less a byte-order mark before it: a format saved from a file read with its mark names the first column so. */
const withoutMark = (name: string) => (name.startsWith('\uFEFF') ? name.slice(1) : name);

/** How many lines from the top the header may be chosen among. */
export const headerLineChoices = 12;

/** A line whose names give the columns a statement needs: its date and its amount (or money out or in). */
function namesTable(line: readonly string[]): boolean {
  const keys = line.map(nameKey);
  const amounts = [...(names.amount ?? []), ...(names.debit ?? []), ...(names.credit ?? [])];
  return keys.some((k) => (names.date ?? []).includes(k)) && keys.some((k) => amounts.includes(k));
}

/**
 * Which line is the file's header, 0 for its first line and k for the kth
 * row below it: the first that holds the date column of the options last
 * used; without them the first line unless it names no date and amount
 * while a line below it does (a title as wide as the table above the names).
 */
export function headerLineOf(firstLine: readonly string[], rows: readonly (readonly string[])[], initial?: Partial<CsvOptions> | null): number {
  const lines = [firstLine, ...rows.slice(0, headerLineChoices - 1)];
  const date = withoutMark(initial?.columnMapping?.date ?? '');
  if (initial?.columnMapping?.firstLineIsData) return 0;
  if (date) return Math.max(0, lines.findIndex((l) => l.some((f) => f.trim() === date)));
  if (namesTable(firstLine)) return 0;
  return Math.max(0, lines.findIndex(namesTable));
}

/** The file read with its `at`th line as the header (0 the first): the names and every row below them. */
export function fromHeaderLine(firstLine: readonly string[], rows: readonly (readonly string[])[], at: number): { firstLine: string[]; rows: string[][] } {
  if (at <= 0) return { firstLine: [...firstLine], rows: rows.map((r) => [...r]) };
  return { firstLine: rows[at - 1].map((f) => f.trim()), rows: rows.slice(at).map((r) => [...r]) };
}

/** The lines offered as the header, each as its fields read. */
export function headerLineOptions(firstLine: readonly string[], rows: readonly (readonly string[])[]): { value: string; label: string }[] {
  return [firstLine, ...rows.slice(0, headerLineChoices - 1)].map((line, i) => {
    const text = line.map((f) => f.trim()).filter((f) => f !== '').join(', ');
    return { value: String(i), label: `${i + 1}: ${text.length > 80 ? `${text.slice(0, 79)}…` : text}` };
  });
}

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

/** A side column's value as the statement reader reads it: true for money out, false for money in, null for no side. */
const sideOf = (v: string): boolean | null => {
  const word = v.trim().toLowerCase();
  return sideMarks.moneyOut.includes(word) ? true : sideMarks.moneyIn.includes(word) ? false : null;
};

const valuesOf = (rows: readonly (readonly string[])[], column: number) =>
  rows.map((r) => (r[column] ?? '').trim()).filter((v) => v !== '');

/** An amount written with a sign of money out: a minus before or after it, or parentheses. */
const signedOut = (amount: string) => /^\(.*\)$|^[^\d]*-|-$/.test(amount.trim());

/**
 * Every value of the column (not only the first rows') is a side, and the
 * column reads as sides whether the amounts beside it are signed or not.
 * Beside amounts written with a minus, one side's word and empty cells are
 * a flag (a "C" for cleared), and no side may say the other way of its
 * amount; beside unsigned amounts, one side's word marks that side and an
 * empty cell the other.
 */
const holdsSides = (rows: readonly (readonly string[])[], column: number, amountColumn: number) => {
  const values = valuesOf(rows, column);
  const sides = values.map(sideOf);
  if (values.length === 0 || sides.some((s) => s === null)) return false;
  if (amountColumn < 0) return true;
  const signed = rows.some((r) => signedOut(r[amountColumn] ?? ''));
  if (!signed) return true;
  if (!(sides.includes(true) && sides.includes(false))) return false;
  return rows.every((r) => {
    const side = sideOf((r[column] ?? '').trim());
    const amount = (r[amountColumn] ?? '').trim();
    return side === null || amount === '' || side === signedOut(amount);
  });
};

/**
 * The amount's side column among those named as one or holding only sides:
 * the one beside the amount, or named for it, before one named for the
 * balance; else the first.
 */
function sideColumnOf(names: readonly string[], rows: readonly (readonly string[])[], named: readonly number[], amount: string): string {
  const at = names.indexOf(amount);
  const candidates = names.map((_, c) => c).filter((c) => named.includes(c) || holdsSides(rows, c, at));
  if (candidates.length === 0) return '';
  const lower = (c: number) => names[c].toLowerCase();
  const rank = (c: number) => {
    if (at >= 0 && (c === at + 1 || c === at - 1)) return 0;
    if (lower(c).includes('amount')) return 1;
    return lower(c).includes('balance') ? 3 : 2;
  };
  return names[candidates.reduce((best, c) => (rank(c) < rank(best) ? c : best))];
}

/**
 * A column of a few repeated words (DEBIT, CREDIT, CHECK, DSLIP: the kind of
 * each line), never a line's description.
 */
function namesKinds(rows: readonly (readonly string[])[], column: number): boolean {
  const values = valuesOf(rows, column);
  const distinct = new Set(values.map((v) => v.toUpperCase()));
  return values.length >= 2 && values.every((v) => v.length <= 12 && v.split(/\s+/).length <= 2) && distinct.size * 2 <= values.length;
}

/**
 * The describing column among those named as a description: of several, one
 * that is no column of a few repeated words, then the one of the most
 * different and longest values, then the first.
 */
function payeeColumnOf(names: readonly string[], rows: readonly (readonly string[])[], list: readonly string[]): string {
  const candidates = names.map((_, c) => c).filter((c) => list.includes(nameKey(names[c])));
  if (candidates.length <= 1) return candidates.length ? names[candidates[0]] : '';
  const score = (c: number) => {
    const values = valuesOf(rows, c);
    const length = values.reduce((n, v) => n + v.length, 0) / Math.max(1, values.length);
    return [namesKinds(rows, c) ? 0 : 1, new Set(values).size, length];
  };
  const better = (a: number[], b: number[]) => a[0] !== b[0] ? a[0] > b[0] : a[1] !== b[1] ? a[1] > b[1] : a[2] > b[2];
  return names[candidates.reduce((best, c) => (better(score(c), score(best)) ? c : best))];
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
  if (timed) return { ...form, dateFormat: timed, dateQuestion: null, unreadDate: '' };
  // The cells that read as a day in some format tell which; a footer or a
  // line written wrong among them does not keep the rest from telling it.
  const days = sampleRows.map((r) => [dayOf(r[column] ?? '')]);
  const dated = days.filter((d) => guessDateLayouts([d], 0).layouts.length > 0);
  const guess = column < 0 ? null : guessDateLayouts(dated.length > 0 ? dated : days, 0);
  if (!guess) return { ...form, dateQuestion: null, unreadDate: '' };
  if (guess.layouts.length === 0) {
    // Dates of no shape offered: the format is asked, never kept on a guess.
    const first = valuesOf(sampleRows, column)[0] ?? '';
    return { ...form, dateFormat: first ? '' : form.dateFormat, dateQuestion: null, unreadDate: first };
  }
  if (guess.layouts.length === 1) return { ...form, dateFormat: guess.layouts[0], dateQuestion: null, unreadDate: '' };
  const choices = guess.layouts.map((layout, i) => ({ layout, name: dateLayoutName(layout), reading: guess.readings[i] }));
  return { ...form, dateFormat: '', dateQuestion: { sample: guess.sample, choices }, unreadDate: '' };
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
  allRows: readonly (readonly string[])[] = [],
): MapperForm {
  const noHeader = initial?.columnMapping?.firstLineIsData ?? firstLineIsData;
  const { names: headers, rows } = fileColumns(firstLine, sampleRows, noHeader);
  sampleRows = rows;
  // The date format is the sample's; which column holds what is read from every row there is.
  const every = allRows.length > 0 ? fileColumns(firstLine, allRows, noHeader).rows : rows;
  const mapping = emptyMapping();
  for (const [field, list] of Object.entries(names) as [MapperField, string[]][]) {
    mapping[field] = headers.find((h) => list.includes(nameKey(h))) ?? '';
  }
  mapping.payee = payeeColumnOf(headers, every, names.payee ?? []);
  // Where no name says it, the values do: the dates of a file without names, and a column of Dr and Cr.
  if (!mapping.date && noHeader) mapping.date = dateColumnOf(headers, sampleRows);
  const sideNamed = headers.map((_, c) => c).filter((c) => (names.side ?? []).includes(nameKey(headers[c])));
  mapping.side = sideColumnOf(headers, every, sideNamed, mapping.amount);
  if (mapping.side === mapping.payee) mapping.side = '';
  let form: MapperForm = { mapping, firstLineIsData: noHeader, dateFormat: '2006-01-02', dateQuestion: null, unreadDate: '', convention: 'standard', reversed: false, saveAs: '', moreOptions: false };
  if (!mapping.amount && (mapping.debit || mapping.credit)) form.convention = 'debit_credit';
  if (mapping.status) mapping.excludeStatuses = excludedByDefault;
  if (initial) {
    for (const [k, v] of Object.entries(initial.columnMapping ?? {})) {
      if ((mapperFields as readonly string[]).includes(k) && typeof v === 'string') mapping[k as MapperField] = v;
    }
    if (initial.amountSignConvention) form.convention = initial.amountSignConvention;
    form.reversed = initial.invertAmount ?? false;
  }
  form = guessDateFormat(form, headers, sampleRows);
  if (initial?.dateFormat) form = { ...form, dateFormat: initial.dateFormat, dateQuestion: null, unreadDate: '' };
  form.moreOptions = showsMore(form);
  return form;
}

/** The form afresh for the other reading of the first line: as names, or as the first row (the reversal and the name to save under stay). */
export function withFirstLine(
  form: MapperForm,
  firstLineIsData: boolean,
  firstLine: readonly string[],
  sampleRows: readonly (readonly string[])[],
  allRows: readonly (readonly string[])[] = [],
): MapperForm {
  const next = initialForm(firstLine, null, sampleRows, firstLineIsData, allRows);
  return { ...next, reversed: form.reversed, saveAs: form.saveAs, moreOptions: next.moreOptions || form.reversed };
}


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
  const next = { ...form, mapping, dateFormat: profile.dateFormat, dateQuestion: null, unreadDate: '', convention: profile.amountSignConvention };
  return { ...next, moreOptions: showsMore(next) };
}

/**
 * The chosen column whose name another column shares, which names neither:
 * a side column's name may be shared where one of them stands beside the
 * amount (the amount's "Dr / Cr" and the balance's).
 */
export function sharedName(form: Pick<MapperForm, 'mapping' | 'convention'>, names: readonly string[], firstLineReadsAsRow = false): string {
  const m = form.mapping;
  const twice = (name: string) => Boolean(name) && names.filter((n) => n.trim() === name.trim()).length > 1;
  // Of two columns headed alike the server reads the right-hand one; a first
  // line of values names its columns by them, and a value two fields share
  // (an amount equal to its balance) names neither.
  if (firstLineReadsAsRow) {
    const used: MapperField[] = ['date', 'payee', ...(form.convention === 'debit_credit' ? (['debit', 'credit'] as const) : (['amount'] as const)), 'balance', 'memo', 'status', 'accountRefColumn'];
    const shared = used.map((f) => m[f]).find(twice);
    if (shared) return shared;
  }
  if (form.convention !== 'debit_credit' && twice(m.side)) {
    const at = names.indexOf(m.amount);
    if (!(at >= 0 && [at - 1, at + 1].some((c) => names[c] === m.side))) return m.side;
  }
  return '';
}

/** What keeps the form from being sent; empty when it can be. */
export function mapperProblem(form: Pick<MapperForm, 'mapping' | 'convention' | 'dateFormat' | 'dateQuestion' | 'firstLineIsData'> & Partial<Pick<MapperForm, 'unreadDate'>>, names: readonly string[] = [], firstLineReadsAsRow = false): string {
  const m = form.mapping;
  const shared = sharedName(form, names, firstLineReadsAsRow);
  if (shared) {
    return form.firstLineIsData
      ? `Two columns are called "${shared}": choose one by its place.`
      : `Two columns are called "${shared}", so neither can be told by its name. If the first line is data, say so; else choose another column.`;
  }
  if (!m.date) return 'Choose the date column.';
  if (form.dateQuestion) return `Say how the file writes its dates: is ${form.dateQuestion.sample} ${form.dateQuestion.choices.map((c) => c.reading).join(' or ')}?`;
  if (!form.dateFormat && form.unreadDate) return `Choose the date format: no format offered reads ${form.unreadDate} as written.`;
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
