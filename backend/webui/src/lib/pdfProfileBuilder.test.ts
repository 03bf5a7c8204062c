import { describe, expect, it } from 'vitest';
import type { PdfProfileBody } from '../api/imports';
import {
  matchSummary,
  profileBody,
  quickPreview,
  rowMatchSummary,
  saveBlockers,
  snapshotOf,
  useSelection,
  valuesFromBody,
  withDateOrder,
  type BuilderValues,
} from './pdfProfileBuilder';

const row = String.raw`^(\d{2})/(\d{2})\s+(.+?)\s+(-?\$?[\d,]+\.\d{2})$`;
const date = String.raw`Closing Date:?\s+(\d{2}/\d{2}/\d{4})`;

// A profile as it is saved: the required patterns only.
const saved: PdfProfileBody = {
  name: 'Example Card',
  patterns: {
    matcherPattern: date,
    datePattern: date,
    dateLayout: '01/02/2006',
    endingBalancePattern: String.raw`New Balance\s+(-?\$?[\d,]+\.\d{2})`,
    activityStartPattern: String.raw`Date\s+Description\s+Amount`,
    activityEndPattern: 'Total Activity',
    transactionRowPattern: row,
  },
  signConvention: 'signed',
  skipZeroAmountRows: false,
  amountsReversed: false,
};

const values = (change: Partial<BuilderValues> = {}, from: PdfProfileBody = saved): BuilderValues => ({ ...valuesFromBody(from), ...change });

const statement = [
  'Example Card Services',
  'Closing Date: 03/31/2024',
  'Previous Balance $100.00',
  'New Balance $1,234.56',
  'Date Description Amount',
  'PURCHASES',
  '03/05 HARDWARE STORE 1,000.00',
  '03/09 BOOK SHOP 150.00',
  'PAYMENTS',
  '03/12 PAYMENT THANK YOU 15.44',
  '03/13 ZERO FEE 0.00',
  'Total Activity 1,134.56',
].join('\n');

describe('profileBody', () => {
  it('leaves out empty optional keys, a single line count and the section signs of a signed profile', () => {
    const body = profileBody(values({ sectionSigns: [{ section: 'PAYMENTS', sign: 'credit' }] }), saved);
    expect(Object.keys(body.patterns)).toEqual([
      'matcherPattern',
      'datePattern',
      'dateLayout',
      'endingBalancePattern',
      'activityStartPattern',
      'activityEndPattern',
      'transactionRowPattern',
    ]);
    expect(body).toMatchObject({ name: 'Example Card', signConvention: 'signed', skipZeroAmountRows: false, amountsReversed: false });
  });

  it.each<[string, Partial<BuilderValues>, Record<string, unknown>]>([
    ['the name trimmed', { name: '  Card  ' }, {}],
    ['optional patterns when set', { startDatePattern: 'a(b)', startingBalancePattern: 'c(d)', accountRefPattern: 'e(f)', institutionPattern: 'g(h)', institution: 'Bank' }, { startDatePattern: 'a(b)', startingBalancePattern: 'c(d)', accountRefPattern: 'e(f)', institutionPattern: 'g(h)', institution: 'Bank' }],
    ['a start layout equal to the date layout left out', { startDateLayout: '01/02/2006' }, { startDateLayout: undefined }],
    ['a start layout of its own', { startDateLayout: 'Jan 2, 2006' }, { startDateLayout: 'Jan 2, 2006' }],
    ['a line count above 1', { rowLineCount: 3 }, { rowLineCount: 3 }],
    [
      'section signs trimmed, blank ones left out, a later duplicate winning',
      {
        signConvention: 'sectioned',
        sectionSigns: [
          { section: ' PAYMENTS ', sign: 'credit' },
          { section: '  ', sign: 'credit' },
          { section: 'PURCHASES', sign: 'charge' },
          { section: 'PAYMENTS', sign: 'charge' },
        ],
      },
      { sectionSigns: { PAYMENTS: 'charge', PURCHASES: 'charge' } },
    ],
    ['no section signs when every heading is blank', { signConvention: 'sectioned', sectionSigns: [{ section: ' ', sign: 'credit' }] }, { sectionSigns: undefined }],
  ])('%s', (_name, change, want) => {
    const body = profileBody(values(change), saved);
    expect(body.name).toBe(change.name?.trim() ?? 'Example Card');
    for (const [key, value] of Object.entries(want)) expect(body.patterns[key]).toEqual(value);
  });

  // A profile with a matcher and a row date format of its own.
  const own: PdfProfileBody = { ...saved, patterns: { ...saved.patterns, matcherPattern: 'Example Card Services', rowDateFormat: 'DD/MM' } };
  const newDate = String.raw`Statement Date\s+(\d{2}/\d{2}/\d{4})`;
  it.each<[string, PdfProfileBody | undefined, Partial<BuilderValues>, string, string | undefined]>([
    ['its own matcher and row date format kept when only a balance changed', own, { endingBalancePattern: 'Balance (\\S+)' }, 'Example Card Services', 'DD/MM'],
    ['its own matcher kept and the row date format dropped with a new row pattern', own, { transactionRowPattern: row + ' ' }, 'Example Card Services', undefined],
    ['a matcher that was the end-date pattern follows it', saved, { datePattern: newDate }, newDate, undefined],
    ['no initial profile: the end-date pattern', undefined, { datePattern: newDate }, newDate, undefined],
  ])('the matcher and row date format: %s', (_name, initial, change, matcher, rowDateFormat) => {
    const body = profileBody(values(change, initial ?? saved), initial);
    expect(body.patterns.matcherPattern).toBe(matcher);
    expect(body.patterns.rowDateFormat).toBe(rowDateFormat);
  });
});

