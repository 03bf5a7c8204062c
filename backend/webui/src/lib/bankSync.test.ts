import { describe, expect, it } from 'vitest';
import { ApiError } from './api';
import { bankDifference, errorMessage, guessAccountType, nothingToDecideText, reviewGroups, shortNumber } from './bankSync';
import type { ReviewItem } from '../api/simplefin';

describe('errorMessage', () => {
  it.each([
    ['a refused early sync names the wait', new ApiError(429, 'a sync ran a moment ago', { error: 'a sync ran a moment ago', retryAfterSeconds: 42 }), 'A sync ran a moment ago. Try again in 42 seconds.'],
    ['a 429 without the count is the server text', new ApiError(429, 'Too many requests; try again shortly.', undefined), 'Too many requests; try again shortly.'],
    ['a count on another status is not a wait', new ApiError(409, 'a sync is already running for this book', { retryAfterSeconds: 5 }), 'a sync is already running for this book'],
    ['a server answer without text', new ApiError(500, '', undefined), 'Couldn’t'],
    ['any other error with a message', new TypeError('Failed to fetch'), 'Couldn’t (Failed to fetch)'],
    ['an error without a message', new Error(''), 'Couldn’t'],
    ['not an error at all', 'boom', 'Couldn’t'],
  ])('%s', (_, err, text) => {
    expect(errorMessage(err, 'Couldn’t')).toBe(text);
  });
});

describe('the account type a bank name suggests', () => {
  it.each([
    ['Rewards Visa', 'credit_card'],
    ['PLATINUM MASTERCARD', 'credit_card'],
    ['Amex Gold', 'credit_card'],
    ['Credit Line', 'credit_card'],
    ['Card savings', 'credit_card'],
    ['Joint Savings', 'savings'],
    ['High-yield SAVING', 'savings'],
    ['Everyday Checking', 'checking'],
    ['', 'checking'],
  ])('%s', (name, type) => {
    expect(guessAccountType(name)).toBe(type);
  });
});

describe('short account numbers and the book-versus-bank difference', () => {
  it.each([
    ['ACT-12345678', '…5678'],
    ['12345', '…2345'],
    ['1234', '1234'],
    ['', ''],
  ])('%s reads %s', (id, short) => {
    expect(shortNumber(id)).toBe(short);
  });

  it.each([
    [{ balanceCents: 10000, bookBalanceCents: 15000 }, 5000],
    [{ balanceCents: -2500, bookBalanceCents: -2500 }, 0],
    [{ balanceCents: 0, bookBalanceCents: -1 }, -1],
    [{ bookBalanceCents: 100 }, undefined],
    [{ balanceCents: 100 }, undefined],
  ])('%j gives %s', (a, diff) => {
    expect(bankDifference(a)).toBe(diff);
  });
});

describe('review groups', () => {
  const item = (id: string, kind: string) => ({ id, kind }) as ReviewItem;

  it('come in the fixed order of kinds, empty ones left out, the server order kept within one', () => {
    const groups = reviewGroups([
      item('b1', 'balance_diff'),
      item('h1', 'hold_gone'),
      item('l1', 'transfer_leg_diff'),
      item('t1', 'transfer'),
      item('r1', 'reconciled_diff'),
      item('d1', 'duplicate'),
      item('t2', 'transfer'),
      item('x', 'other'),
    ]);
    expect(groups.map((g) => [g.title, g.items.map((i) => i.id)])).toEqual([
      ['Likely duplicates', ['d1']],
      ['Possible transfers', ['t1', 't2']],
      ['Reconciled transactions the bank reports differently', ['r1']],
      ['Transfers the bank reports for another amount', ['l1']],
      ['Holds the bank no longer reports', ['h1']],
      ["Accounts apart from the bank's balance", ['b1']],
    ]);
    expect(reviewGroups([item('t1', 'transfer')]).map((g) => g.kind)).toEqual(['transfer']);
  });
});

describe('the results page with nothing to decide', () => {
  it.each([
    [undefined, true],
    ['ok', true],
    ['partial', false],
    ['failed', false],
    ['running', false],
  ])('after a run that ended %s, it says the book holds everything: %s', (outcome, complete) => {
    const text = nothingToDecideText(outcome);
    expect(text.startsWith('Nothing needs a decision.')).toBe(true);
    expect(text.includes('Everything the bank reported is in the book.')).toBe(complete);
  });
});
