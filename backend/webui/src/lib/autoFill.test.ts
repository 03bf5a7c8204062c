import { describe, expect, it, vi } from 'vitest';
import type { AutoFillPlan } from '../api/budgets';
import { ApiError } from './api';
import { allKeys, entryKey, leftUndone, tickedEntries, totalLine, untickedLine } from './autoFill';
import { AutoFillStore } from '../stores/autoFill.svelte';

const plan: AutoFillPlan = {
  entries: [
    { budgetLineItemId: 'rent', envelopeId: 'e1', envelopeName: 'Rent', date: '2025-01-01', amountCents: 50000 },
    { budgetLineItemId: 'food', envelopeId: 'e2', envelopeName: 'Food', date: '2025-01-01', amountCents: 12000 },
    { budgetLineItemId: 'rent', envelopeId: 'e1', envelopeName: 'Rent', date: '2025-02-01', amountCents: 50000 },
  ],
  totalAmountCents: 112000,
  incomeBalanceBeforeCents: 150000,
  incomeBalanceAfterCents: 38000,
  fullyCaughtUp: true,
};

describe('Stuff by Budget totals', () => {
  it('tells entries apart by line item and date, and totals what is ticked', () => {
    const ticked = new Set([entryKey(plan.entries[2]!), entryKey(plan.entries[1]!)]);
    expect(totalLine(plan, ticked, false)).toBe('Total to transfer: $620.00 (2 of 3) — Income $1,500.00 → $880.00');
    expect(tickedEntries(plan, ticked)).toEqual([
      { budgetLineItemId: 'food', date: '2025-01-01' },
      { budgetLineItemId: 'rent', date: '2025-02-01' },
    ]);
  });

  it.each([
    // The answer to an apply of some of the fills says "not caught up": the ones left are due, Income was not short.
    ['one of three left unticked', plan, { ...plan, entries: plan.entries.slice(0, 2), fullyCaughtUp: false }, true, { incomeShort: false, leftUnticked: 1 }],
    ['all made', plan, { ...plan, fullyCaughtUp: true }, true, { incomeShort: false, leftUnticked: 0 }],
    ['Income short in the preview, all ticked', { ...plan, fullyCaughtUp: false }, { ...plan, fullyCaughtUp: false }, true, { incomeShort: true, leftUnticked: 0 }],
    ['Income short and one unticked', { ...plan, fullyCaughtUp: false }, { ...plan, entries: plan.entries.slice(1), fullyCaughtUp: false }, true, { incomeShort: true, leftUnticked: 1 }],
    ['a preview short of Income', null, { ...plan, fullyCaughtUp: false }, false, { incomeShort: true, leftUnticked: 0 }],
  ])('says what is left undone and why: %s', (_name, preview, shown, applied, want) => {
    expect(leftUndone(preview, shown, applied)).toEqual(want);
  });

  it('counts the fills left unticked', () => {
    expect([untickedLine(1), untickedLine(2)]).toEqual(['1 fill left unticked is still due.', '2 fills left unticked are still due.']);
  });

  it("states the applied plan's own figures", () => {
    expect(totalLine(plan, new Set(), true)).toBe('Total transferred: $1,120.00 — Income $1,500.00 → $380.00');
  });

  it('a failed apply keeps the plan shown and not applied', async () => {
    const reload = vi.fn(async () => {});
    const store = new AutoFillStore(
      {
        autoFillPreview: vi.fn(async () => plan),
        autoFillApply: vi.fn(async () => Promise.reject(new ApiError(409, '', {}))),
      },
      reload,
    );
    await store.start(null);
    expect(allKeys(store.plan).size).toBe(3);
    await store.confirm(tickedEntries(plan, allKeys(plan)));
    expect(store).toMatchObject({ plan, applied: false, busy: false, error: 'Failed to apply auto-fill' });
    expect(reload).not.toHaveBeenCalled();
  });
});
