// Patterns and date layouts of single statement values (dates, balances,
// account numbers, anchor lines), made from what a user selects in a
// statement's text: the shapes dates and amounts are recognised by, token
// date formats and their reference-date layouts, the pattern of a selected
// value, the editable template of words around it (the draft), match counts
// and the cutting of a line into what a pattern captures, matches literally,
// matches by shape or leaves out. Pure functions; patterns are RE2 texts,
// evaluated through compilePattern.

import { compilePattern, execAt, isSpace, nextCharIndex, tokensOf, trimSpace } from './re2Pattern';

// ---------------------------------------------------------------- shapes

export const amountToken = String.raw`^[+-]?\$?[\d,]+\.\d{2}-?$`;
export const amountFragment = String.raw`[+-]?\$?[\d,]+\.\d{2}-?`;
export const amountCapture = `(${amountFragment})`;
const monthNames = ['january', 'february', 'march', 'april', 'may', 'june', 'july', 'august', 'september', 'october', 'november', 'december'];
const shortMonths = monthNames.map((n) => n[0].toUpperCase() + n.slice(1, 3));
const eitherCase = (c: string) => `[${c.toUpperCase()}${c.toLowerCase()}]`;
/** The twelve three-letter month stems: the first letter in either case, or every letter when `anyCase`. */
export function monthStemsOf(anyCase = false): string {
  return `(?:${shortMonths.map((m) => (anyCase ? [...m].map(eitherCase).join('') : eitherCase(m[0]) + m.slice(1))).join('|')})`;
}
export const monthStems = monthStemsOf();
/** A month name as generic shapes write it. */
export const monthName = monthStems + String.raw`[A-Za-z]*\.?`;
/** A month name as date formats write it (lower-case tail). */
export const monthNameLower = monthStems + String.raw`[a-z]*\.?`;
const writtenMonth = String.raw`[A-Za-z]+\.?`;

/** The generic shapes, in the order that decides which one a text is written as. */
export const genericShapes: readonly string[] = [
  String.raw`\d{1,2}/\d{1,2}/\d{4}`,
  String.raw`\d{1,2}/\d{1,2}/\d{2}`,
  String.raw`\d{4}-\d{2}-\d{2}`,
  monthName + String.raw` \d{1,2}, \d{4}`,
  amountFragment,
  monthName + String.raw` \d{1,2}`,
];
/** Each shape's written form: the month-name alternation as any word. */
export const writtenShapes: readonly string[] = genericShapes.map((s) => s.replace(monthName, writtenMonth));
const shapeScan = genericShapes.map((s) => `(${s})`).join('|');
const wholeShapes = genericShapes.map((s) => `^(?:${s})$`);

export function matchesWhole(pattern: string, text: string): boolean {
  const re = compilePattern(pattern);
  return !!re && execAt(re, text) !== null;
}

/** The written form of the first shape that a text is as a whole, or ''. */
function shapeOf(text: string): string {
  const i = wholeShapes.findIndex((s) => matchesWhole(s, text));
  return i < 0 ? '' : writtenShapes[i];
}

const valueDateShapes: { test: string; capture: string; layout: (value: string) => string }[] = [
  { test: String.raw`^\d{2}/\d{2}/\d{4}$`, capture: String.raw`(\d{2}/\d{2}/\d{4})`, layout: () => '01/02/2006' },
  { test: String.raw`^\d{2}/\d{2}/\d{2}$`, capture: String.raw`(\d{2}/\d{2}/\d{2})`, layout: () => '01/02/06' },
  {
    test: String.raw`^[A-Za-z]+ \d{1,2}, \d{4}$`,
    capture: String.raw`([A-Za-z]+ \d{1,2}, \d{4})`,
    layout: (v) => (leadingLetters(v) <= 3 ? 'Jan 2, 2006' : 'January 2, 2006'),
  },
  {
    test: String.raw`^[A-Za-z]+ \d{1,2}$`,
    capture: String.raw`([A-Za-z]+ \d{1,2})`,
    layout: (v) => (leadingLetters(v) <= 3 ? 'Jan 2' : 'January 2'),
  },
];

