// Where the rules of a PDF format match a statement: ranges of its text
// painted by kind, the same ranges as words of a rendered page, and the small
// helpers the statement pickers use to turn pointed-at words back into text
// ranges, rows, columns and token ranges. Offsets are UTF-16 positions in the
// statement text, as the server gives them.

import { compilePattern, compileSpanned, execAt, groupCount, isSpace, tokensOf, trimSpace } from './re2Pattern';
import { eachRowMatch, joinRowLines } from './rowPatterns';
import { overlaps } from './statementPatterns';

export type HighlightKind =
  | 'row'
  | 'rowDate'
  | 'rowPayee'
  | 'rowAmount'
  | 'current'
  | 'endingBalance'
  | 'startingBalance'
  | 'closingDate'
  | 'openingDate'
  | 'activityStart'
  | 'activityEnd'
  | 'accountRef'
  | 'selected';

export const highlightLabels: Record<HighlightKind, { label: string; className: string }> = {
  row: { label: 'Transaction row', className: 'sh-row' },
  rowDate: { label: 'Row date', className: 'sh-rowDate' },
  rowPayee: { label: 'Row payee', className: 'sh-rowPayee' },
  rowAmount: { label: 'Row amount', className: 'sh-rowAmount' },
  current: { label: 'Current value', className: 'sh-current' },
  endingBalance: { label: 'Closing balance', className: 'sh-endingBalance' },
  startingBalance: { label: 'Opening balance', className: 'sh-startingBalance' },
  closingDate: { label: 'Closing date', className: 'sh-closingDate' },
  openingDate: { label: 'Opening date', className: 'sh-openingDate' },
  activityStart: { label: 'Transactions start', className: 'sh-activityStart' },
  activityEnd: { label: 'Transactions end', className: 'sh-activityEnd' },
  accountRef: { label: 'Account number', className: 'sh-accountRef' },
  selected: { label: '', className: 'sh-selected' },
};

/** The single-value kinds in the order they are looked for, with their profile patterns. */
export const valueKinds = [
  ['closingDate', 'datePattern'],
  ['openingDate', 'startDatePattern'],
  ['endingBalance', 'endingBalancePattern'],
  ['startingBalance', 'startingBalancePattern'],
  ['activityStart', 'activityStartPattern'],
  ['activityEnd', 'activityEndPattern'],
  ['accountRef', 'accountRefPattern'],
] as const satisfies readonly (readonly [HighlightKind, string])[];

const rowKinds = new Set<HighlightKind>(['row', 'rowDate', 'rowPayee', 'rowAmount']);

/** The patterns of a PDF format, as its profile body holds them. */
export type StatementRules = Partial<Record<string, unknown>>;

export interface HighlightRange {
  kind: HighlightKind;
  start: number;
  end: number;
  group: number;
}

export interface PageWord {
  text: string;
  x: number;
  y: number;
  w: number;
  h: number;
  textStart: number;
  textEnd: number;
}

export interface PageLine {
  text: string;
  textStart: number;
  textEnd: number;
  words: PageWord[];
}

export interface PDFPage {
  page: number;
  pageCount: number;
  pages: { page: number; textStart: number; textEnd: number }[];
  width: number;
  height: number;
  pixelsPerPoint?: number;
  imagePngBase64?: string;
  lines: PageLine[];
}

export interface PageHighlight {
  kind: HighlightKind;
  words: PageWord[];
  label: string;
}

function patternOf(rules: StatementRules, key: string): string {
  const v = rules[key];
  return typeof v === 'string' ? v : '';
}

/** The range a single-value pattern picks: group 1's, else the whole first match. */
function firstValueRange(pattern: string, text: string): { start: number; end: number } | null {
  if (!pattern) return null;
  const re = compilePattern(pattern, { multiline: true, indices: true });
  const m = re && execAt(re, text);
  if (!m) return null;
  const span = groupCount(re) > 0 ? m.indices![1] : m.indices![0];
  return span ? { start: span[0], end: span[1] } : null;
}

/** Start offsets of the text's lines. */
function lineStarts(text: string): number[] {
  const starts = [0];
  for (let i = text.indexOf('\n'); i >= 0; i = text.indexOf('\n', i + 1)) starts.push(i + 1);
  return starts;
}

