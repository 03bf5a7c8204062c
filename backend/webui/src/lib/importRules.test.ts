import { describe, expect, it } from 'vitest';
import type { BalanceCheck, CsvProfile, SectionResult } from '../api/imports';
import {
  bestCsvProfile,
  fileKindOf,
  isImportableFile,
  liveBalanceCheck,
  needsDuplicateBox,
  negateStatementBalances,
  openingBalanceDate,
  profileFitsHeaders,
  reconcileReasonText,
  statementFiguresOf,
} from './importRules';

describe('file kinds', () => {
  it.each([
    ['statement.QFX', 'ofx', true],
    ['x.ofx', 'ofx', true],
    ['Card.PDF', 'pdf', true],
    ['bank.csv', 'csv', true],
    ['export.txt', 'csv', false],
    ['export.TSV', 'csv', false],
    ['statement', 'ofx', false],
    ['backup.json', 'ofx', false],
  ])('%s reads as %s; importable by a drop: %s', (name, kind, importable) => {
    expect(fileKindOf(name)).toBe(kind);
    expect(isImportableFile(name)).toBe(importable);
  });
});

const format = (name: string, columnMapping: Record<string, string>, amountSignConvention = 'standard') =>
  ({ id: name, name, columnMapping, dateFormat: '2006-01-02', amountSignConvention }) as unknown as CsvProfile;

describe('fitting a saved spreadsheet format to headers', () => {
  const headers = ['Date', 'Payee', 'Amount', 'Debit', 'Memo'];
  it.each([
    ['date, payee and amount', format('a', { date: 'Date', payee: 'Payee', amount: 'Amount' }), true],
    ['a header compared exactly', format('a', { date: 'date', payee: 'Payee', amount: 'Amount' }), false],
    ['no amount column', format('a', { date: 'Date', payee: 'Payee' }), false],
    ['debit only, present', format('a', { date: 'Date', payee: 'Payee', debit: 'Debit' }, 'debit_credit'), true],
    ['a credit column the file lacks', format('a', { date: 'Date', payee: 'Payee', debit: 'Debit', credit: 'Credit' }, 'debit_credit'), false],
    ['neither debit nor credit', format('a', { date: 'Date', payee: 'Payee', amount: 'Amount' }, 'debit_credit'), false],
    ['a memo column the file lacks', format('a', { date: 'Date', payee: 'Payee', amount: 'Amount', memo: 'Notes' }), false],
    ['a memo column it has', format('a', { date: 'Date', payee: 'Payee', amount: 'Amount', memo: 'Memo' }), true],
    ['an account column the file lacks', format('a', { date: 'Date', payee: 'Payee', amount: 'Amount', accountRefColumn: 'Card' }), false],
    ['a Dr/Cr column the file lacks', format('a', { date: 'Date', payee: 'Payee', amount: 'Amount', side: 'Dr/Cr' }), false],
  ])('%s', (_, f, fits) => {
    expect(profileFitsHeaders(f, headers)).toBe(fits);
  });

  it('chooses the fitting format naming most columns, then the name first in order', () => {
    const three = format('Zed', { date: 'Date', payee: 'Payee', amount: 'Amount' });
    const four = format('Yak', { date: 'Date', payee: 'Payee', amount: 'Amount', memo: 'Memo' });
    const unfit = format('Aardvark', { date: 'Posted', payee: 'Payee', amount: 'Amount', memo: 'Memo' });
    expect(bestCsvProfile([three, four, unfit], headers)?.name).toBe('Yak');
    expect(bestCsvProfile([three, format('Bee', { date: 'Date', payee: 'Payee', amount: 'Amount' })], headers)?.name).toBe('Bee');
    expect(bestCsvProfile([unfit], headers)).toBeNull();
  });
});

