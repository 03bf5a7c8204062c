import { describe, expect, it } from 'vitest';
import type { Reconciliation } from '../api/reconciliation';
import { historyRows, initialTicks, neighbours, suggestedStartDate, suggestedStartingBalance, unreconciledInPeriod } from './reconcileHistory';

const rec = (id: string, start: string | null, end: string, done = true, startingCents = 0, endingCents = 0): Reconciliation => ({
  id,
  accountId: 'a',
  statementDate: end,
  ...(start ? { statementStartDate: start } : {}),
  startingBalanceCents: startingCents,
  statementEndingBalanceCents: endingCents,
  startedAt: '2024-01-01T00:00:00Z',
  ...(done ? { completedAt: end + 'T12:00:00Z' } : {}),
  source: 'manual',
});
const txn = (date: string, status = 'cleared', amountCents = -100) => ({ date, status, amountCents });

const march = rec('mar', '2024-03-01', '2024-03-31');
const april = rec('apr', '2024-04-01', '2024-04-30');
const may = rec('may', '2024-05-01', '2024-05-31');
const aprilNoStart = rec('apr-import', null, '2024-04-30');

// Each row as text, latest first: a statement by its id, a gap as "gap".
const layout = (history: Reconciliation[], txns: ReturnType<typeof txn>[]) => historyRows(history, txns).map((r) => (r.kind === 'statement' ? r.rec.id : r.kind));

describe('missing statements in the history', () => {
  it.each([
    ['nothing after the latest statement', [march], [txn('2024-03-10')], ['mar']],
    ['a transaction after the latest statement', [march], [txn('2024-04-02')], ['gap-after', 'mar']],
    ['reconciled and zero transactions do not count', [march], [txn('2024-04-02', 'reconciled'), txn('2024-04-03', 'cleared', 0)], ['mar']],
    ['adjoining statements leave no gap', [march, april], [txn('2024-03-15', 'reconciled'), txn('2024-04-10')], ['apr', 'mar']],
    ['a month between two statements', [march, may], [txn('2024-04-10')], ['may', 'gap-after', 'mar']],
    ['transactions of the later period itself are no gap', [march, may], [txn('2024-05-10')], ['may', 'mar']],
    // A later statement without a start date bounds the gap by its statement date, not by nothing.
    ['later row without start date: this month is not between them', [march, aprilNoStart], [txn('2024-12-01')], ['gap-after', 'apr-import', 'mar']],
    ['later row without start date: its own period counts', [march, aprilNoStart], [txn('2024-04-15')], ['apr-import', 'gap-after', 'mar']],
    ['before the oldest statement', [april], [txn('2024-03-15')], ['apr', 'gap-before']],
    ['before the oldest, but an earlier one ends the day before', [march, april], [txn('2024-02-15')], ['apr', 'mar', 'gap-before']],
    ['the oldest without a start date has nothing before it', [aprilNoStart], [txn('2024-01-15')], ['apr-import']],
  ])('%s', (_name, history, txns, want) => {
    expect(layout(history, txns)).toEqual(want);
  });
});

describe('what a new statement is filled with', () => {
  const done = rec('done', '2024-03-01', '2024-03-31', true, 10000, 12345);
  const open = rec('open', '2024-04-01', '2024-04-30', false, 12345, 50000);
  it.each([
    ['no history: the query', [], '2024-02-01', '10.00', '2024-02-01', '10.00'],
    ['no history, no query', [], '', '', '', ''],
    ['the latest completed one wins over the query', [done], '2024-02-01', '10.00', '2024-04-01', '123.45'],
    ['one in progress is passed over', [open, done], '', '', '2024-04-01', '123.45'],
  ])('%s', (_name, history, queryStart, queryBalance, wantStart, wantBalance) => {
    const start = suggestedStartDate(history, queryStart);
    expect(start).toBe(wantStart);
    expect(suggestedStartingBalance(history, start, queryBalance)).toBe(wantBalance);
  });

  it('locks to completed neighbours only, by the adjoining days', () => {
    const next = rec('next', '2024-05-01', '2024-05-31', true, 70000, 80000);
    const history = [done, next, rec('wip', '2024-06-01', '2024-06-30', false)];
    expect(neighbours(history, '2024-04-01', '2024-04-30')).toEqual({ previous: done, next });
    expect(neighbours(history, '2024-04-02', '2024-04-29')).toEqual({ previous: undefined, next: undefined });
    expect(neighbours(history, '', '2024-05-31').next).toBeUndefined();
  });
});

describe('ticks when a review starts', () => {
  const candidates = [
    { id: 'c1', status: 'cleared' },
    { id: 'p1', status: 'pending' },
    { id: 'c2', status: 'cleared' },
  ];
  it.each([
    ['no hand-over: the cleared ones', null, ['c1', 'c2']],
    ['an empty hand-over: the cleared ones', [], ['c1', 'c2']],
    ['handed-over ids only, pending or not', ['p1', 'c2'], ['c2', 'p1']],
    ['handed-over ids that are not candidates are left out', ['gone', 'p1'], ['p1']],
  ])('%s', (_name, pending, want) => {
    expect([...initialTicks(candidates, pending)].sort()).toEqual(want);
  });

  // An account's opening balance is cleared and dated before the first statement.
  const dated = [
    { id: 'opening', status: 'cleared', date: '2026-10-31' },
    { id: 'first', status: 'cleared', date: '2026-11-01' },
    { id: 'later', status: 'cleared', date: '2026-11-20' },
  ];
  it.each([
    ['cleared rows before the start date', null, '2026-11-01', ['first', 'later']],
    ['handed-over rows before the start date', ['opening', 'later'], '2026-11-01', ['later']],
    ['no start date: every cleared row', null, undefined, ['first', 'later', 'opening']],
  ])('%s are not ticked', (_name, pending, start, want) => {
    expect([...initialTicks(dated, pending, start)].sort()).toEqual(want);
  });
});

describe('unreconciled transactions of a period', () => {
  const t = [
    txn('2024-02-29'),
    txn('2024-03-01', 'pending', 500),
    txn('2024-03-15', 'reconciled'),
    txn('2024-03-20', 'cleared', 0),
    txn('2024-03-31'),
    txn('2024-04-01'),
  ];
  it.each([
    ['both ends included, reconciled and 0.00 left out', march, ['2024-03-01', '2024-03-31']],
    ['no start date: everything up to the statement date', aprilNoStart, ['2024-02-29', '2024-03-01', '2024-03-31', '2024-04-01']],
  ])('%s', (_name, r, want) => {
    expect(unreconciledInPeriod(r, t).map((x) => x.date)).toEqual(want);
  });
});
