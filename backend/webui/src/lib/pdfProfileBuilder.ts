// The PDF pattern builder's model: the field values a user edits, the profile
// body made from them for the server's preview and for saving, what stops a
// save, the live match summaries under each pattern, the browser-side quick
// preview, and what a selection in the statement text becomes for each field.
// Pure functions; every pattern is evaluated through compilePattern.

import type { PdfProfileBody } from '../api/imports';
import { completeLayout } from './guidedSetup';
import { compilePattern, groupCount, trimSpace } from './re2Pattern';
import { joinedRowText, quickRowPreview, rowMatchesIn, guessRowPattern, type PreviewRow } from './rowPatterns';
import { countMatches, escapeLiteral, valuePatternFromSelection } from './statementPatterns';

export type SectionSign = 'credit' | 'charge';

export interface SectionSignRow {
  section: string;
  sign: SectionSign;
}

/** Every field of the builder's form; the matcher and the row date format are not among them. */
export interface BuilderValues {
  name: string;
  startDatePattern: string;
  datePattern: string;
  dateLayout: string;
  startDateLayout: string;
  startingBalancePattern: string;
  endingBalancePattern: string;
  accountRefPattern: string;
  institutionPattern: string;
  institution: string;
  activityStartPattern: string;
  activityEndPattern: string;
  transactionRowPattern: string;
  /** 1 to 4. */
  rowLineCount: number;
  signConvention: string;
  /** Where a row's sign is printed: "signed", "columns" or "credit_mark". */
  amountSign: string;
  sectionSigns: SectionSignRow[];
  skipZeroAmountRows: boolean;
  amountsReversed: boolean;
}

/** The pattern fields of the form, in its order, with the labels messages use. */
export const patternFields = [
  ['startDatePattern', 'Statement start date'],
  ['datePattern', 'Statement end date'],
  ['startingBalancePattern', 'Starting balance'],
  ['endingBalancePattern', 'Ending balance'],
  ['accountRefPattern', 'Account reference'],
  ['institutionPattern', 'Institution in the statement'],
  ['activityStartPattern', 'Activity start marker'],
  ['activityEndPattern', 'Activity end marker'],
  ['transactionRowPattern', 'Activity transaction row'],
] as const;

export type PatternField = (typeof patternFields)[number][0];

export const fieldLabel = Object.fromEntries(patternFields) as Record<PatternField, string>;

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

/** Where a statement prints each row's sign, as a format can say. */
export const amountSigns = [
  { value: 'signed', label: 'With the amount: a minus, parentheses or a DR mark for money out' },
  { value: 'columns', label: 'Withdrawals and deposits in columns of their own: the running balance tells which' },
  { value: 'credit_mark', label: 'A CR mark for payments and credits (card statements); the rest are charges' },
] as const;

/** A stored amountSign setting, "signed" when absent or unknown. */
export function amountSignOf(v: unknown): string {
  return v === 'columns' || v === 'credit_mark' ? v : 'signed';
}

/** The form's values for a profile body (saved, detected or empty). */
export function valuesFromBody(body: Partial<PdfProfileBody> | undefined): BuilderValues {
  const p = (body?.patterns ?? {}) as Record<string, unknown>;
  const lines = Number(p.rowLineCount);
  const signs = p.sectionSigns && typeof p.sectionSigns === 'object' ? (p.sectionSigns as Record<string, unknown>) : {};
  return {
    name: text(body?.name),
    startDatePattern: text(p.startDatePattern),
    datePattern: text(p.datePattern),
    dateLayout: text(p.dateLayout),
    startDateLayout: text(p.startDateLayout),
    startingBalancePattern: text(p.startingBalancePattern),
    endingBalancePattern: text(p.endingBalancePattern),
    accountRefPattern: text(p.accountRefPattern),
    institutionPattern: text(p.institutionPattern),
    institution: text(p.institution),
    activityStartPattern: text(p.activityStartPattern),
    activityEndPattern: text(p.activityEndPattern),
    transactionRowPattern: text(p.transactionRowPattern),
    rowLineCount: Number.isInteger(lines) && lines >= 2 ? Math.min(lines, 4) : 1,
    signConvention: body?.signConvention === 'sectioned' ? 'sectioned' : 'signed',
    amountSign: amountSignOf(p.amountSign),
    sectionSigns: Object.entries(signs).map(([section, sign]) => ({ section, sign: sign === 'credit' ? 'credit' : 'charge' })),
    skipZeroAmountRows: body?.skipZeroAmountRows === true,
    amountsReversed: body?.amountsReversed === true,
  };
}