describe('the amount sign', () => {
  it.each<[string, unknown, string, unknown]>([
    ['absent reads as signed and stays absent', undefined, 'signed', undefined],
    ['columns round-trips', 'columns', 'columns', 'columns'],
    ['a card CR mark round-trips', 'credit_mark', 'credit_mark', 'credit_mark'],
    ['an unknown word reads as signed', 'debit', 'signed', undefined],
  ])('%s', (_name, stored, read, sent) => {
    const body = { ...saved, patterns: { ...saved.patterns, amountSign: stored } };
    const v = valuesFromBody(body);
    expect(v.amountSign).toBe(read);
    expect(profileBody(v, body).patterns.amountSign).toBe(sent);
  });
});

describe('saveBlockers', () => {
  it.each<[string, Partial<BuilderValues>, string[]]>([
    ['nothing for a whole profile', {}, []],
    [
      'every check, in the order of the form',
      {
        name: ' ',
        datePattern: '',
        startDatePattern: '(',
        endingBalancePattern: 'no group',
        startingBalancePattern: '(a)(b)',
        accountRefPattern: '(?s)(\\d{4})',
        dateLayout: ' ',
        activityStartPattern: '',
        activityEndPattern: '[',
        transactionRowPattern: '(a)(b)(c)',
        institutionPattern: '(',
      },
      [
        'Name is empty',
        'Statement end date is empty',
        'Statement start date is not a valid pattern',
        'Ending balance needs exactly one capture group, has 0',
        'Starting balance needs exactly one capture group, has 2',
        'Account reference is not a valid pattern',
        'Date format is empty',
        'Activity start marker is empty',
        'Activity end marker is not a valid pattern',
        'Activity transaction row needs exactly 4 capture groups (month, day, payee, amount), or 5 with the running balance, has 3',
      ],
    ],
    ['a row pattern with the running balance', { transactionRowPattern: '(a)(b)(c)(d)(e)' }, []],
    [
      'amounts in columns without the running balance',
      { amountSign: 'columns' },
      ['Activity transaction row needs 5 capture groups (month, day, payee, amount, running balance) for amounts in columns, has 4'],
    ],
    ['an empty or broken row pattern', { transactionRowPattern: '' }, ['Activity transaction row is empty']],
    ['a row pattern that does not compile', { transactionRowPattern: '(?<=x)(a)(b)(c)(d)' }, ['Activity transaction row is not a valid pattern']],
    ['empty optional patterns and an empty ending balance', { endingBalancePattern: '' }, ['Ending balance is empty']],
    [
      'patterns the detector writes with whole-text anchors',
      { datePattern: String.raw`\A[\s\S]*?Closing Date:?\s+(\d{2}/\d{2}/\d{4})`, activityEndPattern: String.raw`Total Activity|\z` },
      [],
    ],
  ])('%s', (_name, change, want) => {
    expect(saveBlockers(values(change))).toEqual(want);
  });
});

