// The guided PDF statement set-up's model: the profile being edited and how
// each field of it is set, the candidates offered for a value and how they
// read, the balance warning, the example row shown to the column mapper, the
// matcher's choices, the section headings and how a date format reads a
// printed date. Pure functions over texts; every pattern is evaluated through
// compilePattern.

import type { PdfProfileBody, PdfProfileDetection, StatementCandidate } from '../api/imports';
import { formatMoney } from './money';
import { compilePattern, execAt, groupCount, tokensOf, trimSpace } from './re2Pattern';
import { detectRowLineCount, joinedRowText } from './rowPatterns';
import { countMatches, dateFormatProblem, describeDateParts, escapePattern, readDateWithFormat } from './statementPatterns';

export type StepKey = 'date' | 'balances' | 'rows' | 'name' | 'check';

export const steps: readonly { key: StepKey; label: string }[] = [
  { key: 'date', label: 'Statement Date' },
  { key: 'balances', label: 'Balances' },
  { key: 'rows', label: 'Transactions' },
  { key: 'name', label: 'Account' },
  { key: 'check', label: 'Verify' },
];

export const reviewNotices: Record<StepKey, string> = {
  date: 'These dates were worked out automatically and may be wrong. Make sure the opening and closing dates are the ones printed on the statement, and that each Format reads them as the right date.',
  balances: 'These balances were worked out automatically and may be wrong. Make sure the starting and ending balances match the statement to the cent.',
  rows: 'The transactions were worked out automatically and may be wrong. Make sure every row is there, and that each date, payee and amount, and whether it is a charge or a credit, matches the statement.',
  name: 'These were worked out automatically and may be wrong. Make sure the format is recognised by text every statement carries, and that the account number and institution are this account’s.',
  check: 'Make sure everything below matches the statement before you save. If the balance check does not add up, go back to the step that is off.',
};

export type FieldKey =
  | 'date'
  | 'startDate'
  | 'endingBalance'
  | 'startingBalance'
  | 'accountRef'
  | 'institution'
  | 'activityStart'
  | 'activityEnd'
  | 'transactionRow';

export const patternOfField: Record<FieldKey, string> = {
  date: 'datePattern',
  startDate: 'startDatePattern',
  endingBalance: 'endingBalancePattern',
  startingBalance: 'startingBalancePattern',
  accountRef: 'accountRefPattern',
  institution: 'institutionPattern',
  activityStart: 'activityStartPattern',
  activityEnd: 'activityEndPattern',
  transactionRow: 'transactionRowPattern',
};

const candidatesOfField: Partial<Record<FieldKey, keyof PdfProfileDetection>> = {
  date: 'dateCandidates',
  startDate: 'startDateCandidates',
  endingBalance: 'endingBalanceCandidates',
  startingBalance: 'startingBalanceCandidates',
  accountRef: 'accountRefCandidates',
  activityStart: 'activityStartCandidates',
  activityEnd: 'activityEndCandidates',
};

/** The detection's candidates for a field (none for the institution and the row). */
export function candidatesFor(detection: PdfProfileDetection | null, field: FieldKey): StatementCandidate[] {
  const key = candidatesOfField[field];
  return (key && detection ? (detection[key] as StatementCandidate[] | null | undefined) : null) ?? [];
}

/** A profile body with every required field present, empty. */
export function emptyProfile(): PdfProfileBody {
  return {
    name: '',
    patterns: {
      matcherPattern: '',
      datePattern: '',
      dateLayout: '',
      endingBalancePattern: '',
      activityStartPattern: '',
      activityEndPattern: '',
      transactionRowPattern: '',
    },
    signConvention: 'signed',
    skipZeroAmountRows: false,
    amountsReversed: false,
  };
}