function leadingLetters(v: string): number {
  return /^[A-Za-z]*/.exec(v)![0].length;
}

// ---------------------------------------------------------- date formats

type Piece = { token: string } | { literal: string };
const formatTokens: [token: string, layout: string, fragment: string][] = [
  ['YYYY', '2006', String.raw`\d{4}`],
  ['MMMM', 'January', monthNameLower],
  ['MMM', 'Jan', monthNameLower],
  ['YY', '06', String.raw`\d{2}`],
  ['MM', '01', String.raw`\d{2}`],
  ['DD', '02', String.raw`\d{2}`],
  ['M', '1', String.raw`\d{1,2}`],
  ['D', '2', String.raw`\d{1,2}`],
];
const layoutPieces = [...formatTokens].sort((a, b) => b[1].length - a[1].length);
const yearTokens = new Set(['YYYY', 'YY']);
const monthTokens = new Set(['MM', 'M', 'MMM', 'MMMM']);
const dayTokens = new Set(['DD', 'D']);

function tokenize(text: string, table: [string, string, string][], column: 0 | 1): Piece[] {
  const out: Piece[] = [];
  let literal = '';
  for (let i = 0; i < text.length; ) {
    const hit = table.find((t) => text.startsWith(t[column], i));
    if (hit) {
      if (literal) out.push({ literal });
      literal = '';
      out.push({ token: hit[0] });
      i += hit[column].length;
    } else {
      literal += text[i++];
    }
  }
  if (literal) out.push({ literal });
  return out;
}

const tokensOfFormat = (format: string) => tokenize(format, formatTokens, 0);

export const statementDateFormats: Record<string, string> = {
  'MM/DD/YYYY': '01/02/2006',
  'MM/DD/YY': '01/02/06',
  'DD/MM/YYYY': '02/01/2006',
  'DD/MM/YY': '02/01/06',
  'YYYY-MM-DD': '2006-01-02',
  'MMM D, YYYY': 'Jan 2, 2006',
  'MMMM D, YYYY': 'January 2, 2006',
  'D MMM YYYY': '2 Jan 2006',
};

export const rowDateFormats: readonly string[] = [
  'MM/DD',
  'DD/MM',
  'MM/DD/YY',
  'DD/MM/YY',
  'MM/DD/YYYY',
  'DD/MM/YYYY',
  'YYYY-MM-DD',
  'MMM D',
  'MMM D, YYYY',
  'D MMM',
  'D MMM YYYY',
];

export function dateFormatProblem(format: string, requireYear: boolean): string {
  let years = 0;
  let months = 0;
  let days = 0;
  for (const p of tokensOfFormat(format.trim())) {
    if (!('token' in p)) continue;
    if (yearTokens.has(p.token)) years++;
    else if (monthTokens.has(p.token)) months++;
    else if (dayTokens.has(p.token)) days++;
  }
  if (months !== 1 || days !== 1 || years > 1 || (requireYear && years !== 1)) {
    return requireYear
      ? 'Use exactly one year (YYYY or YY), one month (MM, M, MMM or MMMM) and one day (DD or D).'
      : 'Use one month (MM, M, MMM or MMMM) and one day (DD or D), and at most one year (YYYY or YY).';
  }
  return '';
}

// Literal text that the reference-date reader would take for a date piece.
const layoutLookalike = /Jan|Mon|MST|PM|pm|\d/;

export function dateFormatToLayout(format: string): { layout: string } | { error: string } {
  const problem = dateFormatProblem(format, true);
  if (problem) return { error: problem };
  let layout = '';
  for (const p of tokensOfFormat(format)) {
    if ('token' in p) {
      layout += formatTokens.find((t) => t[0] === p.token)![1];
    } else if (layoutLookalike.test(p.literal)) {
      return { error: `"${p.literal.trim()}" cannot be part of a date format.` };
    } else {
      layout += p.literal;
    }
  }
  return { layout };
}