const leadingSpace = (s: string) => {
  let i = 0;
  while (i < s.length && (isSpace(s[i]) || s[i] === '\v')) i++;
  return i;
};

// A four-digit year right after the day of a row date.
const yearAfterDay = String.raw`^,?\s*\d{4}(?:$|[^\d.,])`;

// The row kinds by number, as the found ranges hold them; group n of a row
// pattern paints kind n.
const rowKindList = ['row', 'rowDate', 'rowDate', 'rowPayee', 'rowAmount'] as const satisfies readonly HighlightKind[];

/**
 * The row ranges found, four numbers each (kind, start, end, group), made
 * into HighlightRange objects only once the matching is done: the rows of a
 * statement run into the thousands and the pickers paint them again on every
 * rule change, and objects made along the way would be copied by every
 * garbage collection that falls into the matching. One buffer serves every
 * call (nothing runs in between), grown as needed.
 */
class FoundRanges {
  data = new Int32Array(4096);
  length = 0;

  push(kind: number, start: number, end: number, group: number) {
    if (this.length + 4 > this.data.length) {
      const grown = new Int32Array(this.data.length * 2);
      grown.set(this.data);
      this.data = grown;
    }
    const d = this.data;
    const i = this.length;
    d[i] = kind;
    d[i + 1] = start;
    d[i + 2] = end;
    d[i + 3] = group;
    this.length = i + 4;
  }

  /** Appends the ranges to `out` (grown once to hold them) and empties the buffer. */
  moveTo(out: HighlightRange[]) {
    const d = this.data;
    let j = out.length;
    out.length = j + this.length / 4;
    for (let i = 0; i < this.length; i += 4) out[j++] = { kind: rowKindList[d[i]], start: d[i + 1], end: d[i + 2], group: d[i + 3] };
    this.length = 0;
  }
}

const found = new FoundRanges();

/**
 * Where the ranges of one joined row land in the raw text: for each raw line
 * of the row, the stretch of the joined, trimmed line it makes up and the
 * text offset of its first character. Kept flat and reused from row to row.
 */
class RowStretches {
  from: number[] = [];
  to: number[] = [];
  at: number[] = [];
  count = 0;

  set(rawLines: readonly string[], starts: readonly number[], firstLine: number, lastLine: number) {
    this.count = 0;
    let pos = 0;
    for (let k = firstLine; k <= lastLine; k++) {
      const raw = rawLines[k];
      const lead = leadingSpace(raw);
      const length = trimSpace(raw).length;
      this.from[this.count] = pos;
      this.to[this.count] = pos + length;
      this.at[this.count] = starts[k] + lead;
      this.count++;
      pos += length + 1;
    }
  }

  /** A row of one raw line, whose trimmed text of `length` starts at offset `at`. */
  setLine(at: number, length: number) {
    this.from[0] = 0;
    this.to[0] = length;
    this.at[0] = at;
    this.count = 1;
  }

  /** Adds the range [s, e) of the joined line, cut where it crosses raw lines. */
  add(kind: number, s: number, e: number, group: number) {
    for (let k = 0; k < this.count; k++) {
      const from = this.from[k];
      const a = s > from ? s : from;
      const b = e < this.to[k] ? e : this.to[k];
      if (a < b) found.push(kind, this.at[k] + a - from, this.at[k] + b - from, group);
    }
  }
}

/** Where the year right after a row's day ends its date (`,`, RE2 spaces, four digits): the digits' start in `line`, or -1. */
function yearAfter(year: RegExp, line: string, from: number, to: number): number {
  // Only a digit after the optional comma and spaces can start a year; the
  // expression is run only then.
  let i = from;
  if (line[i] === ',') i++;
  while (i < to && isSpace(line[i])) i++;
  const c = line.charCodeAt(i);
  if (i >= to || c < 48 || c > 57) return -1;
  const y = execAt(year, line.slice(from, to));
  return y ? i : -1;
}

export function highlightRanges(rules: StatementRules, text: string, rowLineCount: number | null | undefined): HighlightRange[] {
  const out = valueRanges(rules, text);
  addRowRanges(out, rules, text, rowLineCount, 0, text.length);
  return out;
}

/** The ranges of the single-value kinds, in their order. */
function valueRanges(rules: StatementRules, text: string): HighlightRange[] {
  const out: HighlightRange[] = [];
  for (const [kind, key] of valueKinds) {
    const r = firstValueRange(patternOf(rules, key), text);
    if (r) out.push({ kind, ...r, group: 0 });
  }
  return out;
}

