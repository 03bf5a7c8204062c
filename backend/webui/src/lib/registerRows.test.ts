import { describe, expect, it } from 'vitest';
import type { Transaction } from '../api/transactions';
import { parseDragIds } from './dragTransactions';
import { filterRows, isMergeable, mergePreview, mergePrimary } from './mergeTransactions.svelte';
import { registerRows, sortRegisterRows } from './registerRows';
import { dragIdsIn, selectRowIn, type SelectionState } from './rowSelection.svelte';
import { isTransferPair, transferLabel } from './transfer';
import { apartText, pairKey, withoutLinked } from './transferScan';

const t = (id: string, date: string, payee: string, amountCents: number, over: Partial<Transaction> = {}): Transaction => ({
  id,
  accountId: 'acc',
  date,
  payee,
  amountCents,
  status: 'pending',
  envelopeAllocations: [],
  version: 1,
  ...over,
});
const names: Record<string, string> = { g: 'Groceries', d: 'Dining' };
const rowsOf = (list: Transaction[]) => registerRows(list, { dateFormat: 'YYYY/MM/DD', envelopeName: (id) => (id ? names[id] ?? '' : '') });

// Server order: by date, then creation.
const list = [
  t('a', '2026-01-01', 'paycheck', 100000),
  t('b', '2026-01-05', 'Bistro', -4250, { envelopeAllocations: [{ id: 'x', envelopeId: 'd', amountCents: -4250 }] }),
  t('c', '2026-01-05', 'apple store', -1000, {
    envelopeAllocations: [
      { id: 'y', envelopeId: 'g', amountCents: -400 },
      { id: 'z', envelopeId: 'd', amountCents: -600 },
    ],
  }),
  t('d', '2026-01-09', 'Item 10', 5, { memo: 'note', transferAccountName: 'Savings' }),
  t('e', '2026-01-09', 'item 9', -5),
];

describe('register rows', () => {
  it('balances follow the list order, whatever the sort', () => {
    const rows = rowsOf(list);
    expect(rows.map((r) => r.balanceCents)).toEqual([100000, 95750, 94750, 94755, 94750]);
    const byPayee = sortRegisterRows(rows, { sortKey: 'payee', sortDir: 'asc' });
    expect(byPayee.find((r) => r.t.id === 'b')!.balanceCents).toBe(95750);
  });

  it("a register's newest rows, read newest first, take the same balances down from the newest one's", () => {
    const newest = [...list].reverse().slice(0, 3);
    const rows = registerRows(newest, { dateFormat: 'YYYY/MM/DD', envelopeName: () => '', newestFirst: true, newestBalanceCents: 94750 });
    expect(rows.map((r) => [r.t.id, r.balanceCents])).toEqual([
      ['e', 94750],
      ['d', 94755],
      ['c', 94750],
    ]);
  });

  it.each([
    ['date', 'desc', ['e', 'd', 'c', 'b', 'a']], // a day's rows newest first too
    ['date', 'asc', ['a', 'b', 'c', 'd', 'e']],
    ['payee', 'asc', ['c', 'b', 'e', 'd', 'a']], // letter case ignored, digits read as numbers
    ['amount', 'asc', ['b', 'c', 'e', 'd', 'a']],
    ['envelope', 'asc', ['a', 'd', 'e', 'b', 'c']], // empty, then Dining, then "Multiple"
  ] as const)('sorts by %s %s', (sortKey, sortDir, ids) => {
    expect(sortRegisterRows(rowsOf(list), { sortKey, sortDir }).map((r) => r.t.id)).toEqual(ids);
  });

  it.each([
    ['oldest first', list, false],
    ['newest first', [...list].reverse(), true],
  ] as const)('a list %s sorts by date in time order both ways', (_n, l, newestFirst) => {
    const rows = registerRows(l, { dateFormat: 'YYYY/MM/DD', envelopeName: () => '', newestFirst });
    expect(sortRegisterRows(rows, { sortKey: 'date', sortDir: 'desc' }).map((r) => r.t.id)).toEqual(['e', 'd', 'c', 'b', 'a']);
    expect(sortRegisterRows(rows, { sortKey: 'date', sortDir: 'asc' }).map((r) => r.t.id)).toEqual(['a', 'b', 'c', 'd', 'e']);
  });

  it("newest first, each day's first row shows its closing balance", () => {
    const rows = sortRegisterRows(rowsOf(list), { sortKey: 'date', sortDir: 'desc' });
    expect(rows[0].balanceCents).toBe(94750); // the account's balance
    const firstOfDay = new Map<string, number>();
    for (const r of rows) if (!firstOfDay.has(r.t.date)) firstOfDay.set(r.t.date, r.balanceCents);
    expect(Object.fromEntries(firstOfDay)).toEqual({ '2026-01-09': 94750, '2026-01-05': 94750, '2026-01-01': 100000 });
  });

  it('filter text holds the formatted amount, envelope names, memo and transfer label', () => {
    const [, b, c, d] = rowsOf(list);
    expect(b.text).toContain('-$42.50');
    expect(b.text).toContain('dining');
    expect(c.text).toContain('groceries dining');
    expect(d.text).toContain('transfer from savings');
    expect(d.text).toContain('note');
    expect(d.text).toContain('2026/01/09');
  });

  it.each([
    ['-42.50', ['b']],
    ['\u221242,50', ['b']],
    ['(42.50)', ['b']],
    ['42.50', ['b']],
    ['10', ['c', 'd']],
    ['-10.00', ['c']],
    ['bistro', ['b']],
    ['-42.51', []],
  ])('the filter %j finds the rows by their amount as a money field reads it', (filter, ids) => {
    const rows = rowsOf(list);
    expect(filterRows(rows, filter, (r) => r.text, (r) => r.t.amountCents).map((r) => r.t.id)).toEqual(ids);
  });
});

