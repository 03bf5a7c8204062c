import { describe, expect, it } from 'vitest';
import type { PdfProfileDetection, StatementCandidate } from '../api/imports';
import {
  balanceWarning,
  candidateOptions,
  chooseDateLayout,
  completeLayout,
  copyProfile,
  dateReading,
  draftMatchText,
  draftPatternProblem,
  exampleRowOf,
  headingsOf,
  institutionPatternOf,
  matcherOptions,
  oneRowOffer,
  optionLabel,
  sectionSignsOf,
  setField,
} from './guidedSetup';
import { formatMoney } from './money';

const text = ['Test Bank', 'Opening Date 07/27/26', 'Statement Date Aug 31, 2026', 'New Balance $112.50', 'Date Description Amount', '08/05 HARDWARE STORE 12.00', 'Total'].join('\n');
const candidate = (value: string, line: string, pattern: string): StatementCandidate => ({ value, line, pattern });
const ending = candidate('$112.50', 'New Balance $112.50', String.raw`New\s+Balance\s+(\S+)`);

describe('dates', () => {
  it.each([
    ['January 2', 'January 2, 2006'],
    ['Jan 2', 'Jan 2, 2006'],
    ['01/02/06', '01/02/06'],
    ['', ''],
  ])('%j completes to %j', (layout, want) => {
    expect(completeLayout(layout)).toBe(want);
  });

  const closing = { ...copyProfile({ patterns: { datePattern: 'D (.+)', dateLayout: 'January 2, 2006' } }) };
  it.each([
    ['a two-digit-year opening date keeps its own layout', '01/02/06', '01/02/06'],
    ['a year-less month-name date equals the closing layout once completed', 'January 2', undefined],
    ['no layout', undefined, undefined],
  ])('%s', (_name, layout, want) => {
    const { profile } = setField(closing, '', 'startDate', 'O (.+)', layout);
    expect(profile.patterns.startDateLayout).toBe(want);
    expect(profile.patterns.startDatePattern).toBe('O (.+)');
  });

  it('a closing layout chosen later settles the pending opening layout', () => {
    const opened = setField(closing, '', 'startDate', 'O (.+)', '01/02/06');
    const same = chooseDateLayout(opened.profile, opened.pending, 'date', '01/02/06');
    expect(same.profile.patterns.startDateLayout).toBeUndefined();
    expect(same.profile.patterns.dateLayout).toBe('01/02/06');
    // "None" for the opening date removes its pattern and layout.
    expect(setField(opened.profile, opened.pending, 'startDate', '').profile.patterns).not.toHaveProperty('startDatePattern');
  });

  it.each([
    ['MM/DD/YY', '03/04/26', 'reads as Mar 4, 2026', true],
    ['DD/MM/YY', '03/04/26', 'reads as Apr 3, 2026', true],
    ['MM/DD/YYYY', '31/08/2026', 'does not fit this date', false],
    ['MM/DD/YY', '', '', true],
  ])('%s on %j', (format, value, want, fits) => {
    expect(dateReading(format, value)).toEqual({ text: want, fits });
  });
});

describe('candidate options and labels', () => {
  const other = candidate('4242', '4242', String.raw`(\d{4})`);
  it.each([
    ['none allowed, a candidate chosen', ending.pattern, true, ['none', 'candidate', 'candidate']],
    ['a manual choice before the candidates', String.raw`Date\s+(\S+)`, false, ['manual', 'candidate', 'candidate']],
    ['nothing chosen', '', false, ['candidate', 'candidate']],
  ])('%s', (_name, model, allowNone, kinds) => {
    expect(candidateOptions([ending, other], model, allowNone).map((o) => o.kind)).toEqual(kinds);
  });

  it.each([
    ['none', { kind: 'none', pattern: '' } as const, undefined, { value: 'None' }],
    ['a candidate with its line', { kind: 'candidate', pattern: ending.pattern, candidate: ending } as const, undefined, { value: '$112.50', line: 'New Balance $112.50' }],
    ['a candidate whose line is its value', { kind: 'candidate', pattern: other.pattern, candidate: other } as const, undefined, { value: '4242' }],
    ['a manual choice that matches', { kind: 'manual', pattern: String.raw`Statement Date (.+)$` } as const, undefined, { value: 'Aug 31, 2026', line: 'Statement Date Aug 31, 2026' }],
    ['a manual choice that no longer matches', { kind: 'manual', pattern: 'Nowhere (.+)' } as const, undefined, { value: 'Selected manually', note: ' — from the text you highlighted' }],
    ['a manual choice that does not compile, with its label', { kind: 'manual', pattern: '(?i)x(' } as const, 'Aug 31', { value: 'Aug 31', note: ' — from the text you highlighted' }],
  ])('%s', (_name, option, label, want) => {
    expect(optionLabel(option, text, label)).toEqual(want);
  });
});