/**
 * Adds the ranges of the rows matched in the text, numbered from 1: those of
 * every row whose raw lines reach into [from, to] of the text (the rows
 * outside it are not matched at all, so a page's rows cost no more than the
 * page).
 */
function addRowRanges(out: HighlightRange[], rules: StatementRules, text: string, rowLineCount: number | null | undefined, from: number, to: number) {
  const rowPattern = patternOf(rules, 'transactionRowPattern');
  const row = rowPattern ? compileSpanned(rowPattern) : null;
  if (!row) return;
  const year = compilePattern(yearAfterDay)!;
  const stretches = new RowStretches();
  const spans = new Int32Array(2 * rowKindList.length);
  const lastGroup = Math.min(row.groups, rowKindList.length - 1);
  let group = 0;
  let line = '';
  // A joined row's stretches are laid out at its first match.
  let rawLines: string[] = [];
  let starts: number[] = [];
  let firstLine = 0;
  let lastLine = 0;
  let laidOut = false;
  const visit = (match: RegExpExecArray, offset: number) => {
    if (!laidOut) {
      stretches.set(rawLines, starts, firstLine, lastLine);
      laidOut = true;
    }
    group++;
    row.spansOf(match, spans);
    const end = offset + spans[1];
    for (let i = 0; i <= lastGroup; i++) {
      if (spans[2 * i] < 0) continue;
      stretches.add(i, offset + spans[2 * i], offset + spans[2 * i + 1], group);
      if (i === 2) {
        const y = yearAfter(year, line, offset + spans[2 * i + 1], end);
        if (y >= 0) stretches.add(2, y, y + 4, group);
      }
    }
  };
  found.length = 0;
  if (rowLineCount && rowLineCount >= 2) {
    const joined = joinRowLines(text, rowLineCount);
    const joinedLines = joined.text.split('\n');
    rawLines = text.split('\n');
    starts = new Array<number>(rawLines.length);
    // The raw lines holding `from` and `to`.
    let fromLine = 0;
    let toLine = 0;
    for (let k = 0, at = 0; k < rawLines.length; k++) {
      starts[k] = at;
      if (at <= from) fromLine = k;
      if (at <= to) toLine = k;
      at += rawLines[k].length + 1;
    }
    for (const span of joined.spans) {
      if (span.lastLine < fromLine) continue;
      if (span.firstLine > toLine) break;
      line = trimSpace(joinedLines[span.joinedLine]);
      if (!line) continue;
      firstLine = span.firstLine;
      lastLine = span.lastLine;
      laidOut = false;
      eachRowMatch(row.re, line, visit);
    }
  } else {
    // Rows of one line each are the raw lines themselves: nothing to join,
    // and each line is taken from the text only while it is matched.
    for (let start = 0; start <= to; ) {
      const next = text.indexOf('\n', start);
      const end = next < 0 ? text.length : next;
      if (end >= from) {
        const raw = text.slice(start, end);
        line = trimSpace(raw);
        if (line) {
          stretches.setLine(start + leadingSpace(raw), line.length);
          laidOut = true;
          eachRowMatch(row.re, line, visit);
        }
      }
      if (next < 0) break;
      start = next + 1;
    }
  }
  found.moveTo(out);
}

/** Where the first match of a pattern lies (the whole match, `^` and `$` at line breaks); null for an empty, broken or unmatched pattern or an empty match. */
export function wholeMatchRange(pattern: string, text: string): { start: number; end: number } | null {
  const re = pattern ? compilePattern(pattern, { multiline: true }) : null;
  const m = re && execAt(re, text);
  return m && m[0] ? { start: m.index, end: m.index + m[0].length } : null;
}

/** A stretch of text between two range boundaries, with the kinds of every range covering it. */
export interface TextPiece {
  text: string;
  start: number;
  kinds: HighlightKind[];
  /** The piece begins or ends a "current" or "selected" range. */
  opens: boolean;
  closes: boolean;
}

const marked = new Set<HighlightKind>(['current', 'selected']);