export function layoutToDateFormat(layout: string): string {
  return tokenize(layout, layoutPieces, 1)
    .map((p) => ('token' in p ? p.token : p.literal))
    .join('');
}

// A literal run of a format as a pattern; loosely, any spacing stands for a
// space and every comma may be left out.
function literalPattern(run: string, loose: boolean): string {
  let out = '';
  for (let i = 0; i < run.length; ) {
    if (loose && isSpace(run[i])) {
      while (i < run.length && isSpace(run[i])) i++;
      out += String.raw`\s+`;
    } else if (loose && run[i] === ',') {
      out += ',?';
      i++;
    } else {
      out += escapePattern(run[i++]);
    }
  }
  return out;
}

export interface DateParts {
  year?: number;
  month: number;
  day: number;
}

/** The month (1–12) a full month name or its three-letter stem names, in any case; 0 for none. */
export function monthOfName(text: string): number {
  const t = text.toLowerCase().replace(/\.$/, '');
  const i = monthNames.findIndex((n) => n === t || n.slice(0, 3) === t);
  return i + 1;
}

export function daysInMonth(year: number, month: number): number {
  return new Date(Date.UTC(year, month, 0)).getUTCDate();
}

export function readDateWithFormat(format: string, text: string, loose: boolean): DateParts | null {
  const pieces = tokensOfFormat(format);
  const source = '^' + pieces.map((p) => ('token' in p ? `(${formatTokens.find((t) => t[0] === p.token)![2]})` : literalPattern(p.literal, loose))).join('') + '$';
  const re = compilePattern(source);
  const m = re && execAt(re, trimSpace(text));
  if (!m) return null;
  let year: number | undefined;
  let month = 0;
  let day = 0;
  let group = 1;
  for (const p of pieces) {
    if (!('token' in p)) continue;
    const v = m[group++];
    if (p.token === 'YYYY') year = Number(v);
    else if (p.token === 'YY') year = 2000 + Number(v);
    else if (p.token === 'MMMM' || p.token === 'MMM') month = monthOfName(v);
    else if (monthTokens.has(p.token)) month = Number(v);
    else day = Number(v);
  }
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year ?? 2024, month)) return null;
  return year === undefined ? { month, day } : { year, month, day };
}

export function describeDateParts(parts: DateParts): string {
  return `${shortMonths[parts.month - 1]} ${parts.day}${parts.year === undefined ? '' : `, ${parts.year}`}`;
}

/** A row date's fragment: month and day captured in the order the format names them. */
export function rowDateFragment(format: string): string {
  return tokensOfFormat(format)
    .map((p) => {
      if (!('token' in p)) return literalPattern(p.literal, true);
      const fragment = formatTokens.find((t) => t[0] === p.token)![2];
      return yearTokens.has(p.token) ? fragment : `(${fragment})`;
    })
    .join('');
}

/**
 * The format a transaction row's date is written in: the format of the
 * statement's own dates when it reads this one (the set-up has read it
 * already), else one of the common row shapes, else ''.
 */
export function guessRowDateFormat(text: string, statementFormat = ''): string {
  const t = trimSpace(text);
  if (statementFormat && !dateFormatProblem(statementFormat, false) && readDateWithFormat(statementFormat, t, true)) return statementFormat;
  const guesses: [string, string][] = [
    [String.raw`^\d{2}/\d{2}$`, 'MM/DD'],
    [String.raw`^\d{2}/\d{2}/\d{4}$`, 'MM/DD/YYYY'],
    [String.raw`^\d{2}/\d{2}/\d{2}$`, 'MM/DD/YY'],
    [`^${monthNameLower}` + String.raw`\s+\d{1,2},?\s+\d{4}$`, 'MMM D, YYYY'],
    [`^${monthNameLower}` + String.raw`\s+\d{1,2},?$`, 'MMM D'],
    [String.raw`^\d{1,2}\s+` + monthNameLower + String.raw`\s+\d{4}$`, 'D MMM YYYY'],
    [String.raw`^\d{1,2}\s+` + monthNameLower + '$', 'D MMM'],
  ];
  return guesses.find(([p]) => matchesWhole(p, t))?.[1] ?? '';
}

