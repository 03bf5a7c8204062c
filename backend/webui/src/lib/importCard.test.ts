import { describe, expect, it } from 'vitest';
import type { SectionResult, StagedRow } from '../api/imports';
import type { Account } from '../api/records';
import {
  accountOptions,
  alreadyImportedText,
  cardBadge,
  cardCounts,
  cardNote,
  cardSign,
  cardTitle,
  choiceValid,
  committedBefore,
  quietLine,
  countsLine,
  newCard,
  offerState,
  reconcileQuery,
  statementLine,
  summaryKind,
} from './importCard';

const acct = (id: string, type = 'checking', isArchived = false) => ({ id, name: id.toUpperCase(), type, isArchived }) as Account;
const ready = (more: SectionResult = {}) => ({ account: acct('a'), batch: { id: 'b' } as SectionResult['batch'], ...more });
const row = (amountCents: number, excluded = false, matchStatus = 'new') => ({ id: String(Math.random()), date: '2024-03-01', payee: 'x', amountCents, excluded, matchStatus }) as StagedRow;

describe('a new card', () => {
  it.each<[string, SectionResult, string, string, string, string]>([
    ['ready', ready({ reference: 'r1' }), 'r1', 'ready', '', 'checking'],
    ['unmatched with a suggested name', { suggestedName: 'Card 4242', suggestedType: 'credit_card' }, '__file__', 'unmatched', '__create__', 'credit_card'],
    ['ambiguous', { resolution: 'ambiguous', suggestedName: 'X' }, '__file__', 'unmatched', '', 'checking'],
    ['an account without a batch', { account: acct('a') }, '__file__', 'unmatched', '', 'checking'],
  ])('%s', (_, result, key, phase, choice, type) => {
    const c = newCard(result);
    expect([c.key, c.phase, c.choice, c.newType, c.opening.state, c.sortKey, c.sortDir]).toEqual([key, phase, choice, type, 'none', 'date', 'asc']);
  });
});

describe('what a card shows', () => {
  it.each<[SectionResult, string]>([
    [ready(), 'A'],
    [{ reference: 'bank:111:99001234' }, 'Account ending 1234'],
    [{}, 'This file'],
  ])('title of %o: %s', (result, title) => {
    expect(cardTitle(result)).toBe(title);
  });

  it.each<[ReturnType<typeof newCard>['phase'], boolean, string, string]>([
    ['unmatched', false, 'needs an account', 'ask'],
    ['imported', false, 'imported', 'done'],
    ['discarded', false, 'left out', 'quiet'],
    ['ready', true, 'new account', 'done'],
    ['ready', false, 'matched', 'quiet'],
  ])('badge of a %s card (created %s): %s', (phase, created, text, tone) => {
    expect(cardBadge({ phase, result: { created } })).toEqual({ text, tone });
  });

  const accounts = [acct('a'), acct('card', 'credit_card'), acct('old', 'checking', true)];
  it.each<[string, string, string, string, number]>([
    ['a PDF shown for a new credit card', 'pdf', '__create__', 'credit_card', -1],
    ['a PDF for a chosen credit card', 'pdf', 'card', 'checking', -1],
    ['a PDF for a checking account', 'pdf', 'a', 'credit_card', 1],
    ['a bank export for a credit card', 'ofx', 'card', 'checking', 1],
  ])('sign: %s', (_, format, choice, newType, sign) => {
    expect(cardSign({ choice, newType, result: {} }, format, accounts)).toBe(sign);
  });

  it('offers a new account and every other open account, or the candidates of an ambiguous part', () => {
    const labels = (o: { label: string }[]) => o.map((x) => x.label);
    expect(labels(accountOptions({ phase: 'ready', result: ready() }, accounts))).toEqual(['Create a new account', 'CARD']);
    const ambiguous = { resolution: 'ambiguous', candidates: [acct('x'), acct('y')] };
    expect(labels(accountOptions({ phase: 'unmatched', result: ambiguous }, accounts))).toEqual(['Create a new account', 'X', 'Y']);
    expect([choiceValid({ choice: '__create__', newName: '  ' }), choiceValid({ choice: '__create__', newName: 'N' }), choiceValid({ choice: '', newName: 'N' })]).toEqual([
      false,
      true,
      false,
    ]);
  });

  it.each([
    [[row(100), row(-5)], '2 of 2 will be imported.', false],
    [[row(100), row(-5, true, 'duplicate'), row(0, true, 'duplicate')], '1 of 3 will be imported; 1 marked as a duplicate; 1 with no amount left out.', true],
    [[row(1, true), row(2, true), row(3, false, 'needs_review')], '1 of 3 will be imported; 2 marked as duplicates.', true],
    [[], '0 of 0 will be imported.', false],
  ])('counts of %#: %s', (staged, line, column) => {
    const c = cardCounts(staged);
    expect(countsLine(c)).toBe(line);
    expect(c.duplicateColumn).toBe(column);
  });

  const from = acct('a');
  it.each<[string, ReturnType<typeof newCard>['phase'], SectionResult, string]>([
    ['a defaulted ready card', 'ready', ready({ defaulted: true }), 'The file does not say which account it is for, so it is going to the one you started from.'],
    [
      'a defaulted card of a bank account linked to none',
      'ready',
      ready({ defaulted: true, reference: 'bank:9:000123456789' }),
      "The file's account …6789 is linked to no account here yet, so it is going to the one you started from.",
    ],
    ['a part for another account', 'ready', ready({ account: acct('b') }), 'You started from A, but this file is for B, so that is where it is going.'],
    ['a part for a new account', 'ready', ready({ account: acct('b'), created: true }), ''],
    ['a part for the account started from', 'ready', ready(), ''],
    ['an unmatched part', 'unmatched', { account: acct('b') }, ''],
  ])('note of %s', (_, phase, result, note) => {
    expect(cardNote({ phase, result }, from)).toBe(note);
  });

  it.each<[ReturnType<typeof newCard>['phase'], SectionResult, number, string]>([
    ['ready', { statementDate: '2024-03-31' }, 1, 'd:2024-03-31'],
    [
      'unmatched',
      { statementStartDate: '2024-03-01', statementDate: '2024-03-31', statementStartingBalanceCents: -100, statementEndingBalanceCents: 500 },
      -1,
      'd:2024-03-01 – d:2024-03-31 · opened m:100 · closed m:-500',
    ],
    ['ready', { statementDate: '2024-03-31', statementEndingBalanceCents: 500 }, -1, 'd:2024-03-31 · closed m:500'],
    ['ready', {}, 1, ''],
  ])('statement line of a %s card', (phase, result, sign, line) => {
    expect(statementLine({ phase, result }, sign, (c) => `m:${c}`, (d) => `d:${d}`)).toBe(line);
  });
});

