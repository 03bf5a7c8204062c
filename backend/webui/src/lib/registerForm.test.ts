import { describe, expect, it } from 'vitest';
import { registerEmptyText, transactionBody } from './registerForm';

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
