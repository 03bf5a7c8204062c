// Transaction row patterns: one row of a statement's text captured as month,
// day, payee and amount. Rows printed over several lines are joined first,
// exactly as the server joins them; a pattern is guessed from an example row,
// made from the parts a user marked, or from the row's columns and their
// roles; and a row pattern is counted and previewed here without the server.

import { compilePattern, execAt, isSpace, tokensOf, trimSpace } from './re2Pattern';
import {
  amountCapture,
  amountFragment,
  amountToken,
  escapePattern,
  matchesWhole,
  monthName,
  monthStems,
  monthStemsOf,
  readDateWithFormat,
  rowDateFragment,
} from './statementPatterns';

// A line that starts like a date. Only the month's first three letters are
// read in either case, as the server reads them ("SEP 5" starts a row,
// "SEPTEMBER 5" does not).
const dateLedLine = String.raw`^\s*(?:\d{1,2}[/-]\d{1,2}(?:[/-]\d{2,4})?|\d{4}-\d{2}-\d{2}|` + monthStemsOf(true) + String.raw`[a-z]*\.?\s+\d{1,2})\b`;
const amountLine = String.raw`(?:^|\s)[+-]?\$?\d[\d,]*\.\d{2}-?(?:\s|$)`;
const monthDayToken = String.raw`^\d{2}/\d{2}$`;
const datedWithYearToken = String.raw`^\d{2}/\d{2}/\d{2,4}$`;
const monthNameToken = `^${monthName}$`;
const dayToken = String.raw`^\d{1,2},?$`;
const yearToken = String.raw`^\d{4}$`;
const monthDayCapture = `(${monthStems}[a-z]*)` + String.raw`\.?\s+(\d{1,2}),?`;
const selfNamedReference = String.raw`(?:Transaction|Reference|Ref\.?|Trace|Confirmation)(?:\s+(?:ID|No\.?|Number|#))?\s*:?\s*#?[A-Za-z0-9][A-Za-z0-9-]*`;
const slashDateCapture = String.raw`(\d{2})/(\d{2})`;
const defaultRowPattern = String.raw`^(\d{2})/(\d{2})\s+(.+?)\s+([+-]?\$?[\d,]+\.\d{2}-?)$`;