describe('transfers', () => {
  it('labels a leg by its sign', () => {
    expect(transferLabel({ amountCents: -1, transferAccountName: 'Savings' })).toBe('Transfer to Savings');
    expect(transferLabel({ amountCents: 1, transferAccountName: 'Checking' })).toBe('Transfer from Checking');
    expect(transferLabel({ amountCents: 1 })).toBe('');
  });

  it.each([
    ['opposite amounts, two accounts', [{ accountId: 'c', amountCents: -5000 }, { accountId: 's', amountCents: 5000 }], true],
    ['a cent apart', [{ accountId: 'c', amountCents: -5000 }, { accountId: 's', amountCents: 4999 }], false],
    ['one account', [{ accountId: 'c', amountCents: -5000 }, { accountId: 'c', amountCents: 5000 }], false],
    ['already a leg', [{ accountId: 'c', amountCents: -5000, transferAccountName: 'X' }, { accountId: 's', amountCents: 5000 }], false],
    ['three rows', [{ accountId: 'c', amountCents: 0 }, { accountId: 's', amountCents: 0 }, { accountId: 'x', amountCents: 0 }], false],
  ])('isTransferPair: %s', (_n, rows, expected) => expect(isTransferPair(rows)).toBe(expected));
});

describe('row selection', () => {
  const visible = ['a', 'b', 'c', 'd', 'e'];
  const none = { shiftKey: false, ctrlKey: false, metaKey: false };
  const shift = { ...none, shiftKey: true };
  const ctrl = { ...none, ctrlKey: true };
  const meta = { ...none, metaKey: true };
  const empty: SelectionState = { ids: [], anchor: null };

  it.each([
    ['a plain click selects the row alone', { ids: ['a', 'b'], anchor: 'a' }, none, 'c', visible, { ids: ['c'], anchor: 'c' }],
    ['shift selects the range from the anchor, anchor kept', { ids: ['d'], anchor: 'd' }, shift, 'b', visible, { ids: ['b', 'c', 'd'], anchor: 'd' }],
    ['shift with no anchor selects the row', empty, shift, 'c', visible, { ids: ['c'], anchor: 'c' }],
    ['shift with the anchor filtered away selects the row', { ids: ['x'], anchor: 'x' }, shift, 'c', visible, { ids: ['c'], anchor: 'c' }],
    ['ctrl adds', { ids: ['a'], anchor: 'a' }, ctrl, 'c', visible, { ids: ['a', 'c'], anchor: 'c' }],
    ['cmd removes', { ids: ['a', 'c'], anchor: 'a' }, meta, 'a', visible, { ids: ['c'], anchor: 'a' }],
  ] as const)('%s', (_n, state, keys, id, vis, expected) => {
    expect(selectRowIn({ ids: [...state.ids], anchor: state.anchor }, keys, id, vis)).toEqual(expected);
  });

  it('a drag or right click on an unselected row acts on it alone', () => {
    const sel: SelectionState = { ids: ['b', 'a'], anchor: 'b' };
    expect(dragIdsIn(sel, 'a')).toBe(sel);
    expect(dragIdsIn(sel, 'c')).toEqual({ ids: ['c'], anchor: 'c' });
  });
});

describe('drag data', () => {
  it.each([
    [undefined, []],
    ['', []],
    ['not json', []],
    ['{"a":1}', []],
    ['["a", 2, null, "b"]', ['a', 'b']],
  ])('%j reads as %j', (raw, ids) => expect(parseDragIds(raw)).toEqual(ids));
});

describe('merging', () => {
  const rec = (id: string, date: string) => t(id, date, id, 100, { status: 'reconciled' });
  it.each([
    ['earliest date wins', [t('x', '2026-02-02', 'x', 1), t('y', '2026-02-01', 'y', 2), t('z', '2026-02-01', 'z', 3)], 'y'],
    ['a reconciled one wins over an earlier one', [t('x', '2026-01-01', 'x', 1), rec('r', '2026-03-01'), t('z', '2026-02-01', 'z', 1)], 'r'],
  ])('primary: %s', (_n, items, id) => expect(mergePrimary(items)!.id).toBe(id));

  it('previews the primary with the sum, and refuses what the server refuses', () => {
    const items = [t('x', '2026-01-02', 'Later', -1000), t('y', '2026-01-01', 'First', 250)];
    expect(mergePreview(items)).toEqual({ date: '2026-01-01', payee: 'First', totalCents: -750, count: 2 });
    expect(isMergeable(items)).toBe(true);
    expect(isMergeable(items.slice(0, 1))).toBe(false);
    expect(isMergeable([items[0], { ...items[1], accountId: 'other' }])).toBe(false);
    expect(isMergeable([items[0], { ...items[1], transferAccountName: 'S' }])).toBe(false);
    expect(isMergeable([rec('r', '2026-01-01'), rec('s', '2026-01-01')])).toBe(false);
  });
});

describe('transfer scan list', () => {
  const side = (id: string) => ({ id, accountId: 'x', accountName: 'X', date: '2026-01-01', payee: id, amountCents: 1 });
  const pair = (s: string, p: string, daysApart = 0) => ({ source: side(s), partner: side(p), daysApart });
  it('confirming a pair drops every pair sharing one of its legs', () => {
    const pairs = [pair('a', 'p'), pair('b', 'p'), pair('a', 'q'), pair('c', 'r')];
    expect(withoutLinked(pairs, pairs[0]).map(pairKey)).toEqual(['c:r']);
  });
  it.each([
    [0, 'Same day'],
    [2, '2d'],
  ])('%i days apart reads %s', (d, text) => expect(apartText(d)).toBe(text));
});
