import { describe, expect, it } from 'vitest';
import { ApiError } from './api';
import { isTotalsMismatch, ReconcileReview, totalsMismatchText } from './reconcileReview.svelte';
import type { Candidate, ReconciliationResult } from '../api/reconciliation';
import { reconciliationApi } from '../api/reconciliation';

describe('a refused finish that is no fault to report', () => {
  it.each([
    ['409 with a numeric delta', new ApiError(409, 'selected transactions total 1 cents', { error: 'x', deltaCents: 5 }), true],
    ['409 with a delta of 0', new ApiError(409, 'x', { deltaCents: 0 }), true],
    ['409 already completed', new ApiError(409, 'reconciliation is already completed', { error: 'x' }), false],
    ['409 with a delta that is not a number', new ApiError(409, 'x', { deltaCents: '5' }), false],
    ['a server fault', new ApiError(500, 'internal error', { deltaCents: 5 }), false],
    ['no answer at all', new TypeError('Failed to fetch'), false],
  ])('%s', (_name, err, want) => {
    expect(isTotalsMismatch(err)).toBe(want);
  });
});

describe('a Finish refused because the totals differ', () => {
  it('says the totals in money, and reads the figures again', async () => {
    const err = new ApiError(409, 'selected transactions total 49472 cents; statement expects 46772 cents (delta -2700)', {
      error: 'selected transactions total 49472 cents; statement expects 46772 cents (delta -2700)',
      expectedCents: 46772,
      actualCents: 49472,
      deltaCents: -2700,
    });
    const words = 'The ticked transactions total $494.72; the statement expects $467.72 ($27.00 apart).';
    expect(totalsMismatchText(err)).toBe(words);
    expect(totalsMismatchText(new ApiError(409, 'x', { deltaCents: 150 }))).toBe('The ticked transactions and the statement are $1.50 apart.');

    let reads = 0;
    const r = new ReconcileReview({ ...reconciliationApi, get: async () => (reads++, result([cand('a', '2024-03-05', -270)])) });
    r.take(result([cand('a', '2024-03-05', -100)]), new Set(['a']));
    expect(await r.finishFailureText(err)).toBe(words);
    expect([reads, r.clearedCents]).toEqual([1, -270]);
    expect(await r.finishFailureText(new ApiError(409, 'reconciliation is already completed', {}))).toBe('reconciliation is already completed');
    expect(reads).toBe(1);
  });
});

const cand = (id: string, date: string, amountCents: number, status = 'cleared'): Candidate => ({ id, date, payee: id, amountCents, status });
const result = (candidates: Candidate[], start: string | null = '2024-03-01', end = '2024-03-31'): ReconciliationResult => ({
  reconciliation: {
    id: 'r1',
    accountId: 'a',
    statementDate: end,
    ...(start ? { statementStartDate: start } : {}),
    startingBalanceCents: 1000,
    statementEndingBalanceCents: 800,
    startedAt: '2024-04-01T00:00:00Z',
    source: 'manual',
  },
  candidates,
});

function review(answer: (body: unknown) => Promise<ReconciliationResult>) {
  return new ReconcileReview({ ...reconciliationApi, updateDates: (_id, body) => answer(body), updateBalances: (_id, body) => answer(body) });
}

describe('the review of a reconciliation in progress', () => {
  const all = [cand('feb', '2024-02-20', -50), cand('a', '2024-03-05', -100), cand('b', '2024-03-20', -100, 'pending')];

  it('counts ticked rows, hidden ones too, against the stored balances', () => {
    const r = review(async () => result(all));
    r.take(result(all), new Set(['feb', 'a', 'gone']));
    expect(r.shown.map((c) => c.id)).toEqual(['a', 'b']);
    expect([r.clearedCents, r.differenceCents]).toEqual([-150, -50]);
    expect(r.hiddenTicked).toBe(1);
    r.endingText = '12.00'; // typed, not yet stored
    expect(r.differenceCents).toBe(-50);
    r.toggle('b');
    expect(r.differenceCents).toBe(50);
    r.restrict = false;
    expect(r.hiddenTicked).toBe(0);
  });

  it('an earlier end date drops the ticks of rows that left; a refused one puts the dates back', async () => {
    let answer: () => Promise<ReconciliationResult> = async () => result(all.slice(0, 2), '2024-03-01', '2024-03-10');
    const r = review(() => answer());
    r.take(result(all), new Set(['a', 'b']));
    r.statementDate = '2024-03-10';
    await r.updateDates();
    expect([...r.ticked]).toEqual(['a']);
    r.statementDate = '2024-02-01';
    answer = async () => {
      throw new ApiError(400, 'statement start date must be on or before the statement date', {});
    };
    await r.updateDates();
    expect([r.datesError, r.statementDate, r.datesBusy]).toEqual(['statement start date must be on or before the statement date', '2024-03-10', false]);
    r.statementDate = '';
    await r.updateDates();
    expect(r.datesError).toBe('Statement date is required');
  });

  it('balances must read as money before they are sent', async () => {
    const sent: unknown[] = [];
    const r = review(async (body) => (sent.push(body), result(all)));
    r.take(result(all), new Set());
    r.startingText = '12.345';
    await r.updateBalances();
    expect([r.balancesError, sent.length]).toEqual(['Enter a valid starting balance, e.g. 1234.56', 0]);
    r.startingText = '-1,234.5';
    r.endingText = '7';
    await r.updateBalances();
    expect(sent).toEqual([{ startingBalanceCents: -123450, statementEndingBalanceCents: 700 }]);
  });
});
