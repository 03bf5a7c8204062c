import { describe, expect, it, vi } from 'vitest';
import type { MergeItem } from './mergeTransactions.svelte';
import { initialBalanceWhy, reconciledWhy, rowMenuEntries } from './registerMenu';

const row = (id: string, accountId = 'a1', status = 'pending'): MergeItem => ({ id, accountId, date: '2026-01-02', payee: 'Shop', amountCents: -100, status });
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

  // Rows the server refuses to delete are never offered for it: alone, Delete
  // shows disabled with why; among others, it deletes only the others.
  const opening = { isInitialBalance: (id: string) => id === 'ib' };
  it.each([
    ['a reconciled row', [row('t1', 'a1', 'reconciled')], 'Delete transaction', reconciledWhy, []],
    ["an account's initial balance", [row('ib')], 'Delete transaction', initialBalanceWhy, []],
    ['two reconciled rows', [row('t1', 'a1', 'reconciled'), row('t2', 'a1', 'reconciled')], 'Delete 2 transactions', reconciledWhy, []],
    ['a reconciled row among others', [row('t1', 'a1', 'reconciled'), row('t2'), row('ib'), row('t3')], 'Delete 2 transactions', undefined, ['t2', 't3']],
  ])('%s', (_name, chosen, label, why, deleted) => {
    const remove = vi.fn();
    const entries = rowMenuEntries(chosen.length, chosen, { merge: () => undefined, remove }, [], opening);
    const entry = entries.at(-1)!;
    expect([entry.label, entry.disabled]).toEqual([label, why]);
    entry.run();
    if (why) expect(remove).not.toHaveBeenCalled();
    else expect(remove).toHaveBeenCalledWith(deleted);
  });

  it('runs the action each entry names', () => {
    const merge = vi.fn();
    const remove = vi.fn();
    const [mergeEntry, deleteEntry] = rowMenuEntries(2, [row('t1'), row('t2')], { merge, remove });
    mergeEntry.run();
    expect(merge).toHaveBeenCalledOnce();
    expect(remove).not.toHaveBeenCalled();
    deleteEntry.run();
    expect(remove).toHaveBeenCalledExactlyOnceWith(['t1', 't2']);
  });
});
