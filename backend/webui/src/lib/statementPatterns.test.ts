import { describe, expect, it } from 'vitest';
import { compilePattern, compileSpanned, execAt } from './re2Pattern';
import {
  allMatches,
  captureForValue,
  carriedDraftOf,
  countMatches,
  dateFormatToLayout,
  describeDateParts,
  draftAroundSelection,
  draftFromText,
  findStatementLine,
  firstCaptureSource,
  fixWordsInRange,
  genericizeContext,
  guessRowDateFormat,
  layoutToDateFormat,
  letAllVary,
  markMatches,
  patternFromDraft,
  readDateWithFormat,
  redraftValue,
  rowDateFragment,
  segmentMatchedLine,
  valuePatternFromSelection,
  widenToWholeShapes,
  wordsOfText,
} from './statementPatterns';

const requireYear = 'Use exactly one year (YYYY or YY), one month (MM, M, MMM or MMMM) and one day (DD or D).';
const nbsp = '\u00a0';

describe('the browser compile reads patterns as RE2 does', () => {
  it.each([
    // pattern, text, first match (null: none), compiles
    [String.raw`a\sb`, `a${nbsp}b`, null],
    [String.raw`a\Sb`, `a${nbsp}b`, `a${nbsp}b`],
    [String.raw`a[\s]b`, `a${nbsp}b`, null],
    [String.raw`a[^\S]b`, `a${nbsp}b`, null],
    [String.raw`a[\S]b`, `a${nbsp}b`, `a${nbsp}b`],
    [String.raw`a[\S\d]+`, 'a1 b', 'a1'],
    [String.raw`\AStatement`, 'x\nStatement', null],
    [String.raw`\AStatement`, 'Statement\nx', 'Statement'],
    [String.raw`end\z`, 'end\nmore', null],
    [String.raw`(?s)\A.*\z`, 'A z', undefined],
    [String.raw`A`, 'z', null],
    [String.raw`x.y`, 'x\ry', 'x\ry'],
    [String.raw`x.y`, 'x\ny', null],
    [String.raw`\Qa.b\E`, 'a.b', undefined],
    [String.raw`(?i)abc`, 'ABC', undefined],
    [String.raw`(?=a)a`, 'a', undefined],
    [String.raw`(a)\1`, 'aa', undefined],
    [String.raw`[[:alpha:]]`, 'a', undefined],
    [String.raw`(?P<x>a)`, 'a', undefined],
    [String.raw`\:\#\-`, ':#-', ':#-'],
    [String.raw`[]a]+`, 'a]', 'a]'],
    [String.raw`[\s-x]`, 'x', undefined],
    [String.raw`[x\s-]+`, 'x -', 'x -'],
    [String.raw`a{,2}`, 'a{,2}', 'a{,2}'],
    [String.raw`a{1001}`, 'a', undefined],
    ['(unclosed', 'x', undefined],
  ])('%s on %j', (pattern, text, want) => {
    const re = compilePattern(pattern, { multiline: true });
    if (want === undefined) {
      expect(re).toBeNull();
      return;
    }
    expect(re).not.toBeNull();
    re!.lastIndex = 0;
    expect(re!.exec(text)?.[0] ?? null).toBe(want);
  });

  it('matches ^ and $ only beside line feeds in multi-line mode', () => {
    const re = compilePattern('^b$', { multiline: true })!;
    expect('a\rb\r\nc'.match(re)).toBeNull();
    expect('a\nb\nc'.match(re)).toEqual(['b']);
  });
});

