import { describe, expect, it, vi } from 'vitest';
import type { Envelope } from '../api/records';
import { deleteConfirmText, useEnvelopeDeleteConfirm, type DeleteItem } from './envelopeDeleteConfirm.svelte';

const env = (id: string, name: string, systemKind?: string): Envelope => ({
  id,
  name,
  balanceCents: 0,
  isArchived: false,
  isEmpty: true,
  hasFavicon: false,
  version: 1,
  ...(systemKind ? { systemKind } : {}),
});
const envelopes = [env('inc', 'Income', 'income'), env('exp', 'Expense', 'expense'), env('g', 'Groceries'), env('r', 'Rent')];
const item = (id: string, amountCents: number, envelopeId: string | null, status = 'pending'): DeleteItem => ({
  id,
  accountId: 'acc',
  amountCents,
  status,
  envelopeAllocations: [{ id: 'al-' + id, envelopeId, amountCents }],
});

function setUp(initialBalanceId = 'ib') {
  const calls: string[] = [];
  const store = {
    assignEnvelope: vi.fn(async (ids: string[], envelopeId: string) => {
      calls.push(`move ${ids.join(',')} to ${envelopeId}`);
      return [];
    }),
    assignEnvelopeSplits: vi.fn(async (_a: string, id: string, splits: { envelopeId?: string; amountCents: number }[]) => {
      calls.push(`put back ${id}: ${splits.map((s) => `${s.envelopeId ?? '-'} ${s.amountCents}`).join(', ')}`);
      return {} as never;
    }),
  };
  const confirm = useEnvelopeDeleteConfirm({ store, envelopes: () => envelopes, isInitialBalance: (id) => id === initialBalanceId });
  return { confirm, calls };
}

describe('delete confirmation', () => {
  // A delete is asked first unless an Undo follows it: then only rows in real envelopes are.
  it.each([
    ['outside real envelopes, with an Undo: at once', [item('a', -100, 'exp'), item('b', 100, null)], true, null],
    ['outside real envelopes, without an Undo: asked', [item('a', -100, 'exp'), item('b', 100, null)], false, [/^$/, "Once deleted, these 2 transactions can't be brought back with Undo. Are you sure you wish to continue?"]],
    ['in a real envelope, with an Undo: asked of the envelope', [item('a', -100, 'g')], true, [/^This transaction is assigned to the Groceries envelope/, '']],
    ['in a real envelope, without an Undo: asked of both', [item('a', -100, 'g')], false, [/^This transaction is assigned to the Groceries envelope/, "Once deleted, it can't be brought back with Undo."]],
  ])('%s', async (_n, items, undoable, asked) => {
    const { confirm, calls } = setUp();
    const run = vi.fn(async () => undefined);
    await confirm.request(items, run, { undoable });
    if (!asked) {
      expect(run).toHaveBeenCalledOnce();
      expect(confirm.pending).toBeNull();
      expect(calls).toEqual([]);
      return;
    }
    expect(run).not.toHaveBeenCalled();
    expect(confirm.pending).toEqual(items);
    expect(confirm.text).toMatch(asked[0]);
    expect(confirm.finalText).toBe(asked[1]);
    confirm.cancel();
    expect(run).not.toHaveBeenCalled();
  });

  it.each([
    [
      'moves only the rows in real envelopes, then deletes',
      [item('a', -100, 'g'), item('b', -5, 'exp'), item('c', 300, 'inc')],
      [],
      ['move a to exp', 'delete a,b,c'],
      '',
    ],
    [
      'leaves alone what the server will refuse (initial balance, reconciled)',
      [item('a', -100, 'g'), item('ib', -2000, 'g'), item('rec', -50, 'r', 'reconciled')],
      ['ib', 'rec'],
      ['move a to exp', 'delete a,ib,rec'],
      '',
    ],
    [
      'puts back the allocations of a moved row whose delete failed',
      [item('a', -100, 'g'), item('b', -7, 'r')],
      ['b'],
      ['move a to exp', 'move b to exp', 'delete a,b', 'put back b: r -7'],
      '',
    ],
    [
      'puts every moved row back when the action throws, and keeps the question open',
      [item('a', -100, 'g')],
      'throw',
      ['move a to exp', 'delete a', 'put back a: g -100'],
      'boom',
    ],
  ])('%s', async (_n, items, failing, expected, error) => {
    const { confirm, calls } = setUp();
    await confirm.request(items, async (pending) => {
      calls.push('delete ' + pending.map((p) => p.id).join(','));
      if (failing === 'throw') throw new Error('boom');
      return { failedIds: failing as string[] };
    });
    expect(confirm.pending).toEqual(items);
    await confirm.confirm();
    expect(calls).toEqual(expected);
    expect(confirm.error).toBe(error);
    expect(confirm.pending).toEqual(error ? items : null);
    expect(confirm.busy).toBe(false);
  });

  it('names the real envelopes in collation order', () => {
    expect(deleteConfirmText([item('a', -1, 'g')], envelopes)).toBe(
      'This transaction is assigned to the Groceries envelope — deleting it will remove it from the envelope, affecting the envelope value. Are you sure you wish to continue?',
    );
    expect(deleteConfirmText([item('a', -1, 'r'), item('b', -1, 'g'), item('c', -1, 'exp'), item('d', -1, 'zz')], envelopes)).toMatch(
      /^These transactions are assigned to the Groceries, Rent, and Unknown envelopes — .* the envelopes, affecting the envelope values\./,
    );
  });
});