/** A text that is equal for equal values: for the changed and validated checks. */
export function snapshotOf(values: BuilderValues): string {
  return JSON.stringify(values);
}

/**
 * The body sent for a preview and a save. The matcher is the end-date
 * pattern, except that a matcher the initial profile had of its own (other
 * than its end-date pattern) is kept: a matcher widened to the end-date
 * pattern could claim statements of other formats. The initial row date
 * format is kept while the row pattern is the initial one, since it tells
 * how that pattern's groups are read (day first, say); a new row pattern
 * drops it.
 */
export function profileBody(values: BuilderValues, initial?: Partial<PdfProfileBody>): PdfProfileBody {
  const start = (initial?.patterns ?? {}) as Record<string, unknown>;
  const ownMatcher = text(start.matcherPattern);
  const keepMatcher = ownMatcher !== '' && ownMatcher !== text(start.datePattern);
  const patterns: Record<string, unknown> = {
    matcherPattern: keepMatcher ? ownMatcher : values.datePattern,
    datePattern: values.datePattern,
  };
  const put = (key: string, value: string) => {
    if (value !== '') patterns[key] = value;
  };
  put('startDatePattern', values.startDatePattern);
  if (values.startDateLayout !== values.dateLayout) put('startDateLayout', values.startDateLayout);
  patterns.dateLayout = values.dateLayout;
  patterns.endingBalancePattern = values.endingBalancePattern;
  put('startingBalancePattern', values.startingBalancePattern);
  put('accountRefPattern', values.accountRefPattern);
  patterns.activityStartPattern = values.activityStartPattern;
  patterns.activityEndPattern = values.activityEndPattern;
  patterns.transactionRowPattern = values.transactionRowPattern;
  if (values.rowLineCount > 1) patterns.rowLineCount = values.rowLineCount;
  if (values.transactionRowPattern === text(start.transactionRowPattern)) put('rowDateFormat', text(start.rowDateFormat));
  put('institutionPattern', values.institutionPattern);
  put('institution', values.institution);
  if (values.signConvention === 'sectioned') {
    const signs = sectionSignsOf(values.sectionSigns);
    if (Object.keys(signs).length > 0) patterns.sectionSigns = signs;
  } else if (values.amountSign !== 'signed') {
    patterns.amountSign = values.amountSign;
  }
  return {
    name: values.name.trim(),
    patterns,
    signConvention: values.signConvention,
    skipZeroAmountRows: values.skipZeroAmountRows,
    amountsReversed: values.amountsReversed,
  };
}

/** The section rows as a map: blank headings left out, headings trimmed, a later duplicate winning. */
export function sectionSignsOf(rows: readonly SectionSignRow[]): Record<string, SectionSign> {
  const out: Record<string, SectionSign> = {};
  for (const r of rows) {
    const heading = r.section.trim();
    if (heading) out[heading] = r.sign;
  }
  return out;
}

/** Whether the server preview may run: the required fields are filled. */
export function requiredFilled(v: BuilderValues): boolean {
  return [v.name.trim(), v.datePattern, v.dateLayout, v.endingBalancePattern, v.activityStartPattern, v.activityEndPattern, v.transactionRowPattern].every(
    (f) => f !== '',
  );
}

/** Capture groups of a pattern as the browser reads it; null when it does not compile. */
function groupsOf(pattern: string): number | null {
  const re = compilePattern(pattern);
  return re ? groupCount(re) : null;
}

