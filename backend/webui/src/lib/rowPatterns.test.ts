import { describe, expect, it } from 'vitest';
import {
  assignCellRange,
  cellsForRow,
  countRowMatches,
  detectRowLineCount,
  guessRowPattern,
  joinRowLines,
  quickRowPreview,
  readAmountCents,
  rowPatternFromCells,
  rowPatternFromMarks,
  type RowCell,
} from './rowPatterns';

const amount = String.raw`([+-]?\$?[\d,]+\.\d{2}-?)`;
const defaultRow = String.raw`^(\d{2})/(\d{2})\s+(.+?)\s+([+-]?\$?[\d,]+\.\d{2}-?)$`;
const monthDay = String.raw`((?:[Jj]an|[Ff]eb|[Mm]ar|[Aa]pr|[Mm]ay|[Jj]un|[Jj]ul|[Aa]ug|[Ss]ep|[Oo]ct|[Nn]ov|[Dd]ec)[a-z]*)\.?\s+(\d{1,2}),?`;
const threeLines = 'Aug 31, 2026 Interest Earned Interest earned\n  Transaction ID: 150-1\n$0.50 $1,970.50';
const joinedThree = 'Aug 31, 2026 Interest Earned Interest earned Transaction ID: 150-1 $0.50 $1,970.50';

describe('joinRowLines', () => {
  it.each([
    ['three lines with a count of 3', threeLines, 3, joinedThree],
    ['three lines with a count of 2', threeLines, 2, threeLines],
    ['a blank line between', '08/01 COFFEE\n\n4.50', 4, '08/01 COFFEE\n\n4.50'],
    ['a second date line between', '08/01 COFFEE\n08/02 TEA\n4.50', 4, '08/01 COFFEE\n08/02 TEA 4.50'],
    ['a line that already has its amount', ' 08/01 COFFEE 4.50 \nSTORE 1 2.00', 2, ' 08/01 COFFEE 4.50 \nSTORE 1 2.00'],
    ['a no-break space before the amount', '08/01 COFFEE\nSTORE\u00a04.50', 2, '08/01 COFFEE\nSTORE\u00a04.50'],
    ['a month spelled out in capitals', 'SEPTEMBER 5 COFFEE\n4.50', 2, 'SEPTEMBER 5 COFFEE\n4.50'],
    ['no count', '08/01 COFFEE\n4.50', 1, '08/01 COFFEE\n4.50'],
  ])('%s', (_name, text, count, want) => {
    expect(joinRowLines(text, count).text).toBe(want);
  });

  it('tells which raw lines made each joined line', () => {
    expect(joinRowLines('head\n' + threeLines + '\ntail', 3).spans).toEqual([
      { joinedLine: 0, firstLine: 0, lastLine: 0 },
      { joinedLine: 1, firstLine: 1, lastLine: 3 },
      { joinedLine: 2, firstLine: 4, lastLine: 4 },
    ]);
    expect(detectRowLineCount(threeLines)).toBe(3);
    expect(detectRowLineCount('08/01 COFFEE 4.50')).toBe(1);
  });
});

describe('guessRowPattern', () => {
  it.each([
    ['09/04 AUTOMATIC PAYMENT - THANK YOU -105.27', defaultRow],
    ['5394 08/06 08/07 P12345678 AMAZON MARKETPLACE 23.10', String.raw`^(?:\S+\s+)?(\d{2})/(\d{2})\s+\d{2}/\d{2}\s+\S+\s+(.+?)\s+` + amount + '$'],
    ['A B 08/06 AMAZON 23.10', defaultRow],
    ['08/06 P1234 23.10', String.raw`^(\d{2})/(\d{2})\s+(.+?)\s+` + amount + '$'],
    ['no date here 23.10', defaultRow],
    [
      joinedThree,
      '^' + monthDay + String.raw`\s+\d{4}\s+(.+?)(?:\s+(?:Transaction|Reference|Ref\.?|Trace|Confirmation)(?:\s+(?:ID|No\.?|Number|#))?\s*:?\s*#?[A-Za-z0-9][A-Za-z0-9-]*)?\s+` + amount + String.raw`\s+[+-]?\$?[\d,]+\.\d{2}-?$`,
    ],
    ['Sep 5 COFFEE 4.50', '^' + monthDay + String.raw`\s+(.+?)\s+` + amount + '$'],
    // A running balance after the amount is not the amount.
    ['11/02 COFFEE 4.50 4,807.83', String.raw`^(\d{2})/(\d{2})\s+(.+?)\s+` + amount + String.raw`\s+[+-]?\$?[\d,]+\.\d{2}-?$`],
    ['11/02 4.50 4,807.83', String.raw`^(\d{2})/(\d{2})\s+(.+?)\s+` + amount + '$'],
  ])('%j', (row, want) => {
    expect(guessRowPattern(row)).toBe(want);
  });

  it('reads its own example rows', () => {
    for (const row of [joinedThree, '5394 08/06 08/07 P12345678 AMAZON MARKETPLACE 23.10', '08/06 P1234 23.10', '11/02 COFFEE 4.50 4,807.83']) {
      expect(countRowMatches(guessRowPattern(row), row, 1)).toBe(1);
    }
  });
});