describe('live summaries', () => {
  it.each([
    ['a pattern that does not compile', '(?s)Closing (\\S+)', 'invalid regex'],
    ['no match', 'Opening Date (\\S+)', 'no matches yet'],
    ['one match', String.raw`New Balance\s+(\S+)`, '1 match — e.g. $1,234.56'],
    ['the whole match without a group', 'Total Activity', '1 match — e.g. Total Activity'],
    ['more matches than samples', String.raw`^(\d{2})/(\d{2})`, '4 matches — e.g. 03 | 05; 03 | 09; 03 | 12, +1 more'],
  ])('%s', (_name, pattern, want) => {
    expect(matchSummary(pattern, statement)).toBe(want);
  });

  it.each([
    ['rows by their four parts', row, 1, '4 matches — e.g. month=03 day=05 payee="HARDWARE STORE" amount=1,000.00; month=03 day=09 payee="BOOK SHOP" amount=150.00; month=03 day=12 payee="PAYMENT THANK YOU" amount=15.44, +1 more'],
    ['rows of two lines joined first', row, 2, '1 match — e.g. month=03 day=05 payee="HARDWARE STORE" amount=1.00'],
    ['rows of two lines unjoined', row, 1, 'no matches yet'],
    ['an invalid row pattern', '(', 1, 'invalid regex'],
  ])('the row field: %s', (name, pattern, lines, want) => {
    const text = name.includes('two lines') ? '03/05 HARDWARE STORE\n1.00' : statement;
    expect(rowMatchSummary(pattern, text, lines)).toBe(want);
  });
});

describe('quickPreview', () => {
  it('reads each single value: the value, several values, no match, an invalid pattern', () => {
    const change = {
      startDatePattern: '(?i)Opening (\\S+)',
      datePattern: 'Closing Date: (\\S+)',
      endingBalancePattern: String.raw`(\d{2}/\d{2}) \S+ \S+ \S+$`,
      startingBalancePattern: 'Opening Balance (\\S+)',
      accountRefPattern: 'ending in (\\d{4})',
    };
    expect(quickPreview(values(change), statement).values).toEqual([
      { label: 'Statement start date', text: 'invalid regex' },
      { label: 'Statement end date', text: '03/31/2024' },
      { label: 'Ending balance', text: '3 different values found — e.g. 03/05; 03/09; 03/13' },
      { label: 'Starting balance', text: 'no match yet' },
    ]);
  });

  it('lists the rows between the markers, signed by their sections and without zero rows', () => {
    const v = values({
      signConvention: 'sectioned',
      sectionSigns: [
        { section: 'PAYMENTS', sign: 'credit' },
        { section: 'PURCHASES', sign: 'charge' },
      ],
      skipZeroAmountRows: true,
    });
    expect(quickPreview(v, statement).rows).toEqual({
      summary: '3 found',
      rows: [
        { date: '03/05', payee: 'HARDWARE STORE', amountCents: -100000 },
        { date: '03/09', payee: 'BOOK SHOP', amountCents: -15000 },
        { date: '03/12', payee: 'PAYMENT THANK YOU', amountCents: 1544 },
      ],
    });
  });

  it.each<[string, Partial<BuilderValues>, string | undefined]>([
    ['no row pattern: no row line', { transactionRowPattern: '' }, undefined],
    ['a start marker not found', { activityStartPattern: 'Posted Transactions' }, 'activity start marker not found yet'],
    ['an invalid row pattern', { transactionRowPattern: '(' }, 'invalid transaction row pattern'],
    ['no rows', { transactionRowPattern: String.raw`^(\d{4})-(\d{2})\s+(.+)\s+(\S+)$` }, 'no matches yet'],
  ])('the row line: %s', (_name, change, want) => {
    expect(quickPreview(values(change), statement).rows?.summary).toBe(want);
  });
});

describe('changed and validated snapshots', () => {
  it('equal for the values a saved profile opens with, also after its own body is saved again', () => {
    const sectioned: PdfProfileBody = {
      ...saved,
      signConvention: 'sectioned',
      patterns: { ...saved.patterns, rowLineCount: 2, startDatePattern: 'Opening (\\S+)', sectionSigns: { PAYMENTS: 'credit', PURCHASES: 'charge' } },
    };
    const start = valuesFromBody(sectioned);
    expect(snapshotOf(valuesFromBody(sectioned))).toBe(snapshotOf(start));
    expect(snapshotOf(valuesFromBody(profileBody(start, sectioned)))).toBe(snapshotOf(start));
  });

  it.each<[string, (v: BuilderValues) => void]>([
    ['a pattern', (v) => (v.endingBalancePattern += ' ')],
    ['a switch', (v) => (v.amountsReversed = true)],
    ['the line count', (v) => (v.rowLineCount = 2)],
    ['a section sign', (v) => v.sectionSigns.push({ section: '', sign: 'charge' })],
  ])('differ after a change of %s', (_name, edit) => {
    const v = valuesFromBody(saved);
    const before = snapshotOf(v);
    edit(v);
    expect(snapshotOf(v)).not.toBe(before);
  });
});

