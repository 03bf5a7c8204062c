import { describe, expect, it, vi } from 'vitest';
import type { Transaction } from '../api/transactions';
import { ApiError } from './api';
import { useSplitEdit } from './splitEdit.svelte';

const row: Transaction = {
  id: 't1',
  accountId: 'acc',
  date: '2026-03-01',
  payee: 'Grocer',
  amountCents: -5000,
  status: 'reconciled',
  envelopeAllocations: [{ id: 'a1', envelopeId: 'food', amountCents: -5000 }],
  version: 1,
} as Transaction;

describe('useSplitEdit', () => {
  it('saves valid splits, closes the row and reports the row as saved', async () => {
    const saved = { ...row, version: 2 };
    const assign = vi.fn(async () => saved);
    const onsaved = vi.fn();
    const edit = useSplitEdit(assign, onsaved);
    edit.open(row);
    expect(edit.id).toBe('t1');
    edit.rows = [
      { envelopeId: 'food', amount: '-30.00' },
      { envelopeId: 'home', amount: '-20.00' },
    ];
    await edit.save(row);
    expect(assign).toHaveBeenCalledWith(row, [
      { envelopeId: 'food', amountCents: -3000 },
      { envelopeId: 'home', amountCents: -2000 },
    ]);
    expect(edit.id).toBeNull();
    expect(onsaved).toHaveBeenCalledWith(saved);
  });

  it('keeps the row open with the reason when the splits are wrong or the save fails', async () => {
    const assign = vi.fn(async (): Promise<Transaction> => Promise.reject(new Error('Conflict')));
    const onsaved = vi.fn();
    const edit = useSplitEdit(assign, onsaved);
    edit.open(row);
    edit.rows = [
      { envelopeId: 'food', amount: '-30.00' },
      { envelopeId: 'home', amount: '-10.00' },
    ];
    await edit.save(row);
    expect(edit.error).toBe('Envelope splits must add up to the transaction amount');
    expect(assign).not.toHaveBeenCalled();

    edit.rows = [{ envelopeId: 'home', amount: '' }];
    await edit.save(row);
    expect(edit.error).toBe('Conflict');
    expect(edit.id).toBe('t1');
    expect(edit.saving).toBe(false);
    expect(onsaved).not.toHaveBeenCalled();

    // A stale version: the server's words, and that the choice here is kept for another save.
    assign.mockRejectedValueOnce(new ApiError(409, 'record was changed by someone else', { code: 'version_conflict' }));
    await edit.save(row);
    expect(edit.error).toMatch(/^record was changed by someone else\. The row was reloaded .*Save again/);
    expect(edit.rows).toEqual([{ envelopeId: 'home', amount: '' }]);
  });
});
