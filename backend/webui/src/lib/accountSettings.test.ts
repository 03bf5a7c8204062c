import { describe, expect, it } from 'vitest';
import { dayCheck, derivedInitialAmount, institutionLine, patternText, referenceProblem } from './accountSettings';

describe('day checks', () => {
  it.each([
    ['', { day: null }],
    ['  ', { day: null }],
    ['1', { day: 1 }],
    [' 31 ', { day: 31 }],
    ['07', { day: 7 }],
    ['0', { error: 'Statement day must be between 1 and 31' }],
    ['32', { error: 'Statement day must be between 1 and 31' }],
    ['1.5', { error: 'Statement day must be between 1 and 31' }],
    ['-3', { error: 'Statement day must be between 1 and 31' }],
    ['1e1', { error: 'Statement day must be between 1 and 31' }],
  ])('%j', (text, result) => {
    expect(dayCheck('Statement day', text)).toEqual(result);
  });
});

describe('the initial balance worked back from the balance now', () => {
  it.each([
    ['1,000.00', -20000, '1200.00'],
    ['1000', 20000, '800.00'],
    ['-5.5', 0, '-5.50'],
    ['0.10', 20, '-0.10'],
    ['12,345,678.91', 1, '12345678.90'],
    ['abc', 0, null],
    ['1.234', 0, null],
    ['', 0, null],
  ])('%s with a balance of %i cents', (text, balance, amount) => {
    expect(derivedInitialAmount(text, balance)).toBe(amount);
  });
});

describe('pattern texts', () => {
  it.each([
    [{ label: 'Card ending 4242 at Example Bank', institution: 'Example Bank' }, 'Card ending 4242', 'at Example Bank'],
    [{ label: 'Account 55551111', institution: '' }, 'Account 55551111', 'institution not recorded'],
    // Only a trailing mention of the institution is the institution's part.
    [{ label: 'at Example Bank 9999', institution: 'Example Bank' }, 'at Example Bank 9999', 'at Example Bank'],
  ])('%j', (s, pattern, line) => {
    expect([patternText(s), institutionLine(s)]).toEqual([pattern, line]);
  });

  it.each([
    ['pdf', '1234', ''],
    ['pdf', ' 1234 ', ''],
    ['pdf', '12a4', 'A statement is recognised by the last four digits of its account number.'],
    ['pdf', '123', 'A statement is recognised by the last four digits of its account number.'],
    ['pdf', '12345', 'A statement is recognised by the last four digits of its account number.'],
    ['csv', 'ACCT-9', ''],
    ['ofx', '55551111', ''],
  ])('a %s reference %j', (source, reference, problem) => {
    expect(referenceProblem(source, reference)).toBe(problem);
  });
});