/** What stops a save, in the order the form lists them. */
export function saveBlockers(v: BuilderValues): string[] {
  const out: string[] = [];
  if (!v.name.trim()) out.push('Name is empty');
  const single: [PatternField, boolean][] = [
    ['datePattern', true],
    ['startDatePattern', false],
    ['endingBalancePattern', true],
    ['startingBalancePattern', false],
    ['accountRefPattern', false],
  ];
  for (const [field, required] of single) {
    const label = fieldLabel[field];
    const pattern = v[field];
    if (!pattern) {
      if (required) out.push(`${label} is empty`);
      continue;
    }
    const n = groupsOf(pattern);
    if (n === null) out.push(`${label} is not a valid pattern`);
    else if (n !== 1) out.push(`${label} needs exactly one capture group, has ${n}`);
  }
  if (!v.dateLayout.trim()) out.push('Date format is empty');
  for (const field of ['activityStartPattern', 'activityEndPattern'] as const) {
    const label = fieldLabel[field];
    if (!v[field]) out.push(`${label} is empty`);
    else if (groupsOf(v[field]) === null) out.push(`${label} is not a valid pattern`);
  }
  const row = v.transactionRowPattern;
  const rowGroups = row ? groupsOf(row) : null;
  if (!row) out.push('Activity transaction row is empty');
  else if (rowGroups === null) out.push('Activity transaction row is not a valid pattern');
  else if (v.amountSign === 'columns' && rowGroups !== 5)
    out.push(`Activity transaction row needs 5 capture groups (month, day, payee, amount, running balance) for amounts in columns, has ${rowGroups}`);
  else if (rowGroups !== 4 && rowGroups !== 5)
    out.push(`Activity transaction row needs exactly 4 capture groups (month, day, payee, amount), or 5 with the running balance, has ${rowGroups}`);
  return out;
}

// "{samples}", with ", +N more" for the matches not sampled.
function samplesText(count: number, samples: string[]): string {
  const rest = count - samples.length;
  return `${samples.join('; ')}${rest > 0 ? `, +${rest} more` : ''}`;
}

// "{count} match(es) — e.g. {samples}".
function countedSummary(count: number, samples: string[]): string {
  return `${count} ${count === 1 ? 'match' : 'matches'} — e.g. ${samplesText(count, samples)}`;
}

/** The summary under a single-value or marker field, over the whole statement text. */
export function matchSummary(pattern: string, statement: string): string {
  const m = countMatches(pattern, statement, 3);
  if (m.count === null) return 'invalid regex';
  if (m.count === 0) return 'no matches yet';
  return countedSummary(m.count, m.samples);
}

/** The summary under the row field: rows of the joined text, each sample by its four parts. */
export function rowMatchSummary(pattern: string, statement: string, rowLineCount: number): string {
  const found = rowMatchesIn(pattern, statement, rowLineCount, 3);
  if (!found) return 'invalid regex';
  if (found.count === 0) return 'no matches yet';
  const samples = found.samples.map((m) => `month=${m[1] ?? ''} day=${m[2] ?? ''} payee="${m[3] ?? ''}" amount=${m[4] ?? ''}`);
  return countedSummary(found.count, samples);
}

export interface QuickPreview {
  /** One line per non-empty single value: its label and what it reads. */
  values: { label: string; text: string }[];
  /** With a row pattern: the line after "Transaction rows: " and the rows read. */
  rows?: { summary: string; rows: PreviewRow[] };
}

const quickValueFields = ['startDatePattern', 'datePattern', 'endingBalancePattern', 'startingBalancePattern'] as const;

/** The browser-side preview shown while there is no answer of the server. */
export function quickPreview(v: BuilderValues, statement: string): QuickPreview {
  const values: QuickPreview['values'] = [];
  for (const field of quickValueFields) {
    const pattern = v[field];
    if (!pattern) continue;
    const m = countMatches(pattern, statement, 3);
    let shown: string;
    if (m.count === null) shown = 'invalid regex';
    else if (m.count === 0) shown = 'no match yet';
    else if (m.allSame) shown = m.samples[0];
    else shown = `${m.count} different values found — e.g. ${samplesText(m.count, m.samples)}`;
    values.push({ label: fieldLabel[field], text: shown });
  }
  if (!v.transactionRowPattern) return { values };
  const read = quickRowPreview(
    joinedRowText(statement, v.rowLineCount),
    v.activityStartPattern,
    v.activityEndPattern,
    v.transactionRowPattern,
    v.signConvention,
    sectionSignsOf(v.sectionSigns),
    v.skipZeroAmountRows,
  );
  const summary = read.error ?? (read.rows.length === 0 ? 'no matches yet' : `${read.rows.length} found`);
  return { values, rows: { summary, rows: read.rows } };
}