describe('rowPatternFromMarks', () => {
  const text = 'Activity\n   06/11 COFFEE SHOP 4.50\n06/12 REF12 TEA 3.00';
  const mark = (s: string, line = 1) => {
    const l = text.split('\n').slice(0, line).join('\n').length + 1;
    const start = text.indexOf(s, l);
    return { start, end: start + s.length, text: s };
  };
  it.each([
    ['nothing', {}, { error: 'Mark at least one part (date, payee, or amount) in an example row.' }],
    ['a date of another form', { date: mark('COFFEE') }, { error: 'The date selection must be a two-digit month/day, e.g. "06/11".' }],
    ['two lines', { date: mark('06/11'), amount: mark('3.00', 2) }, { error: 'Mark the date, payee, and amount from the same example row.' }],
    ['the amount only', { amount: mark('4.50') }, { pattern: defaultRow }],
    ['the amount and a reference row', { amount: mark('3.00', 2) }, { pattern: String.raw`^(\d{2})/(\d{2})\s+\S+\s+(.+?)\s+` + amount + '$' }],
    ['the payee over the amount', { payee: mark('SHOP 4.50'), amount: mark('4.50') }, { error: 'The date, payee, and amount overlap — reselect them.' }],
    ['the payee as one word', { payee: mark('SHOP') }, { pattern: String.raw`^(\d{2})/(\d{2})\s+COFFEE\s+(.+?)\s+` + amount + '$' }],
  ])('%s', (_name, marks, want) => {
    expect(rowPatternFromMarks(text, marks as never)).toEqual(want);
  });

  it('makes a gap before the first part optional and finds no date in a row without one', () => {
    const t = 'CARD 5394 06/11 COFFEE 4.50\nCOFFEE 4.50';
    const d = t.indexOf('06/11');
    expect(rowPatternFromMarks(t, { date: { start: d, end: d + 5, text: '06/11' } })).toEqual({
      pattern: String.raw`^(?:CARD\s+\S+\s+)?(\d{2})/(\d{2})\s+(.+?)\s+` + amount + '$',
    });
    const a = t.lastIndexOf('4.50');
    expect(rowPatternFromMarks(t, { amount: { start: a, end: a + 4, text: '4.50' } })).toEqual({
      error: "Couldn't find a date automatically in this row — mark it.",
    });
  });
});

describe('quickRowPreview', () => {
  const row = String.raw`^(\d{2})/(\d{2})\s+(.+?)\s+(\S+)$`;
  const text = 'Summary 01/01 NOT A ROW 1.00\nActivity\nPayments\n03/03 PAYMENT 50.00\nPurchases\n03/05 HARDWARE 60.00\n03/06 ZERO 0.00\nEnd\n03/09 AFTER 1.00';

  it('signs rows by their section and leaves out zero amounts', () => {
    expect(quickRowPreview(text, 'Activity', 'End', row, 'sectioned', { Payments: 'credit', Purchases: 'charge' }, true)).toEqual({
      rows: [
        { date: '03/03', payee: 'PAYMENT', amountCents: 5000 },
        { date: '03/05', payee: 'HARDWARE', amountCents: -6000 },
      ],
    });
  });

  it.each([
    ['(bad', 'Activity', 'End', { rows: [], error: 'invalid transaction row pattern' }],
    [row, '(bad', 'End', { rows: [], error: 'invalid activity start pattern' }],
    [row, 'Nowhere', 'End', { rows: [], error: 'activity start marker not found yet' }],
    [row, 'Activity', '(bad', { rows: [], error: 'invalid activity end pattern' }],
  ])('%s from %s to %s', (rowPattern, start, end, want) => {
    expect(quickRowPreview(text, start, end, rowPattern, 'signed', null, false)).toEqual(want);
  });

  it('reads to the end without an end marker, negating signed amounts', () => {
    const rows = quickRowPreview(text, 'End', 'Nothing', row, 'signed', null, false).rows;
    expect(rows).toEqual([{ date: '03/09', payee: 'AFTER', amountCents: -100 }]);
  });

  it.each([
    ['12.00', 1200],
    ['(12.00)', -1200],
    ['-$1,234.56', -123456],
    ['+5', 500],
    ['', 0],
    ['0.285', 29],
    ['0.284', 28],
    ['1.005', 101],
    ['12.00-', null],
    ['1e3', null],
    ['.', null],
    ['abc', null],
  ])('reads %j as %s cents', (text, want) => {
    expect(readAmountCents(text)).toBe(want);
  });
});