describe('the balance warning', () => {
  it.each([
    ['the preview reads the candidate', ending.pattern, 11250, false, ''],
    ['the same size with the other sign', ending.pattern, -11250, false, ''],
    ['a different value', ending.pattern, 1250, false, `On this statement the pattern actually reads ${formatMoney(1250)}, not $112.50. Pick it from the statement text to pin it to the right line.`],
    ['while a preview runs', ending.pattern, 1250, true, ''],
    ['without a preview', ending.pattern, undefined, false, ''],
    ['a pattern of no candidate', 'Other (.+)', 1250, false, ''],
  ])('%s', (_name, pattern, cents, previewing, want) => {
    expect(balanceWarning(pattern, [ending], cents, previewing)).toBe(want);
  });
});

describe('rows', () => {
  const threeLines = ['Activity', '08/05 HARDWARE', 'STORE', '12.00', '08/09 BOOK', 'SHOP', '8.00', 'End'].join('\n');
  const detection = (t: string, rowShapes: PdfProfileDetection['rowShapes'] = []) => ({ proposal: {}, text: t, rowShapes }) as PdfProfileDetection;
  const row = String.raw`^(\d{2})/(\d{2})\s+(.+?)\s+(\S+)$`;
  it.each([
    ['the picked row first', detection(text), { transactionRowPattern: row }, 'PICKED 1.00', 'PICKED 1.00'],
    ['the detected shape’s example', detection(text, [{ pattern: row, description: 'd', rowCount: 1, examples: ['08/01 SHAPE 1.00'] }]), { transactionRowPattern: row }, '', '08/01 SHAPE 1.00'],
    ['the first line the pattern matches', detection(text), { transactionRowPattern: row }, '', '08/05 HARDWARE STORE 12.00'],
    ['a joined line that looks like a row', detection(threeLines), { transactionRowPattern: 'nothing', rowLineCount: 3 }, '', '08/05 HARDWARE STORE 12.00'],
    ['none', detection(threeLines), { transactionRowPattern: 'nothing' }, '', ''],
  ])('%s', (_name, d, patterns, picked, want) => {
    expect(exampleRowOf(d, patterns, picked)).toBe(want);
  });

  it.each([
    ['rows over three lines read one line each', threeLines, {}, 3],
    ['already read as one row', threeLines, { rowLineCount: 3 }, 0],
    ['rows on one line', text, {}, 0],
  ])('"Read them as one row": %s', (_name, t, patterns, want) => {
    expect(oneRowOffer(t, patterns)).toBe(want);
  });
});

describe('headings, institution and matcher', () => {
  it('headings: the profile’s own then the detected ones, and the chosen ones as section signs', () => {
    const headings = headingsOf({ sectionSigns: { Payments: 'credit' } }, ['Purchases', 'Payments']);
    expect(headings).toEqual([
      ['Payments', 'credit'],
      ['Purchases', ''],
    ]);
    expect(sectionSignsOf(headings)).toEqual({ Payments: 'credit' });
    expect(sectionSignsOf([['Purchases', '']])).toBeUndefined();
  });

  it.each([
    ['Test  Bank', String.raw`(Test\s+Bank)`],
    ['A.B. Credit (US)', String.raw`(A\.B\.\s+Credit\s+\(US\))`],
    ['  ', ''],
  ])('the institution pattern of %j', (picked, want) => {
    expect(institutionPatternOf(picked)).toBe(want);
  });

  const candidates = [candidate('the line "Test Bank"', '', String.raw`Test\s+Bank`)];
  it.each([
    ['a candidate', String.raw`Test\s+Bank`, null, ['the line "Test Bank"']],
    ['the last picked line first', 'Visa', { pattern: 'Visa', text: 'Visa Card' }, ['the line "Visa Card"', 'the line "Test Bank"']],
    ['a pattern of its own', 'Visa', { pattern: 'Other', text: 'Other' }, ['the pattern Visa', 'the line "Test Bank"']],
  ])('matcher: %s', (_name, current, picked, labels) => {
    expect(matcherOptions(candidates, current, picked).map((o) => o.label)).toEqual(labels);
  });
});

describe("a draft's pattern", () => {
  it.each([
    ['(bad', 'not a valid pattern'],
    [String.raw`Old Balance (\S+)`, 'no match on this statement'],
    [String.raw`New Balance (\S+)`, ' matches: $112.50'],
    [String.raw`(\d{2})\.\d{2}`, ' matches: 12'],
    [String.raw`(\d{2})/(\d{2})`, '2 matches, e.g. 07 | 27'],
  ])('reads %j over the statement', (pattern, want) => {
    expect(draftMatchText(pattern, text)).toBe(want);
  });

  const noMatch = "This pattern doesn't match the statement.";
  it.each([
    [String.raw`New Balance (\S+)`, false, false, 'Click the word that is the value first.'],
    ['  ', true, true, "This isn't a valid pattern."],
    ['(bad', true, true, "This isn't a valid pattern."],
    [String.raw`New Balance \S+`, true, true, 'The pattern needs one capture group — parentheses around the part that is the value.'],
    [String.raw`Old Balance (\S+)`, true, false, "This pattern doesn't match the statement — keep a label word next to the value."],
    [String.raw`Old Balance (\S+)`, true, true, noMatch],
    [String.raw` ^New Balance (\S+)$ `, true, true, ''],
  ])('checks %j (value %s, by hand %s)', (pattern, hasValue, editing, want) => {
    expect(draftPatternProblem(pattern, hasValue, editing, text)).toBe(want);
  });
});