describe('useSelection', () => {
  const at = (line: string, part: string) => {
    const start = statement.indexOf(line) + line.indexOf(part);
    return { start, end: start + part.length };
  };

  it.each<[string, Parameters<typeof useSelection>[0], { start: number; end: number } | null, Partial<BuilderValues>, object]>([
    ['nothing selected beside a value', 'endingBalancePattern', null, {}, { message: 'Select the value in the text below first.' }],
    ['a blank selection beside the end date', 'datePattern', { start: 0, end: 0 }, {}, { message: 'Select the statement end date in the text below first.' }],
    ['nothing selected beside the row', 'transactionRowPattern', null, {}, { message: 'Select one example transaction row in the text below first.' }],
    ['nothing selected beside a marker', 'activityEndPattern', null, {}, { message: 'Select a line in the text below first.' }],
    ['a balance', 'endingBalancePattern', at('New Balance $1,234.56', '$1,234.56'), {}, { patch: { endingBalancePattern: String.raw`New Balance ([+-]?\$?[\d,]+\.\d{2}-?)` } }],
    ['the end date, with its layout', 'datePattern', at('Closing Date: 03/31/2024', '03/31/2024'), { dateLayout: '' }, { patch: { datePattern: String.raw`Closing Date: (\d{2}/\d{2}/\d{4})`, dateLayout: '01/02/2006' } }],
    ['a start date without a date format sets it', 'startDatePattern', at('Closing Date: 03/31/2024', '03/31/2024'), { dateLayout: '' }, { patch: { startDatePattern: String.raw`Closing Date: (\d{2}/\d{2}/\d{4})`, dateLayout: '01/02/2006', startDateLayout: '' } }],
    ['a start date of another layout', 'startDatePattern', at('Closing Date: 03/31/2024', '03/31/2024'), { dateLayout: 'Jan 2, 2006' }, { patch: { startDatePattern: String.raw`Closing Date: (\d{2}/\d{2}/\d{4})`, startDateLayout: '01/02/2006' } }],
    ['a marker as a literal', 'activityStartPattern', at('Date Description Amount', 'Date Description Amount'), {}, { patch: { activityStartPattern: 'Date Description Amount' } }],
    ['a row guessed', 'transactionRowPattern', at('03/09 BOOK SHOP 150.00', '03/09 BOOK SHOP 150.00'), {}, { patch: { transactionRowPattern: String.raw`^(\d{2})/(\d{2})\s+(.+?)\s+([+-]?\$?[\d,]+\.\d{2}-?)$` } }],
  ])('%s', (_name, field, range, change, want) => {
    expect(useSelection(field, statement, range, values(change))).toEqual(want);
  });

  it('completes a year-less start date with the year', () => {
    const text = 'Period Aug 1 to Aug 31, 2026';
    const start = text.indexOf('Aug 1');
    expect(useSelection('startDatePattern', text, { start, end: start + 5 }, values({ dateLayout: 'Jan 2, 2006' }))).toEqual({
      patch: { startDatePattern: String.raw`Period ([A-Za-z]+ \d{1,2}) to [A-Za-z]+\.? \d{1,2}, \d{4}`, startDateLayout: '' },
    });
  });
});

describe('withDateOrder', () => {
  it('reads the rows and the statement dates day first, and back', () => {
    const yearly = String.raw`^(\d{1,2})/(\d{1,2})/\d{2,4}\s+(.+?)\s+(-?[\d,]+\.\d{2})$`;
    const patterns = { dateLayout: '01/02/2006', startDateLayout: '1/2/06', transactionRowPattern: yearly };
    const dayFirst = withDateOrder(patterns, true);
    expect(dayFirst).toEqual({ dateLayout: '02/01/2006', startDateLayout: '2/1/06', transactionRowPattern: yearly, rowDateFormat: 'DD/MM/YYYY' });
    expect(withDateOrder(dayFirst, false)).toEqual(patterns);
    // Without years on the rows, and a named-month statement date left as it is.
    expect(withDateOrder({ dateLayout: 'Jan 2, 2006', transactionRowPattern: row }, true)).toEqual({
      dateLayout: 'Jan 2, 2006',
      transactionRowPattern: row,
      rowDateFormat: 'DD/MM',
    });
  });
});