const isAmount = (t: string) => matchesWhole(amountToken, t);
const isMonthDay = (t: string) => matchesWhole(monthDayToken, t);
const isDatedWithYear = (t: string) => matchesWhole(datedWithYearToken, t);
/** Two or more letters, digits, "#" or "*", at least one a digit. */
const isReferenceLike = (t: string) => /^[A-Za-z0-9#*]{2,}$/.test(t) && /\d/.test(t);

/** The length of a month-name date starting at token i (2, or 3 with a year), else 0. */
function monthNameDateAt(tokens: readonly string[], i: number): number {
  if (i + 1 >= tokens.length || !matchesWhole(monthNameToken, tokens[i]) || !matchesWhole(dayToken, tokens[i + 1])) return 0;
  return i + 2 < tokens.length && matchesWhole(yearToken, tokens[i + 2]) ? 3 : 2;
}

const referenceWord = /^(?:Transaction|Reference|Ref\.?|Trace|Confirmation):?$/;
const referenceLabel = /^(?:ID|No\.?|Number|#):?$/;

function startsSelfNamedReference(tokens: readonly string[], i: number): boolean {
  if (!referenceWord.test(tokens[i])) return false;
  if (tokens[i].endsWith(':') && i + 1 < tokens.length) return true;
  return i + 2 < tokens.length && referenceLabel.test(tokens[i + 1]);
}

// ------------------------------------------------------------ row joining

export interface RowSpan {
  joinedLine: number;
  firstLine: number;
  lastLine: number;
}

export function joinRowLines(text: string, rowLineCount: number | null | undefined): { text: string; spans: RowSpan[] } {
  const lines = text.split('\n');
  if (!rowLineCount || rowLineCount < 2) {
    return { text, spans: lines.map((_, i) => ({ joinedLine: i, firstLine: i, lastLine: i })) };
  }
  const k = Math.min(rowLineCount, 4);
  const dateLed = compilePattern(dateLedLine)!;
  const amounts = compilePattern(amountLine)!;
  const isDateLed = (t: string) => execAt(dateLed, t) !== null;
  const hasAmount = (t: string) => execAt(amounts, t) !== null;
  const out: string[] = [];
  const spans: RowSpan[] = [];
  for (let i = 0; i < lines.length; ) {
    const head = trimSpace(lines[i]);
    let end = -1;
    if (head && isDateLed(head) && !hasAmount(head)) {
      for (let j = i + 1; j < lines.length && j - i < k; j++) {
        const t = trimSpace(lines[j]);
        if (!t || isDateLed(t)) break;
        if (hasAmount(t)) {
          end = j;
          break;
        }
      }
    }
    spans.push({ joinedLine: out.length, firstLine: i, lastLine: Math.max(i, end) });
    if (end < 0) {
      out.push(lines[i++]);
    } else {
      out.push(lines.slice(i, end + 1).map(trimSpace).join(' '));
      i = end + 1;
    }
  }
  return { text: out.join('\n'), spans };
}

export function joinedRowText(text: string, rowLineCount: number | null | undefined): string {
  return joinRowLines(text, rowLineCount).text;
}

export function detectRowLineCount(text: string): number {
  for (let n = 2; n <= 4; n++) if (joinedRowText(text, n) !== text) return n;
  return 1;
}

// ------------------------------------------------------- pattern guessing

// A row that ends in two amounts prints a running balance after its own amount.
const endsWithBalance = (texts: readonly string[]) => texts.length >= 2 && isAmount(texts[texts.length - 1]) && isAmount(texts[texts.length - 2]);

export function guessRowPattern(rowText: string): string {
  const tokens = tokensOf(trimSpace(rowText)).map((t) => t.text);
  const dateLength = monthNameDateAt(tokens, 0);
  if (dateLength) {
    const balance = endsWithBalance(tokens);
    const amountAt = tokens.length - (balance ? 2 : 1);
    if (amountAt > dateLength && isAmount(tokens[amountAt])) {
      let pattern = '^' + monthDayCapture + (dateLength === 3 ? String.raw`\s+\d{4}` : '') + String.raw`\s+(.+?)`;
      for (let i = dateLength; i < amountAt; i++) {
        if (startsSelfNamedReference(tokens, i)) {
          pattern += String.raw`(?:\s+${selfNamedReference})?`;
          break;
        }
      }
      return pattern + String.raw`\s+` + amountCapture + (balance ? String.raw`\s+` + amountFragment : '') + '$';
    }
  }
  const dateAt = tokens.findIndex(isMonthDay);
  let amountAt = -1;
  for (let i = tokens.length - 1; i >= 0 && amountAt < 0; i--) if (isAmount(tokens[i])) amountAt = i;
  // The amount before a running balance, when a payee word stays between it and the date.
  const balance = endsWithBalance(tokens) && amountAt - 1 > dateAt + 1;
  if (balance) amountAt--;
  if (dateAt < 0 || amountAt <= dateAt || dateAt > 1) return defaultRowPattern;
  let pattern = dateAt === 1 ? String.raw`^(?:\S+\s+)?` + slashDateCapture : '^' + slashDateCapture;
  // Dates and references after the date are skipped, leaving the payee at least one word.
  for (let i = dateAt + 1; i < amountAt - 1; i++) {
    if (isMonthDay(tokens[i])) pattern += String.raw`\s+\d{2}/\d{2}`;
    else if (isReferenceLike(tokens[i]) && !isAmount(tokens[i])) pattern += String.raw`\s+\S+`;
    else break;
  }
  return pattern + String.raw`\s+(.+?)\s+` + amountCapture + (balance ? String.raw`\s+` + amountFragment : '') + '$';
}

// ----------------------------------------------------------- marked parts

export interface MarkedPart {
  start: number;
  end: number;
  text: string;
}

export interface RowMarks {
  date?: MarkedPart;
  payee?: MarkedPart;
  amount?: MarkedPart;
}

// A stretch of row text written token by token.
function gapPattern(gap: string): string {
  let out = '';
  for (let i = 0; i < gap.length; ) {
    let j = i;
    if (isSpace(gap[i])) {
      while (j < gap.length && isSpace(gap[j])) j++;
      out += String.raw`\s+`;
    } else {
      while (j < gap.length && !isSpace(gap[j])) j++;
      const t = gap.slice(i, j);
      out += isMonthDay(t) ? String.raw`\d{2}/\d{2}` : isReferenceLike(t) ? String.raw`\S+` : escapePattern(t);
    }
    i = j;
  }
  return out;
}

export function rowPatternFromMarks(text: string, marks: RowMarks): { pattern: string } | { error: string } {
  const marked = [marks.date, marks.payee, marks.amount].filter((m): m is MarkedPart => !!m);
  if (marked.length === 0) return { error: 'Mark at least one part (date, payee, or amount) in an example row.' };
  if (marks.date && !isMonthDay(trimSpace(marks.date.text))) {
    return { error: 'The date selection must be a two-digit month/day, e.g. "06/11".' };
  }
  const lineStartOf = (offset: number) => text.lastIndexOf('\n', offset - 1) + 1;
  const lineStart = lineStartOf(marked[0].start);
  if (marked.some((m) => lineStartOf(m.start) !== lineStart || text.slice(m.start, m.end).includes('\n'))) {
    return { error: 'Mark the date, payee, and amount from the same example row.' };
  }
  const lineEnd = text.indexOf('\n', lineStart);
  const rawLine = text.slice(lineStart, lineEnd < 0 ? text.length : lineEnd);
  const lead = rawLine.length - rawLine.replace(/^[\t\n\f\r ]+/, '').length;
  const row = rawLine.slice(lead);
  const base = lineStart + lead;
  const rel = (m: MarkedPart) => ({ start: m.start - base, end: m.end - base });
  const tokens = tokensOf(row);

  const dateToken = tokens.find((t) => isMonthDay(t.text));
  const date = marks.date ? rel(marks.date) : dateToken;
  if (!date) return { error: "Couldn't find a date automatically in this row — mark it." };
  let amount: { start: number; end: number } | undefined = marks.amount && rel(marks.amount);
  if (!amount) amount = [...tokens].reverse().find((t) => t.start >= date.end && isAmount(t.text));
  if (!amount) return { error: "Couldn't find an amount automatically in this row — mark it." };
  let payee: { start: number; end: number };
  if (marks.payee) {
    payee = rel(marks.payee);
  } else {
    const between = tokens.filter((t) => t.start >= date.end && t.end <= amount!.start);
    const first = between.find((t) => !isMonthDay(t.text) && !(isReferenceLike(t.text) && !isAmount(t.text)));
    const start = first ? first.start : date.end;
    const last = between.filter((t) => t.start >= start).pop();
    payee = { start, end: last ? last.end : amount.start };
  }
  const parts = [
    { ...date, capture: slashDateCapture },
    { ...payee, capture: '(.+?)' },
    { ...amount, capture: amountCapture },
  ].sort((a, b) => a.start - b.start);
  for (let i = 1; i < parts.length; i++) {
    if (parts[i].start < parts[i - 1].end) return { error: 'The date, payee, and amount overlap — reselect them.' };
  }
  let pattern = '^';
  let at = 0;
  parts.forEach((p, i) => {
    const gap = gapPattern(row.slice(at, p.start));
    pattern += (i === 0 && gap ? `(?:${gap})?` : gap) + p.capture;
    at = p.end;
  });
  return { pattern: pattern + '$' };
}

// ----------------------------------------------------------- quick preview

export interface PreviewRow {
  date: string;
  payee: string;
  amountCents: number;
}

/**
 * An amount as cents, read from its digits so rounding half up is exact
 * ("0.285" is 29 cents); null when it is not a plain number.
 */
export function readAmountCents(text: string): number | null {
  let t = trimSpace(text);
  if (!t) return 0;
  let negative = false;
  if (t.length >= 2 && t.startsWith('(') && t.endsWith(')')) {
    negative = true;
    t = t.slice(1, -1);
  }
  t = t.replace(/[$, ]/g, '');
  if (t.startsWith('-')) {
    negative = true;
    t = t.slice(1);
  } else if (t.startsWith('+')) {
    t = t.slice(1);
  }
  const m = /^(\d*)(?:\.(\d*))?$/.exec(t);
  if (!m || (m[1] + (m[2] ?? '')).length === 0) return null;
  const fraction = (m[2] ?? '').padEnd(3, '0');
  const cents = Number(m[1] || '0') * 100 + Number(fraction.slice(0, 2)) + (fraction[2] >= '5' ? 1 : 0);
  if (!Number.isSafeInteger(cents)) return null;
  return negative && cents !== 0 ? -cents : cents;
}

export function quickRowPreview(
  text: string,
  activityStartPattern: string,
  activityEndPattern: string,
  rowPattern: string,
  signConvention: string,
  sectionSigns: Record<string, string> | null | undefined,
  skipZeroAmountRows: boolean,
): { rows: PreviewRow[]; error?: string } {
  const row = compilePattern(rowPattern);
  if (!row) return { rows: [], error: 'invalid transaction row pattern' };
  let from = 0;
  if (activityStartPattern) {
    const start = compilePattern(activityStartPattern);
    if (!start) return { rows: [], error: 'invalid activity start pattern' };
    const m = execAt(start, text);
    if (!m) return { rows: [], error: 'activity start marker not found yet' };
    from = m.index + m[0].length;
  }
  let to = text.length;
  if (activityEndPattern) {
    const end = compilePattern(activityEndPattern);
    if (!end) return { rows: [], error: 'invalid activity end pattern' };
    const m = execAt(end, text, from);
    if (m) to = m.index;
  }
  const sectioned = signConvention === 'sectioned';
  let sign = 1;
  const rows: PreviewRow[] = [];
  for (const raw of text.slice(from, to).split('\n')) {
    const line = trimSpace(raw);
    if (sectioned && sectionSigns && Object.hasOwn(sectionSigns, line)) {
      sign = sectionSigns[line] === 'credit' ? -1 : 1;
      continue;
    }
    const m = execAt(row, line);
    if (!m || m.length < 5) continue;
    let cents = readAmountCents(m[4] ?? '');
    if (cents === null || (skipZeroAmountRows && cents === 0)) continue;
    if (sectioned) cents *= sign;
    rows.push({ date: `${m[1] ?? ''}/${m[2] ?? ''}`, payee: trimSpace(m[3] ?? ''), amountCents: cents === 0 ? 0 : -cents });
  }
  return { rows };
}

// ------------------------------------------------------------------ cells

export type CellRole = 'date' | 'payee' | 'amount' | 'skip';

export interface RowCell {
  text: string;
  role: CellRole;
  start: number;
  end: number;
}

// Layout cells found in order in the row, or null when they do not line up.
function alignCells(row: string, lineCells: readonly string[]): RowCell[] | null {
  const out: RowCell[] = [];
  let at = 0;
  for (const cell of lineCells) {
    const chars = cell.replace(/[\t\n\f\r ]+/g, '');
    if (!chars) continue;
    let start = -1;
    let k = 0;
    while (k < chars.length) {
      while (at < row.length && isSpace(row[at])) at++;
      if (at >= row.length || row[at] !== chars[k]) return null;
      if (start < 0) start = at;
      at++;
      k++;
    }
    out.push({ text: row.slice(start, at), role: 'skip', start, end: at });
  }
  return trimSpace(row.slice(at)) === '' ? out : null;
}

function splitCellsAt(cells: RowCell[], row: string, cuts: number[]): RowCell[] {
  const out: RowCell[] = [];
  for (const c of cells) {
    const inner = cuts.filter((x) => x > c.start && x < c.end).sort((a, b) => a - b);
    const bounds = [c.start, ...inner, c.end];
    for (let i = 0; i + 1 < bounds.length; i++) {
      const piece = trimmedRange(row, bounds[i], bounds[i + 1]);
      if (piece) out.push({ ...piece, role: c.role });
    }
  }
  return out;
}

function trimmedRange(row: string, start: number, end: number): { text: string; start: number; end: number } | null {
  let s = start;
  let e = end;
  while (s < e && isSpace(row[s])) s++;
  while (e > s && isSpace(row[e - 1])) e--;
  return s < e ? { text: row.slice(s, e), start: s, end: e } : null;
}

/** The first month-name date among the cells: its first cell and length. */
function monthNameDateOfCells(cells: readonly RowCell[]): { at: number; length: number } | null {
  const texts = cells.map((c) => c.text);
  for (let i = 0; i < texts.length; i++) {
    const length = monthNameDateAt(texts, i);
    if (length) return { at: i, length };
  }
  return null;
}

export function cellsForRow(pattern: string, rowText: string, lineCells?: readonly string[] | null): RowCell[] {
  const row = trimSpace(rowText);
  const aligned = lineCells ? alignCells(row, lineCells) : null;
  let cells: RowCell[] =
    aligned && aligned.length >= 3 ? aligned : tokensOf(row).map((t) => ({ text: t.text, role: 'skip' as CellRole, start: t.start, end: t.end }));
  const re = compilePattern(pattern, { indices: true });
  const m = re && execAt(re, row);
  const match = m && m.length >= 5 ? m : null;
  if (match && lineCells) {
    const cuts = [3, 4].flatMap((g) => match.indices![g] ?? []);
    cells = splitCellsAt(cells, row, cuts);
  }
  const named = monthNameDateOfCells(cells);
  const inNamed = (i: number) => !!named && i >= named.at && i < named.at + named.length;
  if (named) {
    for (let i = named.at; i < named.at + named.length; i++) cells[i].role = i < named.at + 2 ? 'date' : 'skip';
  }
  const within = (c: RowCell, g: number) => {
    const span = match!.indices![g];
    return !!span && c.start < span[1] && span[0] < c.end;
  };
  if (match) {
    cells.forEach((c, i) => {
      if (inNamed(i)) return;
      c.role = within(c, 1) || within(c, 2) ? 'date' : within(c, 3) ? 'payee' : within(c, 4) ? 'amount' : 'skip';
    });
    return cells;
  }
  cells.forEach((c, i) => {
    if (inNamed(i)) return;
    c.role = isMonthDay(c.text) || isDatedWithYear(c.text) ? 'date' : isAmount(c.text) ? 'amount' : 'payee';
  });
  // One date and one amount: a second date or amount column (a posting date,
  // a running balance) is left out. Of two amounts that end the row, the
  // last is the running balance.
  const firstDate = cells.findIndex((c) => c.role === 'date');
  const roles = cells.map((c) => c.role);
  const lastAmount = roles.lastIndexOf('amount') - (endsWithBalance(cells.map((c) => (c.role === 'amount' ? c.text : ''))) ? 1 : 0);
  cells.forEach((c, i) => {
    if (inNamed(i)) return;
    if ((c.role === 'date' && i !== firstDate) || (c.role === 'amount' && i !== lastAmount)) c.role = 'skip';
    if (firstDate >= 0 && i < firstDate) c.role = 'skip';
  });
  return cells;
}

export function assignCellRange(cells: readonly RowCell[], rowText: string, role: CellRole, fromToken: number, toToken: number): RowCell[] {
  const row = trimSpace(rowText);
  const tokens = tokensOf(row);
  const to = Math.min(toToken, tokens.length);
  if (!(fromToken >= 0 && fromToken < to)) return cells.map((c) => ({ ...c }));
  const start = tokens[fromToken].start;
  const end = tokens[to - 1].end;
  const out: RowCell[] = [];
  let placed = false;
  for (const cell of cells) {
    const c = { ...cell, role: cell.role === role ? ('skip' as CellRole) : cell.role };
    if (c.end <= start || c.start >= end) {
      out.push(c);
      continue;
    }
    const before = trimmedRange(row, c.start, start);
    if (before) out.push({ ...before, role: c.role });
    if (!placed) {
      out.push({ text: row.slice(start, end), role, start, end });
      placed = true;
    }
    const after = trimmedRange(row, end, c.end);
    if (after) out.push({ ...after, role: c.role });
  }
  return out;
}

function wordsOfCell(text: string): number {
  return tokensOf(text).length;
}

function skipFragment(text: string): string {
  if (isMonthDay(text)) return String.raw`\d{2}/\d{2}`;
  if (isDatedWithYear(text)) return String.raw`\d{2}/\d{2}/\d{2,4}`;
  if (isAmount(text)) return amountFragment;
  return String.raw`\S+` + String.raw`(?:\s+\S+)`.repeat(Math.max(wordsOfCell(text) - 1, 0));
}

export function rowPatternFromCells(
  cells: readonly RowCell[],
  options: { dateFormat?: string; anchorEnd?: boolean } = {},
): { pattern: string } | { error: string } {
  const dateAt = cells.map((c, i) => (c.role === 'date' ? i : -1)).filter((i) => i >= 0);
  const runs = dateAt.filter((i, k) => k === 0 || dateAt[k - 1] !== i - 1).length;
  if (runs !== 1) return { error: 'Mark exactly one column as the date.' };
  const amounts = cells.filter((c) => c.role === 'amount');
  if (amounts.length !== 1) return { error: 'Mark exactly one column as the amount.' };
  if (!cells.some((c) => c.role === 'payee')) return { error: 'Mark at least one column as the payee.' };

  const first = dateAt[0];
  let dateLength = dateAt.length;
  const dateText = cells.slice(first, first + dateLength).map((c) => c.text).join(' ');
  let dateFragment: string;
  if (options.dateFormat) {
    const format = options.dateFormat;
    let taken = 0;
    for (let extra = 0; extra <= 2 && !taken; extra++) {
      const span = cells.slice(first, first + dateLength + extra);
      if (span.length < dateLength + extra || span.slice(dateLength).some((c) => c.role !== 'skip')) break;
      if (readDateWithFormat(format, span.map((c) => c.text).join(' '), true)) taken = dateLength + extra;
    }
    if (!taken) return { error: `"${dateText}" isn't a date written ${format}.` };
    dateLength = taken;
    dateFragment = rowDateFragment(format);
  } else {
    const words = tokensOf(dateText).map((t) => t.text);
    const named = monthNameDateAt(words, 0);
    if (dateLength === 1 && isMonthDay(dateText)) dateFragment = slashDateCapture;
    else if (dateLength === 1 && isDatedWithYear(dateText)) dateFragment = String.raw`(\d{2})/(\d{2})/\d{2,4}`;
    else if (named && named === words.length) dateFragment = monthDayCapture + (named === 3 ? String.raw`\s+\d{4}` : '');
    else return { error: `"${dateText}" isn't a date such as 06/11, 06/11/2026 or Aug 31, 2026.` };
  }
  if (!isAmount(trimSpace(amounts[0].text))) {
    return { error: `"${amounts[0].text}" isn't an amount such as 12.34 or -$1,234.56.` };
  }

  const fragments: { source: string; optional: boolean }[] = [];
  for (let i = 0; i < cells.length; i++) {
    const c = cells[i];
    if (i === first) {
      fragments.push({ source: dateFragment, optional: false });
      i += dateLength - 1;
    } else if (c.role === 'payee') {
      while (i + 1 < cells.length && cells[i + 1].role === 'payee') i++;
      fragments.push({ source: '(.+?)', optional: false });
    } else if (c.role === 'amount') {
      fragments.push({ source: amountCapture, optional: false });
    } else if (i < first) {
      fragments.push({ source: `(?:${skipFragment(c.text)}\\s+)?`, optional: true });
    } else {
      fragments.push({ source: skipFragment(c.text), optional: false });
    }
  }
  const body = fragments.map((f, i) => (i > 0 && !fragments[i - 1].optional ? String.raw`\s+` : '') + f.source).join('');
  return { pattern: '^' + body + (options.anchorEnd === false ? '' : '$') };
}

// ---------------------------------------------------------------- counting

/**
 * Each match of a row pattern in a line, the search going on after it: calls
 * `visit` with the match and the offset in `line` of the text it was found in
 * (its spans are relative to that).
 */
export function eachRowMatch(re: RegExp, line: string, visit: (match: RegExpExecArray, offset: number) => void): void {
  let offset = 0;
  let rest = line;
  while (rest) {
    const m = execAt(re, rest);
    if (!m || !m[0]) return;
    visit(m, offset);
    let next = m.index + m[0].length;
    while (next < rest.length && isSpace(rest[next])) next++;
    offset += next;
    rest = rest.slice(next);
  }
}

/**
 * The rows a pattern finds in a statement, its rows joined first: how many,
 * and the first `sampleLimit` matches. Null when the pattern does not compile.
 */
export function rowMatchesIn(
  pattern: string,
  text: string,
  rowLineCount: number | null | undefined,
  sampleLimit = 0,
): { count: number; samples: RegExpExecArray[] } | null {
  const re = compilePattern(pattern);
  if (!re) return null;
  let count = 0;
  const samples: RegExpExecArray[] = [];
  for (const line of joinedRowText(text, rowLineCount).split('\n')) {
    eachRowMatch(re, trimSpace(line), (match) => {
      count++;
      if (samples.length < sampleLimit) samples.push(match);
    });
  }
  return { count, samples };
}

export function countRowMatches(pattern: string, text: string, rowLineCount: number | null | undefined): number | null {
  return rowMatchesIn(pattern, text, rowLineCount)?.count ?? null;
}
