import { describe, expect, it } from 'vitest';
import {
  columnGroupsOnPage,
  featureEnabled,
  highlightRanges,
  lineCellsOfRange,
  pageHighlights,
  pagesOfRules,
  rangeOfRowText,
  rangeOfWords,
  rowAtOffset,
  textPieces,
  tokenRangeOfSelection,
  wholeMatchRange,
  wordsInRange,
  type PDFPage,
  type PageWord,
} from './statementHighlights';

const text = [
  'Closing Date 08/31/2026', // 0..23
  'Activity', // 24..32
  'Aug 31, 2026 Interest Earned', // 33..61
  '  Transaction ID: 150-1', // 62..85
  '$0.50 $1,970.50', // 86..101
  '08/02 CAFE 4.50', // 102..117
  'End',
].join('\n');

const rules = {
  datePattern: String.raw`Closing Date (\d{2}/\d{2}/\d{4})`,
  activityStartPattern: '^Activity$',
  activityEndPattern: String.raw`\z`,
  endingBalancePattern: '(bad',
  transactionRowPattern: String.raw`^(\w{3}|\d{2})[ /](\d{2}),?\s+(?:\d{4}\s+)?(.+?)\s+([+-]?\$?[\d,]+\.\d{2}-?)(?:\s+\S+)?$`,
};

const at = (s: string, from = 0) => text.indexOf(s, from);
const range = (kind: string, s: string, group: number, from = 0) => ({ kind, start: at(s, from), end: at(s, from) + s.length, group });

describe('highlightRanges', () => {
  it('paints single values, and rows joined over raw lines with one group per row', () => {
    expect(highlightRanges(rules, text, 3)).toEqual([
      range('closingDate', '08/31/2026', 0),
      range('activityStart', 'Activity', 0),
      { kind: 'activityEnd', start: text.length, end: text.length, group: 0 },
      // The joined row covers three raw lines: each part lands on its own line.
      range('row', 'Aug 31, 2026 Interest Earned', 1),
      range('row', 'Transaction ID: 150-1', 1),
      range('row', '$0.50 $1,970.50', 1),
      range('rowDate', 'Aug', 1),
      range('rowDate', '31', 1, at('Aug 31')),
      range('rowDate', '2026', 1, at('Aug 31')),
      range('rowPayee', 'Interest Earned', 1),
      range('rowPayee', 'Transaction ID: 150-1', 1),
      range('rowAmount', '$0.50', 1),
      range('row', '08/02 CAFE 4.50', 2),
      range('rowDate', '08', 2, at('08/02')),
      range('rowDate', '02', 2, at('08/02')),
      range('rowPayee', 'CAFE', 2),
      range('rowAmount', '4.50', 2, at('CAFE')),
    ]);
  });

  it('adds nothing for a row pattern that does not compile', () => {
    expect(highlightRanges({ transactionRowPattern: '(?=x)' }, text, 1)).toEqual([]);
  });
});

// A page holding the text's lines, one word per whitespace-separated token,
// 5 points a character, with its lines 12 points apart.
function pageOf(t: string, firstLine: number, lastLine: number): PDFPage {
  const lines = t.split('\n');
  let offset = 0;
  const out: PDFPage['lines'] = [];
  lines.forEach((line, i) => {
    const words: PageWord[] = [];
    for (const m of line.matchAll(/\S+/g)) {
      words.push({ text: m[0], x: m.index * 5, y: i * 12, w: m[0].length * 5, h: 10, textStart: offset + m.index, textEnd: offset + m.index + m[0].length });
    }
    if (i >= firstLine && i <= lastLine) out.push({ text: line, textStart: offset, textEnd: offset + line.length, words });
    offset += line.length + 1;
  });
  return { page: 1, pageCount: 1, pages: [{ page: 1, textStart: 0, textEnd: t.length }], width: 612, height: 792, lines: out };
}