describe('group positions without match indices', () => {
  const asSpans = (spans: ArrayLike<number>, groups: number) =>
    Array.from({ length: groups + 1 }, (_, g) => (spans[2 * g] < 0 ? null : [spans[2 * g], spans[2 * g + 1]]));
  it.each([
    // pattern, text, read from the captures (else with match indices)
    [String.raw`^(\d{2})/(\d{2})\s+(.+?)\s+([+-]?\$?[\d,]+\.\d{2}-?)$`, '08/08 CAFE 08 4.50', true],
    [String.raw`(a)?b(c)`, 'bc abc', true],
    [String.raw`(a)??(a)`, 'aa', true],
    [String.raw`😀(\w)[a-c](\d)\b.(x)`, '😀x b1 😀yc2😀x', true],
    [String.raw`\d{2}(x)\x41{2}(\w+)`, '12xAAab', true],
    [String.raw`\p{L}(\d)[^a](\d)`, '𝐀1😀2 a2b3', true],
    [String.raw`^\s*(?:\d{4}\s+)?(\d{2})`, `  2026 ${nbsp}01 ${nbsp}02`, true],
    [String.raw`(a|b)(c)`, 'ac bc', true],
    [String.raw`(?<m>\d{2})/(?<d>\d{2})`, '01/02', true],
    [String.raw`x|(b)`, 'x b', false],
    [String.raw`((a)b)`, 'ab', false],
    [String.raw`(a)+b`, 'aab', false],
    [String.raw`(?:x(\d))?(\d{2})`, 'x112 34', false],
  ])('%s on %j', (pattern, text, fromCaptures) => {
    const p = compileSpanned(pattern)!;
    expect(p.re.hasIndices).toBe(!fromCaptures);
    const indexed = compilePattern(pattern, { indices: true })!;
    const want = [...allMatches(indexed, text)].map((m) => [...m.indices!].map((s) => (s ? [s[0], s[1]] : null)));
    const spans = new Int32Array(2 * (p.groups + 1));
    const got = [...allMatches(p.re, text)].map((m) => {
      p.spansOf(m, spans);
      return asSpans(spans, p.groups);
    });
    expect(want.length).toBeGreaterThan(0);
    expect(got).toEqual(want);
  });

  it('fills only the groups the spans hold, and refuses what does not compile', () => {
    const p = compileSpanned(String.raw`(a)(b)(c)`)!;
    const spans = new Int32Array([9, 9, 9, 9, 9, 9]);
    p.spansOf(execAt(p.re, 'xabc')!, spans);
    expect([...spans]).toEqual([1, 4, 1, 2, 2, 3]);
    expect(compileSpanned('(unclosed')).toBeNull();
    expect(compileSpanned(String.raw`(a)\1`)).toBeNull();
  });
});

describe('date formats', () => {
  it.each([
    ['MM/DD/YYYY', '01/02/2006'],
    ['D MMM YYYY', '2 Jan 2006'],
    ['M/D/YYYY', '1/2/2006'],
    ['MMMM D, YYYY', 'January 2, 2006'],
    ['DD.MM.YYYY', '02.01.2006'],
  ])('%s ↔ %s', (format, layout) => {
    expect(dateFormatToLayout(format)).toEqual({ layout });
    expect(layoutToDateFormat(layout)).toBe(format);
  });

  it.each([
    ['YYYY-MM', requireYear],
    ['MM/DD', requireYear],
    ['DD/MM/YYYY 12h', '"12h" cannot be part of a date format.'],
    ['MM/DD/YYYY pm', '"pm" cannot be part of a date format.'],
  ])('%s fails', (format, error) => {
    expect(dateFormatToLayout(format)).toEqual({ error });
  });

  it.each([
    ['DD/MM', '31/04', false, null],
    ['DD/MM', '31/08', false, { month: 8, day: 31 }],
    ['MM/DD', '02/29', false, { month: 2, day: 29 }],
    ['MM/DD/YYYY', '02/29/2025', false, null],
    ['MM/DD/YYYY', '02/29/2024', false, { year: 2024, month: 2, day: 29 }],
    ['MM/DD/YY', ' 13/01/26 ', false, null],
    ['MM/DD/YY', '12/01/26', false, { year: 2026, month: 12, day: 1 }],
    ['MMM D, YYYY', 'Sep 5 2026', true, { year: 2026, month: 9, day: 5 }],
    ['MMM D, YYYY', 'Sep 5 2026', false, null],
    ['MMM D, YYYY', 'Sept 5 2026', true, null],
    ['MMMM D, YYYY', 'september  5,   2026', true, { year: 2026, month: 9, day: 5 }],
    ['D MMM', '5 Sep.', false, { month: 9, day: 5 }],
  ])('%s reads %j (loose %s)', (format, text, loose, want) => {
    expect(readDateWithFormat(format, text, loose)).toEqual(want);
  });

  it('describes dates with and without a year', () => {
    expect(describeDateParts({ year: 2026, month: 8, day: 31 })).toBe('Aug 31, 2026');
    expect(describeDateParts({ month: 8, day: 31 })).toBe('Aug 31');
  });

  it.each([
    ['DD/MM', String.raw`(\d{2})/(\d{2})`, '31/08', ['31', '08']],
    ['MMM D, YYYY', String.raw`((?:[Jj]an|[Ff]eb|[Mm]ar|[Aa]pr|[Mm]ay|[Jj]un|[Jj]ul|[Aa]ug|[Ss]ep|[Oo]ct|[Nn]ov|[Dd]ec)[a-z]*\.?)\s+(\d{1,2}),?\s+\d{4}`, 'Aug 31 2026', ['Aug', '31']],
    ['D MMM', String.raw`(\d{1,2})\s+((?:[Jj]an|[Ff]eb|[Mm]ar|[Aa]pr|[Mm]ay|[Jj]un|[Jj]ul|[Aa]ug|[Ss]ep|[Oo]ct|[Nn]ov|[Dd]ec)[a-z]*\.?)`, '5 Sep', ['5', 'Sep']],
  ])('rowDateFragment(%s) captures in the format order', (format, fragment, text, groups) => {
    expect(rowDateFragment(format)).toBe(fragment);
    expect(execAt(compilePattern(`^${fragment}$`)!, text)!.slice(1)).toEqual(groups);
  });

  it.each([
    ['06/11', 'MM/DD'],
    ['06/11/2026', 'MM/DD/YYYY'],
    ['06/11/26', 'MM/DD/YY'],
    ['Aug 31, 2026', 'MMM D, YYYY'],
    ['Aug 31', 'MMM D'],
    ['2026-08-31', ''],
    ['01 Nov 2026', 'D MMM YYYY'],
    ['1 Nov', 'D MMM'],
  ])('guessRowDateFormat(%j) = %j', (text, want) => {
    expect(guessRowDateFormat(text)).toBe(want);
  });

  it.each([
    ['the statement reads the row date its way', '06/11/2026', 'DD/MM/YYYY', 'DD/MM/YYYY'],
    ['a statement format that does not read it', '06/11', 'D MMM YYYY', 'MM/DD'],
    ['no statement format', '01 Nov 2026', '', 'D MMM YYYY'],
  ])('%s', (_name, text, statementFormat, want) => {
    expect(guessRowDateFormat(text, statementFormat)).toBe(want);
  });
});

