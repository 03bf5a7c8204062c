import { describe, expect, it } from 'vitest';
import { bodyOf, guessDateLayout, guessDateLayouts, headerLabel, isComplete, mappingSummary, valuesFrom, type CsvBuilderValues } from './csvProfileBuilder';

function values(patch: Partial<Omit<CsvBuilderValues, 'columns'>> & { columns?: Partial<CsvBuilderValues['columns']> } = {}): CsvBuilderValues {
  const v = valuesFrom({ name: 'Bank', dateFormat: '2006-01-02', columnMapping: { date: 'Date', payee: 'Payee', amount: 'Amount' } });
  return { ...v, ...patch, columns: { ...v.columns, ...patch.columns } };
}

describe('a complete profile', () => {
  it.each([
    ['name, date format, date, payee and amount', values(), true],
    ['a blank name', values({ name: '  ' }), false],
    ['a blank date format', values({ dateFormat: ' ' }), false],
    ['no date column', values({ columns: { date: '' } }), false],
    ['no payee column', values({ columns: { payee: ' ' } }), false],
    ['standard without an amount column', values({ columns: { amount: '' } }), false],
    ['debit/credit with only an amount column', values({ amountSignConvention: 'debit_credit' }), false],
    ['debit/credit with a debit column', values({ amountSignConvention: 'debit_credit', columns: { amount: '', debit: 'Out' } }), true],
    ['debit/credit with a credit column', values({ amountSignConvention: 'debit_credit', columns: { amount: '', credit: 'In' } }), true],
  ])('%s: %s', (_, v, complete) => {
    expect(isComplete(v)).toBe(complete);
  });
});

describe('the body sent', () => {
  it('trims every text, leaves empty ones out and sends only the convention’s amount columns', () => {
    const v = values({
      name: ' Bank ',
      dateFormat: ' 01/02/2006 ',
      amountSignConvention: 'debit_credit',
      columns: { debit: ' Out ', credit: '', memo: ' Note ', status: '', institutionColumn: '  ' },
      excludeStatuses: ' Declined ',
      institution: ' Example Bank ',
    });
    expect(bodyOf(v)).toEqual({
      name: 'Bank',
      dateFormat: '01/02/2006',
      amountSignConvention: 'debit_credit',
      columnMapping: { date: 'Date', payee: 'Payee', debit: 'Out', memo: 'Note', excludeStatuses: 'Declined', institution: 'Example Bank' },
    });
  });

  it('starts from a saved profile, with every missing field empty and the convention standard', () => {
    const v = valuesFrom({ name: 'X', columnMapping: { date: 'D', payee: 'P', accountRefColumn: 'Acct' } as never, amountSignConvention: 'odd' });
    expect(v.amountSignConvention).toBe('standard');
    expect(v.columns).toMatchObject({ date: 'D', payee: 'P', accountRefColumn: 'Acct', amount: '', debit: '', status: '' });
    expect(bodyOf(v).columnMapping).toEqual({ date: 'D', payee: 'P', accountRefColumn: 'Acct' });
  });
});

describe('the date layout a sample suggests', () => {
  it.each([
    ['2026-07-14', '2006-01-02'],
    ['07/14/2026', '01/02/2006'],
    ['7/4/2026', '1/2/2006'],
    ['07/14/26', '01/02/06'],
    ['July 14, 2026', 'January 2, 2006'],
    ['Jul 4, 2026', 'Jan 2, 2006'],
    ['4 Jul 2026', '2 Jan 2006'],
    ['14/07/2026', '02/01/2006'],
    ['14/07/26', '02/01/06'],
    ['02/30/2026', null],
    ['  2026-07-14 ', '2006-01-02'],
    ['14.07.2026', null],
    ['2026-7-14', null],
  ])('%j gives %j', (value, layout) => {
    expect(guessDateLayout([[value]], 0)).toBe(layout);
  });

  it('reads every non-blank value of the column', () => {
    expect(guessDateLayout([['x', ''], ['y', ' '], ['z', '07/14/26']], 1)).toBe('01/02/06');
    expect(guessDateLayout([['x'], ['y']], 1)).toBeNull();
    // The first value fits both ways round, a later one only day first.
    expect(guessDateLayouts([['03/04/2026'], ['20/04/2026']], 0).layouts).toEqual(['02/01/2006']);
    expect(guessDateLayouts([['03/04/2026'], ['04/05/2026']], 0)).toEqual({ layouts: ['01/02/2006', '02/01/2006'], sample: '03/04/2026', readings: ['Mar 4, 2026', 'Apr 3, 2026'] });
    // Two-digit years the same: asked both ways round until a day past the 12th tells.
    expect(guessDateLayouts([['01/07/25'], ['02/07/25']], 0)).toEqual({ layouts: ['01/02/06', '02/01/06'], sample: '01/07/25', readings: ['Jan 7, 2025', 'Jul 1, 2025'] });
    expect(guessDateLayouts([['01/07/25'], ['15/07/25']], 0).layouts).toEqual(['02/01/06']);
    // Values of two shapes fit no one layout.
    expect(guessDateLayout([['2026-03-04'], ['03/04/2026']], 0)).toBeNull();
  });
});

describe('labels', () => {
  it('name every field mapped to a header, in field order', () => {
    const v = values({ columns: { memo: 'Payee', accountRefColumn: 'Payee', institutionColumn: 'Bank' } });
    expect(['Date', 'Payee', 'Bank', 'Other'].map((h) => headerLabel(v, h))).toEqual(['date', 'payee, memo, account ref', 'institution', '']);
  });

  it.each([
    ['standard', { date: 'D', payee: 'P', amount: 'A', debit: 'X' }, 'date→D, payee→P, amount→A'],
    ['debit_credit', { date: 'D', payee: 'P', amount: 'A', debit: 'Out', credit: 'In' }, 'date→D, payee→P, debit→Out, credit→In'],
    [
      'standard',
      { date: 'D', payee: 'P', amount: 'A', memo: 'M', status: 'S', excludeStatuses: 'Declined', accountRefColumn: 'R' },
      'date→D, payee→P, amount→A, memo→M, status→S (exclude: Declined), account ref→R',
    ],
  ])('summarise a %s mapping', (convention, mapping, summary) => {
    expect(mappingSummary(mapping, convention)).toBe(summary);
  });
});