describe('page highlights', () => {
  const page = pageOf(text, 0, 6);
  const texts = (ws: PageWord[]) => ws.map((w) => w.text).join(' ');

  it('keeps the parts of one row together and leaves out what is not on the page', () => {
    const hs = pageHighlights(rules, text, 3, page);
    expect(hs.map((h) => [h.kind, h.label, texts(h.words)])).toEqual([
      ['closingDate', 'Closing date', '08/31/2026'],
      ['activityStart', 'Transactions start', 'Activity'],
      ['row', 'Transaction row', 'Aug 31, 2026 Interest Earned Transaction ID: 150-1 $0.50 $1,970.50'],
      ['rowDate', 'Row date', 'Aug 31, 2026'],
      ['rowPayee', 'Row payee', 'Interest Earned Transaction ID: 150-1'],
      ['rowAmount', 'Row amount', '$0.50'],
      ['row', 'Transaction row', '08/02 CAFE 4.50'],
      ['rowDate', 'Row date', '08/02'],
      ['rowPayee', 'Row payee', 'CAFE'],
      ['rowAmount', 'Row amount', '4.50'],
    ]);
    expect(pageHighlights(rules, text, 3, pageOf(text, 5, 6)).map((h) => h.kind)).toEqual(['row', 'rowDate', 'rowPayee', 'rowAmount']);
  });

  // Only the rows that reach onto a page are matched for it: a row joined
  // over a page break is painted on both pages.
  it.each([
    [
      'its last lines',
      3,
      4,
      [
        ['row', 'Transaction ID: 150-1 $0.50 $1,970.50'],
        ['rowPayee', 'Transaction ID: 150-1'],
        ['rowAmount', '$0.50'],
      ],
    ],
    [
      'its first line',
      1,
      2,
      [
        ['activityStart', 'Activity'],
        ['row', 'Aug 31, 2026 Interest Earned'],
        ['rowDate', 'Aug 31, 2026'],
        ['rowPayee', 'Interest Earned'],
      ],
    ],
  ])('paints the part of a joined row on a page holding %s', (_name, firstLine, lastLine, want) => {
    expect(pageHighlights(rules, text, 3, pageOf(text, firstLine, lastLine)).map((h) => [h.kind, texts(h.words)])).toEqual(want);
  });

  it('finds words of a range and the range of words', () => {
    const words = wordsInRange(page, at('31, 2026'), at('Interest'));
    expect(texts(words)).toBe('31, 2026');
    expect(rangeOfWords(words)).toEqual({ start: at('31, 2026'), end: at(' Interest') });
    expect(rangeOfWords([{ ...words[0], textStart: -1 }])).toBeNull();
    expect(pagesOfRules(rules, text, [{ page: 1, textStart: 0, textEnd: 24 }, { page: 2, textStart: 24, textEnd: text.length }])).toEqual({
      closingDate: 1,
      activityStart: 2,
    });
  });

  it('splits a row into columns where a gap is wider than twice the mean character', () => {
    const p: PDFPage = {
      ...page,
      lines: [
        {
          text: '08/02 CAFE BAR 4.50',
          textStart: 0,
          textEnd: 19,
          words: [
            { text: '08/02', x: 0, y: 0, w: 25, h: 10, textStart: 0, textEnd: 5 },
            { text: 'CAFE', x: 40, y: 0, w: 20, h: 10, textStart: 6, textEnd: 10 },
            { text: 'BAR', x: 65, y: 0, w: 15, h: 10, textStart: 11, textEnd: 14 },
            { text: '4.50', x: 120, y: 0, w: 20, h: 10, textStart: 15, textEnd: 19 },
          ],
        },
      ],
    };
    // Mean character width 80 / 16 = 5: gaps of 15 and 40 split, one of 5 does not.
    expect(columnGroupsOnPage(p, 0, 19).map(texts)).toEqual(['08/02', 'CAFE BAR', '4.50']);
    expect(lineCellsOfRange(p, 0, 19)).toEqual(['08/02', 'CAFEBAR', '4.50']);
    expect(lineCellsOfRange(p, 6, 14)).toEqual(['CAFEBAR']);
  });
});