/** A deep copy of a profile body, `amountsReversed` false unless set. */
export function copyProfile(p: Partial<PdfProfileBody> | undefined): PdfProfileBody {
  const base = emptyProfile();
  const copy = JSON.parse(JSON.stringify(p ?? {})) as Partial<PdfProfileBody>;
  return {
    name: copy.name ?? base.name,
    patterns: { ...base.patterns, ...(copy.patterns ?? {}) },
    signConvention: copy.signConvention || base.signConvention,
    skipZeroAmountRows: copy.skipZeroAmountRows === true,
    amountsReversed: copy.amountsReversed === true,
  };
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');

// ------------------------------------------------------------------ dates

const yearless: Record<string, string> = { 'January 2': 'January 2, 2006', 'Jan 2': 'Jan 2, 2006' };

/** A layout completed to a full date: a year-less month-name layout gains ", 2006". */
export function completeLayout(layout: string): string {
  return yearless[layout] ?? layout;
}

/** `startDateLayout` from the pending start layout: kept when set and unlike `dateLayout`, else removed. */
export function settleStartLayout(patterns: Record<string, unknown>, pending: string): void {
  if (pending && pending !== str(patterns.dateLayout)) patterns.startDateLayout = pending;
  else delete patterns.startDateLayout;
}

/**
 * The profile with `field` set to `pattern` (a date's layout coming with
 * it), and the pending start layout after it.
 */
export function setField(
  profile: PdfProfileBody,
  pending: string,
  field: FieldKey,
  pattern: string,
  layout?: string,
): { profile: PdfProfileBody; pending: string } {
  const patterns = { ...profile.patterns };
  const key = patternOfField[field];
  let nextPending = pending;
  if (field === 'date') {
    patterns.datePattern = pattern;
    if (layout) patterns.dateLayout = completeLayout(layout);
    settleStartLayout(patterns, nextPending);
  } else if (field === 'startDate') {
    if (pattern) patterns.startDatePattern = pattern;
    else delete patterns.startDatePattern;
    nextPending = layout ? completeLayout(layout) : '';
    settleStartLayout(patterns, nextPending);
  } else if (field === 'transactionRow' || field === 'activityStart' || field === 'activityEnd') {
    patterns[key] = pattern;
  } else if (pattern) {
    patterns[key] = pattern;
  } else {
    delete patterns[key];
  }
  return { profile: { ...profile, patterns }, pending: nextPending };
}

/**
 * A format chosen on a date's button: the opening date's becomes the pending
 * start layout; the closing date's becomes `dateLayout` (clearing the pending
 * one when no separate start layout exists). Null when the format has no layout.
 */
export function chooseDateLayout(
  profile: PdfProfileBody,
  pending: string,
  field: 'date' | 'startDate',
  layout: string,
): { profile: PdfProfileBody; pending: string } {
  const patterns = { ...profile.patterns };
  let nextPending = pending;
  if (field === 'startDate') {
    nextPending = layout;
  } else {
    if (!patterns.startDateLayout) nextPending = '';
    patterns.dateLayout = layout;
  }
  settleStartLayout(patterns, nextPending);
  return { profile: { ...profile, patterns }, pending: nextPending };
}

/** How a format reads a printed date: "reads as Aug 31, 2026", "does not fit this date", or nothing without a value. */
export function dateReading(format: string, value: string, row = false): { fits: boolean; text: string } {
  if (!value) return { fits: true, text: '' };
  const parts = readDateWithFormat(format, value, row);
  return parts ? { fits: true, text: `reads as ${describeDateParts(parts)}` } : { fits: false, text: 'does not fit this date' };
}

/** The message for a typed date format, empty when acceptable (or blank). */
export function customFormatProblem(format: string, row: boolean, check?: (f: string) => string): string {
  if (!format.trim()) return '';
  return dateFormatProblem(format, !row) || check?.(format.trim()) || '';
}

// -------------------------------------------------------------- candidates

export type CandidateOption =
  | { kind: 'none'; pattern: '' }
  | { kind: 'manual'; pattern: string }
  | { kind: 'candidate'; pattern: string; candidate: StatementCandidate };

/** "None" when allowed, the manual choice when the value is no candidate's, then every candidate. */
export function candidateOptions(candidates: readonly StatementCandidate[], modelValue: string, allowNone: boolean): CandidateOption[] {
  const out: CandidateOption[] = [];
  if (allowNone) out.push({ kind: 'none', pattern: '' });
  if (modelValue && !candidates.some((c) => c.pattern === modelValue)) out.push({ kind: 'manual', pattern: modelValue });
  for (const c of candidates) out.push({ kind: 'candidate', pattern: c.pattern, candidate: c });
  return out;
}

/** The first match of a pattern in the text: its value (group 1, else the match) and its whole line, trimmed. */
export function firstMatchLine(pattern: string, text: string): { value: string; line: string } | null {
  const re = pattern ? compilePattern(pattern, { multiline: true }) : null;
  const m = re && execAt(re, text);
  if (!m) return null;
  const lineStart = text.lastIndexOf('\n', m.index - 1) + 1;
  const lineEnd = text.indexOf('\n', m.index);
  return { value: trimSpace((m.length > 1 ? m[1] : m[0]) ?? ''), line: trimSpace(text.slice(lineStart, lineEnd < 0 ? text.length : lineEnd)) };
}

export interface OptionLabel {
  /** Shown in bold. */
  value: string;
  /** The statement line after " — ", when there is one to show. */
  line?: string;
  /** Plain text after the value. */
  note?: string;
}

/** How an option reads, in the trigger and in the list. */
export function optionLabel(option: CandidateOption, text: string, customLabel?: string): OptionLabel {
  if (option.kind === 'none') return { value: 'None' };
  if (option.kind === 'manual') {
    const m = firstMatchLine(option.pattern, text);
    if (m) return { value: m.value, line: m.line };
    return { value: customLabel || 'Selected manually', note: ' — from the text you highlighted' };
  }
  const c = option.candidate;
  return c.line && c.line !== c.value ? { value: c.value, line: c.line } : { value: c.value };
}

/**
 * The warning under a balance whose pattern is one of the candidates, once a
 * preview exists and none is running: when the preview's balance and the
 * candidate's value differ in size.
 */
export function balanceWarning(
  pattern: string,
  candidates: readonly StatementCandidate[],
  previewCents: number | null | undefined,
  previewing: boolean,
): string {
  const c = candidates.find((x) => x.pattern === pattern);
  if (!c || previewing || typeof previewCents !== 'number') return '';
  const t = c.value.replace(/[$+\-\s]/g, '').replace(/,/g, '');
  if (!/^\d+(?:\.\d{1,2})?$/.test(t)) return '';
  const cents = Math.round(Number(t) * 100);
  if (cents === Math.abs(previewCents)) return '';
  return `On this statement the pattern actually reads ${formatMoney(previewCents)}, not ${c.value}. Pick it from the statement text to pin it to the right line.`;
}

// -------------------------------------------------------------- rows

const dateLed = String.raw`^(?:\d{1,2}[/-]\d{1,2}|[A-Za-z]{3,9}\.? \d{1,2})`;
const amountEnd = String.raw`\d\.\d{2}-?$`;

/** The current row line count: `rowLineCount`, else 1. */
export const rowLineCountOf = (patterns: Record<string, unknown>) => {
  const n = Number(patterns.rowLineCount);
  return Number.isInteger(n) && n >= 1 ? n : 1;
};

/**
 * The example row shown to the column mapper: the picked row; else the
 * first example of the detected shape that is the row pattern; else the
 * first joined line the pattern matches; else, over several lines, the first
 * joined line that starts like a date and ends with an amount; else none.
 */
export function exampleRowOf(detection: PdfProfileDetection | null, patterns: Record<string, unknown>, picked: string): string {
  if (picked) return picked;
  const pattern = str(patterns.transactionRowPattern);
  const shape = detection?.rowShapes?.find((s) => s.pattern === pattern);
  if (shape?.examples?.length) return shape.examples[0];
  const text = detection?.text ?? '';
  const count = rowLineCountOf(patterns);
  const lines = joinedRowText(text, count).split('\n').map(trimSpace);
  const re = pattern ? compilePattern(pattern) : null;
  const matched = re && lines.find((l) => l && execAt(re, l) !== null);
  if (matched) return matched;
  if (count > 1) {
    const led = compilePattern(dateLed)!;
    const ends = compilePattern(amountEnd)!;
    return lines.find((l) => execAt(led, l) !== null && execAt(ends, l) !== null) ?? '';
  }
  return '';
}

/** The statement's own row line count when it exceeds the current one (so "Read them as one row" is offered), else 0. */
export function oneRowOffer(text: string, patterns: Record<string, unknown>): number {
  const own = detectRowLineCount(text);
  return own > rowLineCountOf(patterns) ? own : 0;
}

// ---------------------------------------------------------------- headings

export type HeadingChoice = '' | 'credit' | 'charge';

/** The headings and their choices: the profile's own, then every detected one not among them (ignored). */
export function headingsOf(patterns: Record<string, unknown>, detected: readonly string[] | null | undefined): [string, HeadingChoice][] {
  const signs = patterns.sectionSigns && typeof patterns.sectionSigns === 'object' ? (patterns.sectionSigns as Record<string, unknown>) : {};
  const out: [string, HeadingChoice][] = Object.entries(signs).map(([h, s]) => [h, s === 'credit' ? 'credit' : 'charge']);
  for (const h of detected ?? []) if (!out.some(([k]) => k === h)) out.push([h, '']);
  return out;
}

/** The profile's `sectionSigns` for the headings: their chosen entries, or none. */
export function sectionSignsOf(headings: readonly [string, HeadingChoice][]): Record<string, string> | undefined {
  const chosen = headings.filter(([, c]) => c !== '');
  return chosen.length ? Object.fromEntries(chosen) : undefined;
}

// ---------------------------------------------------------------- picks

/** A selection [start, end) of the statement text, with the rest of its line around it. */
export interface TextPick {
  start: number;
  end: number;
  selected: string;
  before: string;
  after: string;
  /** The whole line the selection starts on, trimmed. */
  line: string;
}

export function pickOf(text: string, start: number, end: number): TextPick {
  const lineStart = text.lastIndexOf('\n', start - 1) + 1;
  const firstEnd = text.indexOf('\n', start);
  const lastEnd = text.indexOf('\n', end);
  return {
    start,
    end,
    selected: text.slice(start, end),
    before: text.slice(lineStart, start),
    after: text.slice(end, lastEnd < 0 ? text.length : lastEnd),
    line: trimSpace(text.slice(lineStart, firstEnd < 0 ? text.length : firstEnd)),
  };
}

/** An anchor's pattern from a pick: its words (the whole line for a pick within one word), escaped, joined by \s+. */
export function anchorPatternOf(pick: TextPick): string {
  const words = tokensOf(pick.selected).map((t) => t.text);
  const whole = words.length <= 1 ? tokensOf(pick.line).map((t) => t.text) : words;
  return whole.map(escapePattern).join(String.raw`\s+`);
}

// ---------------------------------------------------------------- names

/** The institution pattern of a picked name: its words escaped, joined by \s+, in one group; empty for a blank pick. */
export function institutionPatternOf(picked: string): string {
  const words = tokensOf(picked).map((t) => escapePattern(t.text));
  return words.length ? `(${words.join(String.raw`\s+`)})` : '';
}

/** The matcher's choices: the current one first when it is none of the candidates, labelled by its picked line or its pattern. */
export function matcherOptions(
  candidates: readonly StatementCandidate[] | null | undefined,
  current: string,
  lastPicked: { pattern: string; text: string } | null,
): { value: string; label: string }[] {
  const out = (candidates ?? []).map((c) => ({ value: c.pattern, label: c.value }));
  if (current && !out.some((o) => o.value === current)) {
    const label = lastPicked && lastPicked.pattern === current ? `the line "${lastPicked.text}"` : `the pattern ${current}`;
    out.unshift({ value: current, label });
  }
  return out;
}

// ---------------------------------------------------------------- drafts

/** What a draft's pattern reads over the whole statement, as the line under the draft shows it. */
export function draftMatchText(pattern: string, text: string): string {
  const m = countMatches(pattern, text);
  if (m.count === null) return 'not a valid pattern';
  if (m.count === 0) return 'no match on this statement';
  if (m.count === 1 || m.allSame) return ` matches: ${m.samples[0]}`;
  return `${m.count} matches, e.g. ${m.samples[0]}`;
}

/**
 * Why a draft's pattern cannot be used yet, or empty when it can: a value
 * word is needed, then a pattern that compiles, has a capture group and
 * matches the statement. `editing`: the pattern was written by hand.
 */
export function draftPatternProblem(pattern: string, hasValue: boolean, editing: boolean, text: string): string {
  if (!hasValue) return 'Click the word that is the value first.';
  const re = trimSpace(pattern) ? compilePattern(trimSpace(pattern), { multiline: true }) : null;
  if (!re) return "This isn't a valid pattern.";
  if (groupCount(re) === 0) return 'The pattern needs one capture group — parentheses around the part that is the value.';
  if (!execAt(re, text))
    return editing ? "This pattern doesn't match the statement." : "This pattern doesn't match the statement — keep a label word next to the value.";
  return '';
}