describe('value patterns', () => {
  const amount = String.raw`([+-]?\$?[\d,]+\.\d{2}-?)`;

  it.each([
    ['$1,234.56', 'New Balance ', '', String.raw`New Balance ([+-]?\$?[\d,]+\.\d{2}-?)`, undefined],
    ['Aug 31, 2026', 'Closing Date: ', '', String.raw`Closing Date: ([A-Za-z]+ \d{1,2}, \d{4})`, 'Jan 2, 2006'],
    ['September 18, 2026', 'Closing Date: ', '', String.raw`Closing Date: ([A-Za-z]+ \d{1,2}, \d{4})`, 'January 2, 2006'],
    ['08/26/2026', 'Period 08/01/2026 to ', ' (31 days)', String.raw`Period \d{1,2}/\d{1,2}/\d{4} to (\d{2}/\d{2}/\d{4}) \(31 days\)`, '01/02/2006'],
    ['ACME', 'Payee: ', ' Corp 12.00', String.raw`Payee: (.+?) Corp [+-]?\$?[\d,]+\.\d{2}-?`, undefined],
    ['ACME', 'Payee: ', '', 'Payee: (.+)', undefined],
    ['4242', 'Card ending ', '', String.raw`Card ending (\d{4})`, undefined],
  ])('selecting %j', (selected, before, after, pattern, dateLayout) => {
    expect(valuePatternFromSelection(selected, before, after)).toEqual(dateLayout ? { pattern, dateLayout } : { pattern });
  });

  it('writes the shapes of a context in their listed order', () => {
    expect(genericizeContext('Due Aug 31, 2026 or Sep 5 then 2026-09-01 a.b')).toBe(
      String.raw`Due [A-Za-z]+\.? \d{1,2}, \d{4} or [A-Za-z]+\.? \d{1,2} then \d{4}-\d{2}-\d{2} a\.b`,
    );
    expect(captureForValue(' -$5.00 ', false).capture).toBe(amount);
  });

  it('finds a heading line exactly, then ignoring case', () => {
    const text = 'Summary\n  Account   Summary \nnew balance due\n';
    expect(findStatementLine(text, 'Account Summary')).toBe('Account   Summary');
    expect(findStatementLine(text, 'NEW  Balance')).toBe('new balance due');
    expect(findStatementLine(text, '   ')).toBeNull();
    expect(findStatementLine(text, 'missing')).toBeNull();
  });
});

