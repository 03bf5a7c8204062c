import { afterEach, describe, expect, it, vi } from 'vitest';
import { api } from './api';
import { errorText, registerEmptyText, transactionBody } from './registerForm';

describe('errorText', () => {
  afterEach(() => vi.unstubAllGlobals());

  it("says a save that got no answer (the server restarting) in the app's words, not the browser's", async () => {
    vi.stubGlobal('fetch', vi.fn().mockRejectedValue(new TypeError('Failed to fetch')));
    const err = await api.put('/transactions/1', { memo: 'typed' }).catch((e: unknown) => e);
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