// ---------------------------------------------------------------- values

const specials = new Set('.*+?^${}()|[]\\');

export function escapePattern(text: string): string {
  let out = '';
  for (const c of text) out += specials.has(c) ? '\\' + c : c;
  return out;
}

export function escapeLiteral(text: string): string {
  return escapePattern(text.trim());
}

export function captureForValue(value: string, atLineEnd: boolean): { capture: string; dateLayout?: string } {
  const v = trimSpace(value);
  if (matchesWhole(amountToken, v)) return { capture: amountCapture };
  for (const s of valueDateShapes) if (matchesWhole(s.test, v)) return { capture: s.capture, dateLayout: s.layout(v) };
  if (matchesWhole(String.raw`^\d{4}$`, v)) return { capture: String.raw`(\d{4})` };
  return { capture: atLineEnd ? '(.+)' : '(.+?)' };
}

/** Every date or amount in a text written as its shape, the rest escaped. */
export function genericizeContext(text: string): string {
  const re = compilePattern(shapeScan)!;
  let out = '';
  let at = 0;
  for (let m = execAt(re, text); m; m = execAt(re, text, m[0] ? re.lastIndex : nextCharIndex(text, m.index))) {
    if (!m[0]) continue;
    const shape = m.findIndex((g, i) => i > 0 && g !== undefined) - 1;
    out += escapePattern(text.slice(at, m.index)) + writtenShapes[shape];
    at = m.index + m[0].length;
  }
  return out + escapePattern(text.slice(at));
}

export function valuePatternFromSelection(selected: string, before: string, after: string): { pattern: string; dateLayout?: string } {
  const { capture, dateLayout } = captureForValue(selected, trimSpace(after) === '');
  const pattern = genericizeContext(before) + capture + genericizeContext(after);
  return dateLayout ? { pattern, dateLayout } : { pattern };
}

const collapse = (s: string) => trimSpace(s.replace(/[\t\n\f\r ]+/g, ' '));

export function findStatementLine(text: string, heading: string): string | null {
  const want = collapse(heading);
  if (!want) return null;
  const lines = text.split('\n').map(trimSpace);
  const exact = lines.find((l) => collapse(l) === want);
  if (exact !== undefined) return exact;
  const lower = want.toLowerCase();
  return lines.find((l) => collapse(l).toLowerCase().includes(lower)) ?? null;
}

// ---------------------------------------------------------------- drafts

export type DraftKind = 'fixed' | 'varies' | 'value';

export interface DraftWord {
  text: string;
  kind: DraftKind;
  spaced: boolean;
  shape?: string;
  start: number;
  end: number;
  newline: boolean;
}

export interface PatternDraft {
  words: DraftWord[];
  dateLayout?: string;
}

const shapeFollowers = new Set([',', ';', ':', ')']);