describe('statement figures', () => {
  it.each([
    ['2025-03-01', '2025-02-28'],
    ['2024-03-01', '2024-02-29'],
    ['2025-01-01', '2024-12-31'],
    ['2025-07-15', '2025-07-14'],
    ['', null],
    ['2025-00-10', null],
    ['2025-03', null],
  ])('the day before %s is %s', (start, day) => {
    expect(openingBalanceDate({ statementStartDate: start })).toBe(day);
  });

  it.each<[string, SectionResult, unknown]>([
    ['a closing date but no closing balance', { statementDate: '2024-03-31' }, null],
    ['closing figures only', { statementDate: '2024-03-31', statementEndingBalanceCents: 0 }, { date: '2024-03-31', endingBalanceCents: 0 }],
    [
      'every figure',
      { statementDate: '2024-03-31', statementEndingBalanceCents: 500, statementStartDate: '2024-03-01', statementStartingBalanceCents: -20 },
      { date: '2024-03-31', endingBalanceCents: 500, startDate: '2024-03-01', startingBalanceCents: -20 },
    ],
  ])('%s', (_, result, figures) => {
    expect(statementFiguresOf(result)).toEqual(figures);
  });

  it('negates the balances it has and leaves a missing one missing', () => {
    const r: SectionResult = { reference: '4242', statementEndingBalanceCents: 123450 };
    expect(negateStatementBalances(r)).toEqual({ reference: '4242', statementEndingBalanceCents: -123450 });
    expect(r.statementEndingBalanceCents).toBe(123450);
  });
});

describe('why a statement was not reconciled', () => {
  const money = (c: number) => `$${(c / 100).toFixed(2)}`;
  it.each([
    ['setting_off', undefined, 'This ledger reconciles by hand.'],
    ['no_balances', undefined, 'The file gives no statement balance to check against.'],
    ['no_opening_balance', undefined, 'The statement does not say what the account held when it opened.'],
    ['mismatch', -1250, "What was imported is $12.50 away from the statement's closing balance."],
    ['opening_mismatch', 300, 'The statement opens $3.00 away from where the last reconciliation closed.'],
    ['overlap', undefined, 'Another reconciliation already covers part of this period.'],
    ['account_differs', -50000, "The account is $500.00 away from the statement's closing balance."],
    ['reconciled_differs', -500, "This day was reconciled at a balance $5.00 away from the statement's closing balance."],
    ['rows_missing', undefined, 'Some of its rows could not be read or do not add up to its balances, so the account cannot be checked against it.'],
    ['blocked', undefined, 'It could not be checked automatically.'],
    ['something new', undefined, 'It could not be checked automatically.'],
  ])('%s', (reason, deltaCents, text) => {
    expect(reconcileReasonText({ reason, deltaCents }, money)).toBe(text);
  });
});

describe('rows that can be ticked as duplicates', () => {
  it.each([
    ['new', false, 100, false],
    ['duplicate', true, 100, true],
    ['needs_review', false, -100, true],
    ['new', true, 100, true],
    ['duplicate', true, 0, false],
  ])('%s, excluded %s, amount %d: %s', (matchStatus, excluded, amountCents, box) => {
    expect(needsDuplicateBox({ matchStatus, excluded, amountCents })).toBe(box);
  });
});

describe("the statement's check as the review stands", () => {
  const check: BalanceCheck = { date: '2024-03-31', accountBalanceCents: 90000, closingBalanceCents: 200000, deltaCents: 110000, opening: { date: '2024-01-04', amountCents: 110000 } };
  const staged = [
    { id: 'a', date: '2024-03-05', amountCents: -10000, excluded: false },
    { id: 'b', date: '2024-03-20', amountCents: 100000, excluded: false },
    { id: 'c', date: '2024-03-21', amountCents: -500, excluded: true },
    { id: 'late', date: '2024-04-02', amountCents: 700, excluded: false },
  ];
  const now = (excluded: Record<string, boolean>) => staged.map((r) => ({ id: r.id, excluded: excluded[r.id] ?? r.excluded }));
  it.each([
    ['as staged', {}, false, 90000],
    ['a row left out', { a: true }, false, 100000],
    ['a duplicate taken in', { c: false }, false, 89500],
    ['a row after the statement left out', { late: true }, false, 90000],
    ['the offered opening set', {}, true, 200000],
    ['the offered opening set, then a row left out', { b: true }, true, 100000],
  ])('%s', (_, excluded, openingSet, balance) => {
    const got = liveBalanceCheck(check, staged, now(excluded), openingSet);
    expect([got.accountBalanceCents, got.deltaCents]).toEqual([balance, 200000 - balance]);
  });
});
