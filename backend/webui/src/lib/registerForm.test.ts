import { afterEach, describe, expect, it, vi } from 'vitest';
import { api, ApiError } from './api';
import { changedFieldWords, editFieldsOf, errorText, rebaseEdit, registerEmptyText, staleEditText, restoreBody, tabOrder, transactionBody } from './registerForm';
import type { Transaction } from '../api/transactions';

describe('errorText', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it("says a save that got no answer (the server restarting) in the app's words, not the browser's", async () => {
    vi.useFakeTimers();
    vi.stubGlobal('fetch', vi.fn().mockRejectedValue(new TypeError('Failed to fetch')));
    // The change is sent again a few times, a few seconds apart, before the page hears of it.
    const settled = api.put('/transactions/1', { memo: 'typed' }).catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(15_000);
    const err = await settled;
    expect(errorText(err, 'Failed to save transaction')).toBe('No answer from the server: try again in a moment.');
    // A fault of the page's own is not mistaken for the server's absence.
    expect(errorText(new TypeError('x is undefined'), 'Failed to save transaction')).toBe('x is undefined');
  });
});

describe('registerEmptyText', () => {
  it.each([
    [0, '', 'No transactions yet.', 'No transactions yet.'],
    [0, 'rent', 'No transactions yet.', 'No transactions yet.'],
    [3, 'rent', 'No transactions yet.', 'No transactions match "rent".'],
  ])('%i rows, filter %j', (count, filter, none, expected) => {
    expect(registerEmptyText(count, filter, none)).toBe(expected);
  });
});

describe('transactionBody', () => {
  const form = { date: '2026-03-01', payee: '  Grocer ', memo: '', status: 'cleared', envelopeSplits: [{ envelopeId: 'food', amount: '' }] };

  it('trims the payee, leaves out a blank memo and gives the whole amount to a single envelope', () => {
    expect(transactionBody({ ...form, memo: '   ' }, -4250)).toEqual({
      date: '2026-03-01',
      payee: 'Grocer',
      amountCents: -4250,
      status: 'cleared',
      envelopeAllocations: [{ envelopeId: 'food', amountCents: -4250 }],
    });
  });

  it('keeps a memo, trimmed', () => {
    expect(transactionBody({ ...form, memo: ' weekly shop ' }, -4250).memo).toBe('weekly shop');
  });
});

describe('an edit refused as stale', () => {
  const paycheck: Transaction = {
    id: 'pay',
    accountId: 'chk',
    date: '2026-03-01',
    payee: 'Employer',
    memo: null,
    amountCents: 200000,
    status: 'pending',
    version: 1,
    envelopeAllocations: [{ id: 'a', envelopeId: 'income', amountCents: 200000 }],
  };
  // Meanwhile another member stuffed food from it and cleared it.
  const theirs: Transaction = {
    ...paycheck,
    status: 'cleared',
    version: 2,
    envelopeAllocations: [
      { id: 'b', envelopeId: 'income', amountCents: 100000 },
      { id: 'c', envelopeId: 'food', amountCents: 100000 },
    ],
  };
  const opened = editFieldsOf(paycheck);
  const fresh = editFieldsOf(theirs);

  it('keeps what was typed and takes every other field from the row read again', () => {
    const typed = { ...opened, accountId: 'chk', memo: 'March', payee: 'Employer Ltd' };
    expect(rebaseEdit(typed, opened, fresh)).toEqual({ ...fresh, accountId: 'chk', memo: 'March', payee: 'Employer Ltd' });
    // Splits the person changed stay theirs; a status they chose stays too.
    const own = { ...typed, status: 'pending', envelopeSplits: [{ envelopeId: 'income', amount: '' }, { envelopeId: 'rent', amount: '-1.00' }] };
    expect(rebaseEdit(own, opened, { ...fresh, status: 'pending' })).toEqual({ ...own, status: 'pending' });
    expect(rebaseEdit({ ...own, status: 'cleared' }, opened, fresh).envelopeSplits).toBe(own.envelopeSplits);
  });

  it('says what the other member changed and what to do', () => {
    expect(changedFieldWords(opened, fresh)).toEqual(['the status', 'the envelopes']);
    expect(changedFieldWords(opened, opened)).toEqual([]);
    const err = new ApiError(409, 'record was changed by someone else', {
      code: 'version_conflict',
      error: 'record was changed by someone else',
      changedBy: { id: '', email: 'bo@example.com' },
    });
    expect(staleEditText(err, changedFieldWords(opened, fresh))).toBe(
      'record was changed by someone else. bo@example.com changed the status and the envelopes; the row shows that change, and what you typed is kept. ' +
        'Save again to replace it with yours, or Cancel to keep it.',
    );
    expect(staleEditText(new ApiError(409, 'record was changed by someone else', { code: 'version_conflict' }), [])).toBe(
      'record was changed by someone else. Save again to replace it with yours, or Cancel to keep it.',
    );
    // Another member is named whoever is signed in here; the member's own change from another tab is told as theirs.
    expect(staleEditText(err, ['the memo'], 'ann@example.com')).toMatch(/^record was changed by someone else\. bo@example\.com changed the memo;/);
    expect(staleEditText(err, ['the memo'], 'Bo@Example.com')).toBe(
      'This row was changed in your other tab or window since this one showed it. Your other tab or window changed the memo; the row shows that change, and what you typed is kept. ' +
        'Save again to replace it with yours, or Cancel to keep it.',
    );
  });
});