describe('rows and tokens of a selection', () => {
  it('finds the joined row of an offset and the range of a row text', () => {
    const row = rowAtOffset(text, 3, at('ID:'));
    expect(row).toEqual({
      text: 'Aug 31, 2026 Interest Earned Transaction ID: 150-1 $0.50 $1,970.50',
      firstLine: 2,
      lastLine: 4,
      start: at('Aug 31'),
      end: at('\n08/02'),
    });
    expect(rangeOfRowText(text, 3, `  ${row!.text} `)).toEqual({ start: row!.start, end: row!.end });
    expect(rowAtOffset(text, 1, at('ID:'))!.text).toBe('Transaction ID: 150-1');
    expect(rowAtOffset(text, 1, text.length + 5)).toBeNull();
    expect(rangeOfRowText(text, 1, 'no such row')).toBeNull();
  });

  it.each([
    ['one word', 'CAFE', 'CAFE', { fromToken: 1, toToken: 2 }],
    ['part of two words', 'AFE 4', 'AFE 4', { fromToken: 1, toToken: 3 }],
    ['only the gap', ' ', 'CAFE 4', null],
  ])('%s', (_name, selected, from, want) => {
    const row = at('08/02 CAFE 4.50');
    const s = text.indexOf(from, row) + (selected === ' ' ? 4 : 0);
    const e = selected === ' ' ? s + 1 : s + selected.length;
    expect(tokenRangeOfSelection(text, row, row + 15, s, e)).toEqual(want);
  });
});

describe('the painted statement text', () => {
  const t = 'New Balance $112.50\nNext';
  const piece = (text: string, start: number, kinds: string[], opens = false, closes = false) => ({ text, start, kinds, opens, closes });

  it('cuts the text at every boundary, each piece with the kinds covering it and the marks of the pick and the current match', () => {
    const pieces = textPieces(t, [
      { kind: 'endingBalance', start: 12, end: 19 },
      { kind: 'current', start: 0, end: 19 },
      { kind: 'selected', start: 12, end: 19 },
      // Clamped to the text, and an empty range paints nothing.
      { kind: 'row', start: 22, end: 99 },
      { kind: 'accountRef', start: 5, end: 5 },
    ]);
    expect(pieces).toEqual([
      piece('New Balance ', 0, ['current'], true),
      piece('$112.50', 12, ['endingBalance', 'current', 'selected'], true, true),
      piece('\nNe', 19, []),
      piece('xt', 22, ['row']),
    ]);
    expect(textPieces('', [{ kind: 'row', start: 0, end: 3 }])).toEqual([]);
  });

  it.each([
    [String.raw`Balance (\$\S+)`, { start: 4, end: 19 }],
    ['^Next$', { start: 20, end: 24 }],
    ['', null],
    ['(bad', null],
    ['Old', null],
    ['x*', null],
  ])('the current match of %j', (pattern, want) => {
    expect(wholeMatchRange(pattern, t)).toEqual(want);
  });
});

describe('featureEnabled', () => {
  const storage = (v: string | null) => ({ getItem: () => v });
  const broken = {
    getItem: () => {
      throw new Error('storage is not available');
    },
  };
  it.each([
    ['visualStatementSetup', storage(null), true],
    ['visualStatementSetup', storage('off'), false],
    ['visualStatementSetup', storage('yes'), true],
    ['visualStatementSetup', broken, true],
    ['advancedStatementRules', storage(null), false],
    ['advancedStatementRules', storage('on'), true],
    ['advancedStatementRules', storage('ON'), false],
    ['advancedStatementRules', broken, false],
  ])('%s', (name, s, want) => {
    expect(featureEnabled(name, s)).toBe(want);
  });

  it('reads the key of the flag', () => {
    const keys: string[] = [];
    featureEnabled('advancedStatementRules', { getItem: (k) => (keys.push(k), 'on') });
    expect(keys).toEqual(['zorv.features.advancedStatementRules']);
  });
});
