import { describe, expect, it } from 'vitest';
import { checkForm, mergeNarrowedOrder, moveEntry, newForm, signedAmountText, type LineItemForm } from './lineItemForm';

describe('the amount field keeps the sign of its kind', () => {
  it.each([
    ['expense', '50', '-50'],
    ['expense', '-50', '-50'],
    ['expense', '', ''],
    ['income', '-50', '50'],
    ['income', '50', '50'],
  ] as const)('%s form: %j shows %j', (kind, typed, shown) => {
    expect(signedAmountText(typed, kind)).toBe(shown);
  });
});

describe('checks before saving', () => {
  const form = (over: Partial<LineItemForm>): LineItemForm => ({ ...newForm('2025-03-01', 'env'), amount: '-120.50', ...over });
  it.each([
    ['an unreadable amount', 'expense', { amount: 'abc' }, '', 'Enter a valid amount.'],
    ['zero', 'expense', { amount: '0' }, '', 'Enter a valid amount.'],
    ['a positive expense', 'expense', { amount: '5' }, '', 'Enter a valid amount.'],
    ['a negative income', 'income', { amount: '-5' }, '', 'Enter a valid amount.'],
    ['no envelope', 'expense', { envelopeId: '' }, '  ', 'An envelope is required.'],
    ['a fill unit without value', 'expense', { fillUnit: 'month', fillValue: '' }, '', 'Enter a valid fill period value, or clear the fill period unit.'],
    ['a fill value of 0', 'expense', { fillUnit: 'month', fillValue: 0 }, '', 'Enter a valid fill period value, or clear the fill period unit.'],
  ] as const)('refuses %s', (_, kind, over, typed, error) => {
    expect(checkForm(form(over as Partial<LineItemForm>), kind, typed)).toEqual({ error });
  });

  it('sends a fill only with its unit, and leaves out empty name and end date', () => {
    expect(checkForm(form({ fillValue: 2 }), 'expense', '')).toEqual({
      body: { envelopeId: 'env', amountCents: -12050, periodValue: 1, periodUnit: 'year', startDate: '2025-03-01' },
    });
    expect(checkForm(form({ fillUnit: 'month', fillValue: '2', name: ' Rent ', endDate: '2025-12-31' }), 'expense', '')).toEqual({
      body: { envelopeId: 'env', name: 'Rent', amountCents: -12050, periodValue: 1, periodUnit: 'year', fillValue: 2, fillUnit: 'month', startDate: '2025-03-01', endDate: '2025-12-31' },
    });
  });

  it('lets a typed envelope name stand in for a chosen envelope', () => {
    expect(checkForm(form({ envelopeId: '' }), 'expense', 'Pets')).toHaveProperty('body.envelopeId', '');
  });
});

describe('priority order after a drag', () => {
  it('moves an entry to the drop position', () => {
    expect(moveEntry(['a', 'b', 'c', 'd'], 2, 0)).toEqual(['c', 'a', 'b', 'd']);
    expect(moveEntry(['a', 'b', 'c', 'd'], 0, 2)).toEqual(['b', 'c', 'a', 'd']);
  });

  it("writes a narrowed envelope's new order into the places its items hold", () => {
    // x1, x2, x3 belong to the narrowed envelope; o1, o2 to others.
    expect(mergeNarrowedOrder(['x1', 'o1', 'x2', 'o2', 'x3'], ['x3', 'x1', 'x2'])).toEqual(['x3', 'o1', 'x1', 'o2', 'x2']);
  });
});