describe('drafts', () => {
  const line = 'Statement Closing Date 08/26/2026';
  const at = line.indexOf('08/26');

  it("makes the example statement's pattern, and the shorter one once labels vary", () => {
    const draft = draftAroundSelection(line, at, line.length);
    expect(draft.dateLayout).toBe('01/02/2006');
    expect(draft.words.map((w) => [w.text, w.kind, w.spaced])).toEqual([
      ['Statement', 'fixed', false],
      ['Closing', 'fixed', true],
      ['Date', 'fixed', true],
      ['08/26/2026', 'value', true],
    ]);
    expect(patternFromDraft(draft)).toBe(String.raw`Statement\s+Closing\s+Date\s+(\d{2}/\d{2}/\d{4})`);
    const varied = { ...draft, words: draft.words.map((w, i) => (i < 2 ? { ...w, kind: 'varies' as const } : w)) };
    expect(patternFromDraft(varied)).toBe(String.raw`Date\s+(\d{2}/\d{2}/\d{4})`);
  });

  it.each([
    // text, selection, pattern after letting the words around the value vary or fixing some
    ['Payee: ACME Corp ref 12', 'ACME', 'fix:Payee:', String.raw`Payee:\s+(.+)`],
    ['Payee: ACME Corp ref 12', 'ACME', 'fix:Corp', String.raw`(.+?)\s+Corp`],
    ['Paid 08/01/2026 ACME Corp', 'ACME', 'fix:Paid', String.raw`Paid\s+\d{1,2}/\d{1,2}/\d{4}\s+(.+)`],
    ['Total New\nBalance $5.00', '$5.00', 'fix:Total', String.raw`Total\s+[\s\S]+?\s+([+-]?\$?[\d,]+\.\d{2}-?)`],
    ['Total New Balance $5.00', '$5.00', 'fix:Total', String.raw`Total\s+.+?\s+([+-]?\$?[\d,]+\.\d{2}-?)`],
  ])('%j picking %j, %s', (text, selection, op, pattern) => {
    const start = text.indexOf(selection);
    const draft = draftAroundSelection(text, start, start + selection.length);
    const word = op.slice(4);
    const ws = text.indexOf(word);
    expect(patternFromDraft(fixWordsInRange(draft, ws, ws + word.length))).toBe(pattern);
  });

  it('lets every word vary, leaving the value alone', () => {
    const draft = draftAroundSelection('Payee: ACME', 7, 11);
    expect(patternFromDraft(letAllVary(draft))).toBe('(.+)');
    expect(patternFromDraft(draftFromText('no value here'))).toBe('');
  });

  it('keeps the kinds of the words when the value moves', () => {
    const text = 'Card ending 4242 since 08/01/2026';
    const first = draftAroundSelection(text, 12, 16);
    const changed = { ...first, words: first.words.map((w) => (w.text === 'Card' ? { ...w, kind: 'varies' as const } : w)) };
    const moved = redraftValue(changed, text, 23, 33);
    expect(moved.words.map((w) => [w.text, w.kind])).toEqual([
      ['Card', 'varies'],
      ['ending', 'fixed'],
      ['4242', 'fixed'],
      ['since', 'fixed'],
      ['08/01/2026', 'value'],
    ]);
    expect(moved.dateLayout).toBe('01/02/2006');
  });

  it.each([
    // picked text, block, value (none while no value is chosen)
    ['2026', 'Statement Date Aug 31, 2026', 'Aug 31, 2026'],
    ['Balance', 'New Balance $112.50', 'Balance'],
    ['Date Aug 31, 2026\nNew', 'Statement Date Aug 31, 2026\nNew Balance $112.50', null],
  ])('picking %j drafts the block %j with the value %j', (pickedText, block, value) => {
    const text = 'Test Bank\nStatement Date Aug 31, 2026\nNew Balance $112.50\nEnd';
    const at = text.indexOf(pickedText);
    const carried = carriedDraftOf(text, at, at + pickedText.length);
    expect(text.slice(carried.lineStart, carried.lineEnd)).toBe(block);
    expect(carried.template.words.find((w) => w.kind === 'value')?.text ?? null).toBe(value);
  });

  it('keeps a no-break space inside a word, as the server does', () => {
    const words = wordsOfText(`Total${nbsp}due Aug 31, 2026, and 5.00`, 10, true);
    expect(words.map((w) => [w.text, w.kind, w.shape ?? '', w.start, w.spaced])).toEqual([
      [`Total${nbsp}due`, 'fixed', '', 10, true],
      ['Aug 31, 2026', 'varies', String.raw`[A-Za-z]+\.? \d{1,2}, \d{4}`, 20, true],
      [',', 'fixed', '', 32, false],
      ['and', 'fixed', '', 34, true],
      ['5.00', 'varies', String.raw`[+-]?\$?[\d,]+\.\d{2}-?`, 38, true],
    ]);
  });

  it('widens a click on part of a date to the whole date', () => {
    const l = 'Closing Date Aug 31, 2026 x';
    expect(widenToWholeShapes(l, l.indexOf('2026'), l.indexOf('2026') + 4)).toEqual({ start: 13, end: 25 });
    expect(widenToWholeShapes(l, 0, 7)).toEqual({ start: 0, end: 7 });
  });
});

