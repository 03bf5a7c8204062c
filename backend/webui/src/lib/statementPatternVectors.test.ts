import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { compilePattern, compileSpanned } from './re2Pattern';
import { guessRowPattern, joinRowLines, rowPatternFromCells, rowPatternFromMarks, type RowCell } from './rowPatterns';
import { allMatches, countMatches, patternFromDraft, draftAroundSelection, fixWordsInRange, genericizeContext, rowDateFragment, valuePatternFromSelection } from './statementPatterns';

// The same vectors are replayed with RE2 by the server's tests.
const vectorsPath = fileURLToPath(new URL('../../../internal/imports/testdata/statement_pattern_vectors.json', import.meta.url));
const vectors = JSON.parse(readFileSync(vectorsPath, 'utf8')) as {
  matches: { name: string; pattern: string; multiline: boolean; text: string; matches: ([number, number] | null)[][] }[];
  joins: { name: string; text: string; rowLineCount: number; joined: string }[];
};

describe('pattern vectors', () => {
  it.each(vectors.matches.map((c) => [c.name, c] as const))('%s', (_name, c) => {
    const re = compilePattern(c.pattern, { multiline: c.multiline, indices: true });
    expect(re).not.toBeNull();
    const got = [...allMatches(re!, c.text)].map((m) => [...m.indices!].map((s) => (s ? [s[0], s[1]] : null)));
    expect(got).toEqual(c.matches);
    if (c.multiline) expect(countMatches(c.pattern, c.text).count).toBe(c.matches.length);
  });

  // Row patterns are matched for their group positions without match indices.
  it.each(vectors.matches.filter((c) => !c.multiline).map((c) => [c.name, c] as const))('group positions of %s', (_name, c) => {
    const p = compileSpanned(c.pattern)!;
    expect(p.re.hasIndices).toBe(false);
    const spans = new Int32Array(2 * (p.groups + 1));
    const got = [...allMatches(p.re, c.text)].map((m) => {
      p.spansOf(m, spans);
      return Array.from({ length: p.groups + 1 }, (_, g) => (spans[2 * g] < 0 ? null : [spans[2 * g], spans[2 * g + 1]]));
    });
    expect(got).toEqual(c.matches);
  });

  it.each(vectors.joins.map((c) => [c.name, c] as const))('joins %s', (_name, c) => {
    expect(joinRowLines(c.text, c.rowLineCount).text).toBe(c.joined);
  });
});

// What the helpers build must stay among the vectors, so RE2 has read it.
describe('every generated shape has a vector', () => {
  const patterns = new Set(vectors.matches.map((c) => c.pattern));
  const cells = (...c: [string, RowCell['role']][]) => {
    let at = 0;
    return c.map(([text, role]) => ({ text, role, start: (at += text.length + 1) - text.length - 1, end: at - 1 }));
  };
  const pattern = (r: { pattern: string } | { error: string }) => ('pattern' in r ? r.pattern : r.error);
  const draftFixing = (text: string, value: string, fixed: string) => {
    const d = draftAroundSelection(text, text.indexOf(value), text.indexOf(value) + value.length);
    return patternFromDraft(fixWordsInRange(d, text.indexOf(fixed), text.indexOf(fixed) + fixed.length));
  };
  const amount = String.raw`([+-]?\$?[\d,]+\.\d{2}-?)`;
  it.each([
    ['a value after a label', valuePatternFromSelection('$1,234.56', 'New Balance ', '').pattern],
    ['a two-digit-year date', valuePatternFromSelection('08/26/26', 'Date: ', '').pattern],
    ['a month-name date', valuePatternFromSelection('Aug 31, 2026', 'Closing Date: ', '').pattern],
    ['a month and day', valuePatternFromSelection('Sep 5', 'Due ', '').pattern],
    ['four digits', valuePatternFromSelection('4242', 'ending ', '').pattern],
    ['a lazy capture', valuePatternFromSelection('ACME', 'Payee: ', ' Corp').pattern],
    ['a greedy capture', valuePatternFromSelection('ACME', 'Payee: ', '').pattern],
    ['generic shapes', valuePatternFromSelection('08/31/2026', 'Period 8/1/2026 to ', ' (31 days)').pattern],
    ['generic month names', genericizeContext('Aug. 31, 2026 or Sep 5 then 2026-09-01')],
    ['generic amounts', genericizeContext('1/2/26 -$5.00')],
    ['fixed words', patternFromDraft(draftAroundSelection('Statement Closing Date 08/26/2026', 23, 33))],
    ['varying words', draftFixing('Total New Balance $5.00', '$5.00', 'Total')],
    ['varying words over lines', draftFixing('Total New\nBalance $5.00', '$5.00', 'Total')],
    ['shaped words', draftFixing('Paid 08/01/2026 ACME', 'ACME', 'Paid')],
    ['the default row', guessRowPattern('09/04 AUTOMATIC PAYMENT - THANK YOU -105.27')],
    ['a row with references', guessRowPattern('5394 08/06 08/07 P12345678 AMAZON MARKETPLACE 23.10')],
    ['a month-name row', guessRowPattern('Aug 31, 2026 Interest Earned Interest earned Transaction ID: 150-1 $0.50 $1,970.50')],
    ['a short month-name row', guessRowPattern('Sep 5 COFFEE SHOP 4.50')],
    ['a marked row', pattern(rowPatternFromMarks('CARD 5394 06/11 COFFEE 4.50', { date: { start: 10, end: 15, text: '06/11' } }))],
    ['a marked payee', pattern(rowPatternFromMarks('06/11 COFFEE SHOP 4.50', { payee: { start: 13, end: 17, text: 'SHOP' } }))],
    [
      'a row from cells',
      pattern(
        rowPatternFromCells(cells(['X1', 'skip'], ['Aug', 'date'], ['31,', 'date'], ['2026', 'skip'], ['CAFE', 'payee'], ['4.50', 'amount'], ['9.00', 'skip']), {
          dateFormat: 'MMM D, YYYY',
          anchorEnd: false,
        }),
      ),
    ],
    ['a row from cells with a skipped phrase', pattern(rowPatternFromCells(cells(['08/31/2026', 'date'], ['POS DEBIT', 'skip'], ['CAFE', 'payee'], ['4.50', 'amount'])))],
    ['a day-first row', '^' + rowDateFragment('D MMM') + String.raw`\s+(.+?)\s+` + amount + '$'],
    ['a loose date', '^' + rowDateFragment('MMM D, YYYY').replace(String.raw`\d{4}`, String.raw`(\d{4})`) + '$'],
  ])('%s', (_name, generated) => {
    expect([...patterns]).toContain(generated);
  });
});