export function wordsOfText(text: string, offset: number, spacedAtStart: boolean): DraftWord[] {
  const re = compilePattern(shapeScan)!;
  const shapes: [number, number][] = [];
  for (let m = execAt(re, text); m; m = execAt(re, text, m[0] ? re.lastIndex : nextCharIndex(text, m.index))) {
    const end = m.index + m[0].length;
    if (!m[0]) continue;
    const before = text[m.index - 1];
    const after = text[end];
    if ((before === undefined || isSpace(before)) && (after === undefined || isSpace(after) || shapeFollowers.has(after))) shapes.push([m.index, end]);
  }
  const spans: { start: number; end: number; shaped: boolean }[] = [];
  const plainWords = (from: number, to: number) => {
    for (const t of tokensOf(text.slice(from, to), from)) spans.push({ start: t.start, end: t.end, shaped: false });
  };
  let at = 0;
  for (const [s, e] of shapes) {
    plainWords(at, s);
    spans.push({ start: s, end: e, shaped: true });
    at = e;
  }
  plainWords(at, text.length);
  const words: DraftWord[] = [];
  let prevEnd = 0;
  for (const sp of spans) {
    const wordText = text.slice(sp.start, sp.end);
    const word: DraftWord = {
      text: wordText,
      kind: sp.shaped ? 'varies' : 'fixed',
      spaced: words.length === 0 ? spacedAtStart || sp.start > 0 : sp.start > prevEnd,
      start: sp.start + offset,
      end: sp.end + offset,
      newline: text.slice(prevEnd, sp.start).includes('\n'),
    };
    if (sp.shaped) word.shape = shapeOf(wordText);
    words.push(word);
    prevEnd = sp.end;
  }
  return words;
}

/** Whether [aStart, aEnd) and [bStart, bEnd) share a position. */
export const overlaps = (aStart: number, aEnd: number, bStart: number, bEnd: number) => aStart < bEnd && bStart < aEnd;

export function widenToWholeShapes(line: string, start: number, end: number): { start: number; end: number } {
  let s = start;
  let e = end;
  for (const w of wordsOfText(line, 0, false)) {
    if (w.shape && overlaps(w.start, w.end, start, Math.max(end, start + 1))) {
      s = Math.min(s, w.start);
      e = Math.max(e, w.end);
    }
  }
  return { start: s, end: e };
}

export function draftAroundSelection(text: string, start: number, end: number): PatternDraft {
  const before = text.slice(0, start);
  const after = text.slice(end);
  const selection = text.slice(start, end);
  const value: DraftWord = {
    text: trimSpace(selection),
    kind: 'value',
    spaced: before === '' || isSpace(before[before.length - 1]),
    start,
    end,
    newline: /\n[\t\f\r ]*$/.test(before),
  };
  const words = [...wordsOfText(before, 0, false), value, ...wordsOfText(after, end, isSpace(after[0]))];
  const { dateLayout } = captureForValue(selection, trimSpace(after) === '');
  return dateLayout ? { words, dateLayout } : { words };
}

export function draftFromText(text: string): PatternDraft {
  return { words: wordsOfText(text, 0, false) };
}

/** A value pick in progress: the block of whole text lines it works on (offsets in the statement text) and its draft, whose offsets are in the block. */
export interface CarriedDraft {
  lineStart: number;
  lineEnd: number;
  template: PatternDraft;
}

/**
 * The pick of [start, end) of `text` as a draft: the block is the whole lines
 * the range touches. A range within one line is the value, widened to whole
 * dates and amounts; a range over a line break chooses no value yet.
 */
export function carriedDraftOf(text: string, start: number, end: number): CarriedDraft {
  const lineStart = text.lastIndexOf('\n', start - 1) + 1;
  const nl = text.indexOf('\n', Math.max(end - 1, start));
  const lineEnd = nl < 0 ? text.length : nl;
  const block = text.slice(lineStart, lineEnd);
  if (text.slice(start, end).trim().includes('\n')) return { lineStart, lineEnd, template: draftFromText(block) };
  const v = widenToWholeShapes(block, start - lineStart, end - lineStart);
  return { lineStart, lineEnd, template: draftAroundSelection(block, v.start, v.end) };
}

export function redraftValue(draft: PatternDraft, text: string, start: number, end: number): PatternDraft {
  const next = draftAroundSelection(text, start, end);
  const kept = new Map<string, DraftKind>();
  for (const w of draft.words) if (w.kind !== 'value') kept.set(`${w.start}:${w.end}`, w.kind);
  for (const w of next.words) {
    if (w.kind === 'value') continue;
    const kind = kept.get(`${w.start}:${w.end}`);
    if (kind) w.kind = kind;
  }
  return next;
}