describe('countMatches and markMatches', () => {
  const text = 'Due Aug 31\nPaid Aug 31\nLast Sep 1\n';

  it.each([
    ['', { count: 0, samples: [], allSame: true }],
    ['(unclosed', { count: null, samples: [], allSame: false }],
    [String.raw`^\w+ (Aug) (\d+)`, { count: 2, samples: ['Aug | 31', 'Aug | 31'], allSame: true }],
    [String.raw`(\w{3}) (\d+)$`, { count: 3, samples: ['Aug | 31', 'Aug | 31', 'Sep | 1'], allSame: false }],
    [String.raw`Aug|(Sep)`, { count: 3, samples: ['', '', 'Sep'], allSame: false }],
    ['x*', { count: text.length + 1, samples: ['', '', ''], allSame: true }],
    ['Paid', { count: 1, samples: ['Paid'], allSame: true }],
  ])('%j', (pattern, want) => {
    expect(countMatches(pattern, text)).toEqual(want);
  });

  it('cuts a text at its non-empty matches', () => {
    expect(markMatches(String.raw`\d+`, 'a1b22')).toEqual([
      { text: 'a', matched: false },
      { text: '1', matched: true },
      { text: 'b', matched: false },
      { text: '22', matched: true },
    ]);
    expect(markMatches('(bad', 'a1')).toEqual([{ text: 'a1', matched: false }]);
  });
});

describe('firstCaptureSource', () => {
  it.each([
    [String.raw`Date (\d{2}/\d{2})`, String.raw`\d{2}/\d{2}`],
    [String.raw`(?:Date|Day) (\d+)`, String.raw`\d+`],
    [String.raw`\(x\) [(](\d)`, String.raw`\d`],
    [String.raw`(?P<v>\d+) (\w)`, String.raw`\d+`],
    ['((a)b)', '(a)b'],
    [String.raw`Date \d+`, null],
    ['Date (unclosed', null],
  ])('%j', (pattern, want) => {
    expect(firstCaptureSource(pattern)).toBe(want);
  });
});

describe('segmentMatchedLine', () => {
  const line = 'Statement Date 09/18/2026 Page 1';
  it.each([
    [
      String.raw`Statement Date (\d{2}/\d{2}/\d{4})`,
      line,
      [['Statement Date ', 'literal'], ['09/18/2026', 'value'], [' Page ', 'ignored'], ['#', 'generic']],
    ],
    [
      String.raw`(?i)statement\s+date\s+(\d{2}/\d{2}/\d{4})`,
      line,
      [['Statement Date ', 'literal'], ['09/18/2026', 'value'], [' Page ', 'ignored'], ['#', 'generic']],
    ],
    [
      String.raw`Statement Date (\d{2}/\d{2}/\d{4})|Closing (\S+)`,
      line,
      [['Statement Date ', 'literal'], ['09/18/2026', 'value'], [' Page ', 'ignored'], ['#', 'generic']],
    ],
    [
      String.raw`Due (\w+) (\d+), \d{4}`,
      'Payment Due Sep 5, 2026 now',
      [['Payment ', 'ignored'], ['Due ', 'literal'], ['Sep', 'value'], [' ', 'literal'], ['5', 'value'], [', #### ', 'generic'], ['now', 'ignored']],
    ],
    [String.raw`Balance (\d+)`, line, [[line, 'literal']]],
  ])('%s', (pattern, l, want) => {
    expect(segmentMatchedLine(pattern, l).map((p) => [p.text, p.kind])).toEqual(want);
  });
});
