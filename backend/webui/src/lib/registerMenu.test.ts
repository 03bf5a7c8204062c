import { describe, expect, it, vi } from 'vitest';
import type { MergeItem } from './mergeTransactions.svelte';
import { rowMenuEntries } from './registerMenu';

const row = (id: string, accountId = 'a1'): MergeItem => ({ id, accountId, date: '2026-01-02', payee: 'Shop', amountCents: -100, status: 'pending' });
const extra = [{ label: 'Create transfer', run: () => undefined }];

describe('rowMenuEntries', () => {
  it.each([
    ['one row', [row('t1')], ['Delete transaction']],
    ['two rows of one account', [row('t1'), row('t2')], ['Merge 2 transactions', 'Create transfer', 'Delete 2 transactions']],
    ['rows of two accounts', [row('t1'), row('t2', 'a2')], ['Create transfer', 'Delete 2 transactions']],
  ])('%s', (_name, chosen, labels) => {
    const entries = rowMenuEntries(chosen.length, chosen, { merge: () => undefined, remove: () => undefined }, chosen.length > 1 ? extra : []);
    expect(entries.map((e) => e.label)).toEqual(labels);
    expect(entries.map((e) => !!e.danger)).toEqual(labels.map((l) => l.startsWith('Delete')));
  });

  it('runs the action each entry names', () => {
    const merge = vi.fn();
    const remove = vi.fn();
    const [mergeEntry, deleteEntry] = rowMenuEntries(2, [row('t1'), row('t2')], { merge, remove });
    mergeEntry.run();
    expect(merge).toHaveBeenCalledOnce();
    expect(remove).not.toHaveBeenCalled();
    deleteEntry.run();
    expect(remove).toHaveBeenCalledOnce();
  });
});