describe('Tab in a form row', () => {
  // Controls as the row's cells hold them: [place of the cell, cell index, control index].
  const controls = [
    { el: 'date', key: [1, 0, 0] },
    { el: 'payee', key: [3, 1, 0] },
    { el: 'memo', key: [6, 2, 0] },
    { el: 'status', key: [7, 3, 0] },
    { el: 'envelope', key: [5, 4, 0] },
    { el: 'add split', key: [5, 4, 1] },
    { el: 'amount', key: [4, 5, 0] },
    { el: 'save', key: [8, 6, 0] },
  ];
  it('goes date, payee, amount, envelope, memo, status, save, and back the same way', () => {
    const forward: (string | null)[] = [];
    for (let at: string | null = 'date'; at; at = tabOrder(controls, at, false)) forward.push(at);
    expect(forward).toEqual(['date', 'payee', 'amount', 'envelope', 'add split', 'memo', 'status', 'save']);
    const backward: (string | null)[] = [];
    for (let at: string | null = 'save'; at; at = tabOrder(controls, at, true)) backward.push(at);
    expect(backward).toEqual([...forward].reverse());
  });
  it('leaves the ends, and focus outside the row, to the browser', () => {
    expect(tabOrder(controls, 'save', false)).toBeNull();
    expect(tabOrder(controls, 'date', true)).toBeNull();
    expect(tabOrder(controls, 'elsewhere', false)).toBeNull();
  });
});

describe('what Undo adds back after a delete', () => {
  const row = (over: Partial<Transaction> = {}): Transaction => ({
    id: 't1',
    accountId: 'a',
    date: '2026-03-05',
    payee: 'Bakery',
    memo: 'cake',
    amountCents: -800,
    status: 'cleared',
    sources: ['manual'],
    envelopeAllocations: [
      { id: 's1', envelopeId: 'g', amountCents: -500 },
      { id: 's2', envelopeId: null, amountCents: -300 },
    ],
    version: 3,
    ...over,
  });
  it('a row typed by hand comes back with its fields and splits', () => {
    expect(restoreBody(row())).toEqual({
      date: '2026-03-05',
      payee: 'Bakery',
      memo: 'cake',
      amountCents: -800,
      status: 'cleared',
      envelopeAllocations: [{ envelopeId: 'g', amountCents: -500 }, { amountCents: -300 }],
    });
    expect(restoreBody(row({ sources: null, memo: null }))?.memo).toBeUndefined();
  });
  it.each([
    ['an imported row', { sources: ['manual', 'csv'] }],
    ['a transfer leg', { transferAccountName: 'Savings', transferGroupId: 'g1' }],
    ['a row with a receipt', { receiptId: 'r1' }],
  ])('%s has no Undo', (_, over) => {
    expect(restoreBody(row(over as Partial<Transaction>))).toBeNull();
  });
});