/** The text cut at every boundary of the ranges; a piece carries the kinds of the ranges covering it, in the ranges' order. */
export function textPieces(text: string, ranges: readonly { kind: HighlightKind; start: number; end: number }[]): TextPiece[] {
  const clamp = (n: number) => Math.max(0, Math.min(text.length, n));
  const kept = ranges.map((r) => ({ kind: r.kind, start: clamp(r.start), end: clamp(r.end) })).filter((r) => r.start < r.end);
  const cuts = [...new Set([0, text.length, ...kept.flatMap((r) => [r.start, r.end])])].sort((a, b) => a - b);
  // Sweep: ranges enter at their start and leave at their end.
  const byStart = kept.map((r, i) => ({ ...r, i })).sort((a, b) => a.start - b.start);
  let next = 0;
  let active: (typeof byStart)[number][] = [];
  const out: TextPiece[] = [];
  for (let c = 0; c + 1 < cuts.length; c++) {
    const [a, b] = [cuts[c], cuts[c + 1]];
    active = active.filter((r) => r.end > a);
    while (next < byStart.length && byStart[next].start <= a) active.push(byStart[next++]);
    const covering = [...active].sort((x, y) => x.i - y.i);
    out.push({
      text: text.slice(a, b),
      start: a,
      kinds: [...new Set(covering.map((r) => r.kind))],
      opens: covering.some((r) => marked.has(r.kind) && r.start === a),
      closes: covering.some((r) => marked.has(r.kind) && r.end === b),
    });
  }
  return out;
}

export function wordsInRange(page: PDFPage, start: number, end: number): PageWord[] {
  const out: PageWord[] = [];
  for (const line of page.lines) {
    if (line.textStart < 0 || !overlaps(line.textStart, line.textEnd, start, end)) continue;
    for (const w of line.words) if (w.textStart >= 0 && overlaps(w.textStart, w.textEnd, start, end)) out.push(w);
  }
  return out;
}

export function rangeOfWords(words: readonly PageWord[]): { start: number; end: number } | null {
  let start = Infinity;
  let end = -Infinity;
  for (const w of words) {
    if (w.textStart < 0) continue;
    start = Math.min(start, w.textStart);
    end = Math.max(end, w.textEnd);
  }
  return start === Infinity ? null : { start, end };
}

export function pageHighlights(rules: StatementRules, text: string, rowLineCount: number | null | undefined, page: PDFPage): PageHighlight[] {
  // The page's part of the text: ranges outside it have no words here.
  let pageStart = Infinity;
  let pageEnd = -Infinity;
  const lineOf = new Map<PageWord, number>();
  page.lines.forEach((line, i) => {
    if (line.textStart < 0) return;
    pageStart = Math.min(pageStart, line.textStart);
    pageEnd = Math.max(pageEnd, line.textEnd);
    for (const w of line.words) lineOf.set(w, i);
  });
  // Only the rows that reach onto the page are matched.
  const ranges = valueRanges(rules, text);
  if (pageStart <= pageEnd) addRowRanges(ranges, rules, text, rowLineCount, pageStart, pageEnd);
  const out: PageHighlight[] = [];
  const byGroup = new Map<string, PageHighlight>();
  for (const r of ranges) {
    if (!overlaps(r.start, r.end, pageStart, pageEnd)) continue;
    const words = wordsInRange(page, r.start, r.end);
    if (words.length === 0) continue;
    let into: PageHighlight | undefined;
    if (rowKinds.has(r.kind)) {
      into = byGroup.get(`${r.kind}:${r.group}`);
    } else {
      const lines = new Set(words.map((w) => lineOf.get(w)));
      into = out.find((h) => h.kind === r.kind && h.words.some((w) => lines.has(lineOf.get(w))));
    }
    if (into) {
      // Two ranges in one word (a row's month and day in "08/02") paint it once.
      for (const w of words) if (!into.words.includes(w)) into.words.push(w);
    } else {
      const h = { kind: r.kind, words, label: highlightLabels[r.kind].label };
      out.push(h);
      if (rowKinds.has(r.kind)) byGroup.set(`${r.kind}:${r.group}`, h);
    }
  }
  return out;
}

export function pagesOfRules(rules: StatementRules, text: string, pages: readonly { page: number; textStart: number; textEnd: number }[]): Partial<Record<HighlightKind, number>> {
  const out: Partial<Record<HighlightKind, number>> = {};
  for (const [kind, key] of valueKinds) {
    const r = firstValueRange(patternOf(rules, key), text);
    if (!r) continue;
    const p = pages.find((pg) => r.start >= pg.textStart && r.start < pg.textEnd);
    if (p) out[kind] = p.page;
  }
  return out;
}