export function letAllVary(draft: PatternDraft): PatternDraft {
  return { ...draft, words: draft.words.map((w) => (w.kind === 'value' ? w : { ...w, kind: 'varies' })) };
}

export function fixWordsInRange(draft: PatternDraft, start: number, end: number): PatternDraft {
  return {
    ...draft,
    words: draft.words.map((w) => (w.kind === 'value' ? w : { ...w, kind: overlaps(w.start, w.end, start, end) ? 'fixed' : 'varies' })),
  };
}

const spaces = String.raw`\s+`;

// Words joined as written: `\s+` before every spaced word after the first.
function joinWords(words: DraftWord[], write: (w: DraftWord) => string): string {
  return words.map((w, i) => (i > 0 && w.spaced ? spaces : '') + write(w)).join('');
}

export function patternFromDraft(draft: PatternDraft): string {
  const at = draft.words.findIndex((w) => w.kind === 'value');
  if (at < 0) return '';
  const value = draft.words[at];
  const { capture } = captureForValue(
    value.text,
    draft.words.slice(at + 1).every((w) => w.kind === 'varies'),
  );
  const runs: DraftWord[][] = [];
  for (const w of draft.words) {
    const last = runs[runs.length - 1];
    if (last && last[0].kind === w.kind && w.kind !== 'value') last.push(w);
    else runs.push([w]);
  }
  while (runs.length && runs[0][0].kind === 'varies') runs.shift();
  while (runs.length && runs[runs.length - 1][0].kind === 'varies') runs.pop();
  return runs
    .map((run, i) => {
      const lead = i > 0 && run[0].spaced ? spaces : '';
      const kind = run[0].kind;
      if (kind === 'value') return lead + capture;
      if (kind === 'fixed') return lead + joinWords(run, (w) => escapePattern(w.text));
      if (run.every((w) => w.shape)) return lead + joinWords(run, (w) => w.shape!.replace(/ /g, spaces));
      return lead + (run.slice(1).some((w) => w.newline) ? String.raw`[\s\S]+?` : '.+?');
    })
    .join('');
}

// -------------------------------------------------------------- matching

export interface MatchCount {
  /** null when the pattern does not compile. */
  count: number | null;
  samples: string[];
  allSame: boolean;
}

/** Every non-overlapping match over the text, `^` and `$` also at line breaks. */
export function* allMatches(re: RegExp, text: string): Generator<RegExpExecArray> {
  for (let m = execAt(re, text); m; m = execAt(re, text, m[0] ? m.index + m[0].length : nextCharIndex(text, m.index))) {
    yield m;
    if (m.index >= text.length) return;
  }
}

export function countMatches(pattern: string, text: string, sampleLimit = 3): MatchCount {
  if (!pattern) return { count: 0, samples: [], allSame: true };
  const re = compilePattern(pattern, { multiline: true });
  if (!re) return { count: null, samples: [], allSame: false };
  let count = 0;
  let first: string | undefined;
  let allSame = true;
  const samples: string[] = [];
  for (const m of allMatches(re, text)) {
    const sample = m.length > 1 ? m.slice(1).map((g) => g ?? '').join(' | ') : m[0];
    if (first === undefined) first = sample;
    else if (sample !== first) allSame = false;
    if (samples.length < sampleLimit) samples.push(sample);
    count++;
  }
  return { count, samples, allSame };
}

export function markMatches(pattern: string, text: string): { text: string; matched: boolean }[] {
  const re = pattern ? compilePattern(pattern, { multiline: true }) : null;
  if (!re) return [{ text, matched: false }];
  const out: { text: string; matched: boolean }[] = [];
  let at = 0;
  for (const m of allMatches(re, text)) {
    if (!m[0]) continue;
    if (m.index > at) out.push({ text: text.slice(at, m.index), matched: false });
    out.push({ text: m[0], matched: true });
    at = m.index + m[0].length;
  }
  if (at < text.length || out.length === 0) out.push({ text: text.slice(at), matched: false });
  return out;
}