describe('the summary and the hand-over to reconciliation', () => {
  it.each<[ReturnType<typeof newCard>['phase'], string | undefined, string]>([
    ['discarded', 'reconciled', 'out'],
    ['imported', 'reconciled', 'reconciled'],
    ['imported', 'already', 'already'],
    ['imported', 'offered', 'offered'],
    ['imported', 'none', 'quiet'],
    ['imported', undefined, 'quiet'],
  ])('a %s card with outcome %s is %s', (phase, state, kind) => {
    expect(summaryKind({ phase, reconciliation: state ? { state } : null })).toBe(kind);
  });

  it.each<[SectionResult, Record<string, string>]>([
    [
      { statementDate: '2024-03-31', statementStartDate: '2024-03-01', statementStartingBalanceCents: -5, statementEndingBalanceCents: 123450 },
      { statementDate: '2024-03-31', statementStartDate: '2024-03-01', statementStartingBalance: '-0.05', statementEndingBalance: '1234.50' },
    ],
    [{ statementDate: '2024-03-31', statementEndingBalanceCents: 0 }, { statementDate: '2024-03-31', statementEndingBalance: '0.00' }],
    [{}, {}],
  ])('query of %o', (result, query) => {
    expect(reconcileQuery(result)).toEqual(query);
  });

  it.each([
    [{ existing: { date: '2024-02-29', amountCents: 100 }, requiresApproval: true }, 100, 'offer'],
    [{ existing: { date: '2024-02-29', amountCents: 100 }, requiresApproval: false }, 100, 'set'],
    [{}, 0, 'none'],
    [{}, 100, 'offer'],
  ])('opening offer of %o at %d: %s', (preview, starting, state) => {
    expect(offerState(preview, starting)).toBe(state);
  });
});

describe('a commit', () => {
  it('sent again after its batch was committed shows the transactions the rows became', () => {
    const staged = [
      { ...row(-500), committedTransactionId: 't1' },
      row(-700, true, 'duplicate'),
      { ...row(-900), committedTransactionId: 't2' },
    ];
    expect(committedBefore(staged)).toEqual({ committedCount: 2, alreadyImportedCount: 0, transactionIds: ['t1', 't2'] });
    expect(committedBefore([])).toEqual({ committedCount: 0, alreadyImportedCount: 0, transactionIds: [] });
  });

  it('sent again counts the included rows another import had brought in, and tells no empty period', () => {
    // Three included rows of which the first commit wrote none: another
    // import had them; a row left out and a zero line are no part of it.
    const staged = [row(-500), row(-700), row(-900), row(-100, true, 'duplicate'), row(0)];
    const done = committedBefore(staged);
    expect(done).toEqual({ committedCount: 0, alreadyImportedCount: 3, transactionIds: [] });
    expect(alreadyImportedText(done.alreadyImportedCount ?? 0)).toBe(
      '3 more were already in the account (another import brought them in) and were not added again.',
    );
    expect(quietLine({ committedCount: 0, alreadyImportedCount: 3 })).toBe('');
    expect(quietLine({ committedCount: 0, alreadyImportedCount: 0 })).toBe('No transactions in the period, so nothing to reconcile.');
  });

  it.each([
    [0, ''],
    [1, '1 more was already in the account (another import brought it in) and was not added again.'],
    [3, '3 more were already in the account (another import brought them in) and were not added again.'],
  ])('that left out %d rows as already imported says %j', (n, words) => {
    expect(alreadyImportedText(n)).toBe(words);
  });
});