export interface RowAtOffset {
  text: string;
  firstLine: number;
  lastLine: number;
  start: number;
  end: number;
}

/** The text's rows as the server joins them, with the raw lines and where each starts. */
function rowLayout(text: string, rowLineCount: number | null | undefined): { starts: number[]; rawLines: string[]; rows: RowAtOffset[] } {
  const starts = lineStarts(text);
  const rawLines = text.split('\n');
  const joined = joinRowLines(text, rowLineCount);
  const joinedLines = joined.text.split('\n');
  const rows = joined.spans.map((s) => ({
    text: trimSpace(joinedLines[s.joinedLine]),
    firstLine: s.firstLine,
    lastLine: s.lastLine,
    start: starts[s.firstLine],
    end: starts[s.lastLine] + rawLines[s.lastLine].length,
  }));
  return { starts, rawLines, rows };
}

const rowsOf = (text: string, rowLineCount: number | null | undefined) => rowLayout(text, rowLineCount).rows;

export function rowAtOffset(text: string, rowLineCount: number | null | undefined, offset: number): RowAtOffset | null {
  const starts = lineStarts(text);
  const rawLines = text.split('\n');
  const line = starts.findIndex((s, i) => offset >= s && offset <= s + rawLines[i].length);
  if (line < 0) return null;
  return rowsOf(text, rowLineCount).find((r) => line >= r.firstLine && line <= r.lastLine) ?? null;
}

export function rangeOfRowText(text: string, rowLineCount: number | null | undefined, rowText: string): { start: number; end: number } | null {
  const want = trimSpace(rowText);
  const r = rowsOf(text, rowLineCount).find((row) => row.text === want);
  return r ? { start: r.start, end: r.end } : null;
}

export function columnGroupsOnPage(page: PDFPage, start: number, end: number): PageWord[][] {
  const lines = page.lines
    .filter((l) => l.textStart >= 0 && overlaps(l.textStart, l.textEnd, start, end))
    .sort((a, b) => a.textStart - b.textStart)
    .map((l) => l.words.filter((w) => w.textStart >= 0 && overlaps(w.textStart, w.textEnd, start, end)).sort((a, b) => a.x - b.x));
  let width = 0;
  let chars = 0;
  for (const w of lines.flat()) {
    width += w.w;
    chars += w.text.replace(/\s+/g, '').length;
  }
  const gap = chars > 0 ? (2 * width) / chars : 0;
  const groups: PageWord[][] = [];
  for (const words of lines) {
    let right = -Infinity;
    for (const w of words) {
      if (right === -Infinity || w.x > right + gap) groups.push([]);
      groups[groups.length - 1].push(w);
      right = Math.max(right, w.x + w.w);
    }
  }
  return groups;
}

export function lineCellsOfRange(page: PDFPage, start: number, end: number): string[] {
  return columnGroupsOnPage(page, start, end).map((g) => g.map((w) => w.text.replace(/\s+/g, '')).join(''));
}

export function tokenRangeOfSelection(text: string, start: number, end: number, selStart: number, selEnd: number): { fromToken: number; toToken: number } | null {
  const tokens = tokensOf(text.slice(start, end), start);
  let from = -1;
  let to = -1;
  tokens.forEach((t, i) => {
    if (overlaps(t.start, t.end, selStart, selEnd)) {
      if (from < 0) from = i;
      to = i + 1;
    }
  });
  return from < 0 ? null : { fromToken: from, toToken: to };
}

// ------------------------------------------------------------ feature flags

const featureDefaults: Record<string, boolean> = {
  visualStatementSetup: true,
  advancedStatementRules: false,
};

/** A feature's switch: "on" or "off" under "zorv.features.{name}" overrides its default. */
export function featureEnabled(name: string, storage?: Pick<Storage, 'getItem'> | null): boolean {
  const fallback = featureDefaults[name] ?? false;
  try {
    const v = (storage === undefined ? globalThis.localStorage : storage)?.getItem(`zorv.features.${name}`);
    return v === 'on' ? true : v === 'off' ? false : fallback;
  } catch {
    return fallback;
  }
}