// ---------------------------------------------------------- segmentation

export type SegmentKind = 'value' | 'literal' | 'generic' | 'ignored';

interface PatternPiece {
  source: string;
  kind: 'capture' | 'literal' | 'generic';
}

// The end of a class opening at p[i], or -1 when it never closes.
function classEnd(p: string, i: number): number {
  let j = i + 1;
  if (p[j] === '^') j++;
  if (p[j] === ']') j++;
  while (j < p.length && p[j] !== ']') j += p[j] === '\\' ? 2 : 1;
  return j < p.length ? j + 1 : -1;
}

// The end of a group opening at p[i], or -1 when it never closes.
function groupEnd(p: string, i: number): number {
  let depth = 0;
  for (let j = i; j < p.length; ) {
    const c = p[j];
    if (c === '\\') j += 2;
    else if (c === '[') {
      j = classEnd(p, j);
      if (j < 0) return -1;
    } else {
      if (c === '(') depth++;
      else if (c === ')' && --depth === 0) return j + 1;
      j++;
    }
  }
  return -1;
}

/** The text inside the pattern's first capturing group (by its opening parenthesis), or null when it has none. */
export function firstCaptureSource(p: string): string | null {
  for (let i = 0; i < p.length; ) {
    const c = p[i];
    if (c === '\\') i += 2;
    else if (c === '[') {
      const end = classEnd(p, i);
      if (end < 0) return null;
      i = end;
    } else if (c === '(' && (p[i + 1] !== '?' || /^\?P?<[A-Za-z_]/.test(p.slice(i + 1, i + 5)))) {
      const end = groupEnd(p, i);
      if (end < 0) return null;
      // A named group's text begins after its name.
      return p.slice(p[i + 1] === '?' ? p.indexOf('>', i) + 1 : i + 1, end - 1);
    } else i++;
  }
  return null;
}

const quantifierAt = /^(?:[*+?]|\{\d+(?:,\d*)?\})\??/;

// The top-level pieces of a pattern, or null when it cannot be cut.
function cutPattern(p: string): PatternPiece[] | null {
  const pieces: PatternPiece[] = [];
  for (let i = 0; i < p.length; ) {
    const c = p[i];
    let end: number;
    let kind: PatternPiece['kind'];
    if (c === '|') return null;
    if (c === '\\') {
      end = Math.min(i + 2, p.length);
      kind = /[A-Za-z0-9]/.test(p[i + 1] ?? '') ? 'generic' : 'literal';
    } else if (c === '[') {
      end = classEnd(p, i);
      kind = 'generic';
    } else if (c === '(') {
      end = groupEnd(p, i);
      kind = p[i + 1] === '?' ? 'generic' : 'capture';
    } else {
      end = i + 1;
      kind = c === '.' || c === '^' || c === '$' ? 'generic' : 'literal';
    }
    if (end < 0) return null;
    const q = quantifierAt.exec(p.slice(end, end + 24));
    if (q) {
      end += q[0].length;
      if (kind === 'literal') kind = 'generic';
    }
    pieces.push({ source: p.slice(i, end), kind });
    i = end;
  }
  return pieces;
}

// Capture groups inside a piece of pattern text.
function groupsIn(source: string): number {
  let n = 0;
  for (let j = 0; j < source.length; ) {
    const c = source[j];
    if (c === '\\') j += 2;
    else if (c === '[') j = Math.max(classEnd(source, j), j + 1);
    else {
      if (c === '(' && (source[j + 1] !== '?' || (source[j + 2] === '<' && source[j + 3] !== '=' && source[j + 3] !== '!'))) n++;
      j++;
    }
  }
  return n;
}