// ------------------------------------------------------------ selections

const nothingSelected: Record<PatternField, string> = {
  startDatePattern: 'Select the statement start date in the text below first.',
  datePattern: 'Select the statement end date in the text below first.',
  startingBalancePattern: 'Select the value in the text below first.',
  endingBalancePattern: 'Select the value in the text below first.',
  accountRefPattern: 'Select the value in the text below first.',
  institutionPattern: 'Select the value in the text below first.',
  activityStartPattern: 'Select a line in the text below first.',
  activityEndPattern: 'Select a line in the text below first.',
  transactionRowPattern: 'Select one example transaction row in the text below first.',
};

/**
 * What "Use selection" beside a field makes of the selection [start, end) of
 * the statement text: the values to change, or the message when nothing
 * usable is selected.
 */
export function useSelection(
  field: PatternField,
  statement: string,
  range: { start: number; end: number } | null,
  v: BuilderValues,
): { patch: Partial<BuilderValues> } | { message: string } {
  const selected = range ? statement.slice(range.start, range.end) : '';
  if (!range || trimSpace(selected) === '') return { message: nothingSelected[field] };
  if (field === 'activityStartPattern' || field === 'activityEndPattern') return { patch: { [field]: escapeLiteral(selected) } };
  if (field === 'transactionRowPattern') return { patch: { transactionRowPattern: guessRowPattern(selected) } };
  const lineStart = statement.lastIndexOf('\n', range.start - 1) + 1;
  const lineEnd = statement.indexOf('\n', range.end);
  const before = statement.slice(lineStart, range.start);
  const after = statement.slice(range.end, lineEnd < 0 ? statement.length : lineEnd);
  const { pattern, dateLayout = '' } = valuePatternFromSelection(selected, before, after);
  if (field === 'datePattern') return { patch: { datePattern: pattern, dateLayout } };
  if (field === 'startDatePattern') {
    if (!v.dateLayout) return { patch: { startDatePattern: pattern, dateLayout, startDateLayout: '' } };
    const layout = completeLayout(dateLayout);
    return { patch: { startDatePattern: pattern, startDateLayout: layout && layout !== v.dateLayout ? layout : '' } };
  }
  return { patch: { [field]: pattern } };
}

const dayFirstLayouts: Record<string, string> = {
  '01/02/2006': '02/01/2006',
  '1/2/2006': '2/1/2006',
  '01/02/06': '02/01/06',
  '1/2/06': '2/1/06',
};

/**
 * The patterns with their numeric dates read day first (31/01) or month first (01/31): the rows' date
 * order, and the statement's date layouts swapped where they are numeric.
 */
export function withDateOrder(patterns: Record<string, unknown>, dayFirst: boolean): Record<string, unknown> {
  const next = { ...patterns };
  for (const key of ['dateLayout', 'startDateLayout']) {
    const layout = typeof next[key] === 'string' ? (next[key] as string) : '';
    const monthFirst = Object.keys(dayFirstLayouts).find((k) => dayFirstLayouts[k] === layout);
    if (dayFirst && dayFirstLayouts[layout]) next[key] = dayFirstLayouts[layout];
    if (!dayFirst && monthFirst) next[key] = monthFirst;
  }
  const row = typeof next.transactionRowPattern === 'string' ? next.transactionRowPattern : '';
  const yearly = row.includes(String.raw`/\d{2,4}`);
  if (dayFirst) next.rowDateFormat = yearly ? 'DD/MM/YYYY' : 'DD/MM';
  else delete next.rowDateFormat;
  return next;
}