describe('cells', () => {
  const cells = (...c: [string, RowCell['role']][]) => {
    let at = 0;
    return c.map(([text, role]) => {
      const cell = { text, role, start: at, end: at + text.length };
      at += text.length + 1;
      return cell;
    });
  };

  it('moves a role onto a token range, keeping the rest of a split cell', () => {
    const row = '08/31 AMAZON MKTP US 12.00';
    const start = cells(['08/31', 'date'], ['AMAZON', 'skip'], ['MKTP US', 'payee'], ['12.00', 'amount']);
    expect(assignCellRange(start, row, 'payee', 1, 3).map((c) => [c.text, c.role])).toEqual([
      ['08/31', 'date'],
      ['AMAZON MKTP', 'payee'],
      ['US', 'skip'],
      ['12.00', 'amount'],
    ]);
    expect(assignCellRange(start, row, 'payee', 3, 3)).toEqual(start);
  });

  it('gives cells roles from the pattern, or from their shapes', () => {
    const row = '5394 08/06 08/07 AMAZON MARKETPLACE 23.10 100.00';
    const roles = (pattern: string, lineCells?: string[]) => cellsForRow(pattern, row, lineCells).map((c) => [c.text, c.role]);
    expect(roles('(bad')).toEqual([
      ['5394', 'skip'],
      ['08/06', 'date'],
      ['08/07', 'skip'],
      ['AMAZON', 'payee'],
      ['MARKETPLACE', 'payee'],
      ['23.10', 'amount'],
      ['100.00', 'skip'],
    ]);
    expect(roles(String.raw`(\d{2})/(\d{2})\s+\S+\s+(.+?)\s+(\S+)\s+\S+$`, ['5394', '08/06', '08/07', 'AMAZONMARKETPLACE23.10', '100.00'])).toEqual([
      ['5394', 'skip'],
      ['08/06', 'date'],
      ['08/07', 'skip'],
      ['AMAZON MARKETPLACE', 'payee'],
      ['23.10', 'amount'],
      ['100.00', 'skip'],
    ]);
  });

  it.each([
    ['day first', cells(['31/08', 'date'], ['CAFE', 'payee'], ['4.50', 'amount']), { dateFormat: 'DD/MM' }, { pattern: String.raw`^(\d{2})/(\d{2})\s+(.+?)\s+` + amount + '$' }],
    [
      'a month-name date with a skipped year and prefix',
      cells(['X1', 'skip'], ['Aug', 'date'], ['31,', 'date'], ['2026', 'skip'], ['CAFE', 'payee'], ['BAR', 'payee'], ['4.50', 'amount'], ['9.00', 'skip']),
      { dateFormat: 'MMM D, YYYY', anchorEnd: false },
      { pattern: '^(?:\\S+\\s+)?' + String.raw`((?:[Jj]an|[Ff]eb|[Mm]ar|[Aa]pr|[Mm]ay|[Jj]un|[Jj]ul|[Aa]ug|[Ss]ep|[Oo]ct|[Nn]ov|[Dd]ec)[a-z]*\.?)\s+(\d{1,2}),?\s+\d{4}\s+(.+?)\s+` + amount + String.raw`\s+[+-]?\$?[\d,]+\.\d{2}-?` },
    ],
    ['two date runs', cells(['08/31', 'date'], ['CAFE', 'payee'], ['09/01', 'date'], ['4.50', 'amount']), {}, { error: 'Mark exactly one column as the date.' }],
    ['no amount', cells(['08/31', 'date'], ['CAFE', 'payee']), {}, { error: 'Mark exactly one column as the amount.' }],
    ['no payee', cells(['08/31', 'date'], ['4.50', 'amount']), {}, { error: 'Mark at least one column as the payee.' }],
    ['a date not in the format', cells(['31/13', 'date'], ['CAFE', 'payee'], ['4.50', 'amount']), { dateFormat: 'DD/MM' }, { error: '"31/13" isn\'t a date written DD/MM.' }],
    ['a date of no known form', cells(['31.08', 'date'], ['CAFE', 'payee'], ['4.50', 'amount']), {}, { error: '"31.08" isn\'t a date such as 06/11, 06/11/2026 or Aug 31, 2026.' }],
    ['an amount that is none', cells(['08/31', 'date'], ['CAFE', 'payee'], ['4.5', 'amount']), {}, { error: '"4.5" isn\'t an amount such as 12.34 or -$1,234.56.' }],
  ])('%s', (_name, c, options, want) => {
    expect(rowPatternFromCells(c, options)).toEqual(want);
  });
});

describe('countRowMatches', () => {
  it.each([
    ['two rows on one line', String.raw`^(\d{2})/(\d{2})\s+(\S+)\s+(\d+\.\d{2})`, '08/01 CAFE 4.50   08/02 TEA 3.00', 1, 2],
    ['anchored at the end', String.raw`^(\d{2})/(\d{2})\s+(.+?)\s+(\d+\.\d{2})$`, '08/01 CAFE 4.50   08/02 TEA 3.00', 1, 1],
    ['joined rows', defaultRow, '08/01 CAFE\n4.50\n08/02 TEA\n3.00', 2, 2],
    ['empty matches', 'x*', 'abc', 1, 0],
    ['a bad pattern', '(bad', 'abc', 1, null],
  ])('%s', (_name, pattern, text, count, want) => {
    expect(countRowMatches(pattern, text, count)).toBe(want);
  });
});