const separators = new Set([' ', '\t', '\n', '\f', '\r', '/', '-', ',', '.', ':']);

/** Marks date, amount and all-digit words of the line that are still wholly in `from` as generic. */
function markShapedWords(line: string, kinds: SegmentKind[], onlyWhere: SegmentKind | null): void {
  const words = wordsOfText(line, 0, false).filter((w) => w.shape || /^\d+$/.test(w.text));
  for (const w of words) {
    if (onlyWhere && kinds.slice(w.start, w.end).some((k) => k !== onlyWhere)) continue;
    kinds.fill('generic', w.start, w.end);
  }
}

export function segmentMatchedLine(pattern: string, line: string): { text: string; kind: SegmentKind }[] {
  let body = pattern;
  const flags = { ignoreCase: false, multiline: false, dotAll: false };
  const lead = /^\(\?([ims]+)\)/.exec(body);
  if (lead) {
    body = body.slice(lead[0].length);
    flags.ignoreCase = lead[1].includes('i');
    flags.multiline = lead[1].includes('m');
    flags.dotAll = lead[1].includes('s');
  }
  let kinds = combinedKinds(body, line, flags);
  if (!kinds) {
    const re = compilePattern(body, { ...flags, indices: true });
    const m = re && execAt(re, line);
    if (!m) return line ? [{ text: line, kind: 'literal' }] : [];
    kinds = new Array<SegmentKind>(line.length).fill('ignored');
    kinds.fill('literal', m.index, m.index + m[0].length);
    markShapedWords(line, kinds, null);
    const [s, e] = (m.length > 1 && m.indices![1]) || m.indices![0];
    kinds.fill('value', s, e);
  }
  // Separators go with their neighbours, so a piece covers whole words.
  for (let i = 0; i < line.length; ) {
    if (!separators.has(line[i])) {
      i++;
      continue;
    }
    let j = i;
    while (j < line.length && separators.has(line[j])) j++;
    const before = i > 0 ? kinds[i - 1] : undefined;
    const after = j < line.length ? kinds[j] : undefined;
    const kind = before && before !== 'value' ? before : after && after !== 'value' ? after : undefined;
    if (kind) kinds.fill(kind, i, j);
    i = j;
  }
  const out: { text: string; kind: SegmentKind }[] = [];
  for (let i = 0; i < line.length; ) {
    let j = i + 1;
    while (j < line.length && kinds[j] === kinds[i]) j++;
    const text = line.slice(i, j);
    out.push({ text: kinds[i] === 'generic' ? genericText(text) : text, kind: kinds[i] });
    i = j;
  }
  return out;
}

// The kinds of a line's characters from the pattern cut into pieces, each
// matched as a group of its own; null when that cannot be done.
function combinedKinds(body: string, line: string, flags: { ignoreCase: boolean; multiline: boolean; dotAll: boolean }): SegmentKind[] | null {
  const pieces = cutPattern(body);
  if (!pieces || !pieces.some((p) => p.kind === 'capture')) return null;
  const merged: PatternPiece[] = [];
  for (const p of pieces) {
    const last = merged[merged.length - 1];
    if (last && last.kind === p.kind && p.kind !== 'capture') last.source += p.source;
    else merged.push({ ...p });
  }
  const re = compilePattern(merged.map((p) => `(${p.source})`).join(''), { ...flags, indices: true });
  const m = re && execAt(re, line);
  if (!m) return null;
  const kinds = new Array<SegmentKind>(line.length).fill('ignored');
  let group = 1;
  for (const p of merged) {
    const span = m.indices![group];
    if (span) kinds.fill(p.kind === 'capture' ? 'value' : p.kind, span[0], span[1]);
    group += 1 + groupsIn(p.source);
  }
  markShapedWords(line, kinds, 'ignored');
  return kinds;
}

function genericText(text: string): string {
  const re = compilePattern(String.raw`\b` + monthName)!;
  return text.replace(re, 'Month').replace(/\d/g, '#');
}

