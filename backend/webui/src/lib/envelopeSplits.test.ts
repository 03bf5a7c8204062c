import { describe, expect, it } from 'vitest';
import type { Envelope } from '../api/records';
import {
  addSplit,
  allocationsFromSplits,
  blankSplit,
  chooseEnvelope,
  editorFrom,
  envelopeChoices,
  fillRemaining,
  fitSigns,
  joinNames,
  plainRows,
  refusedChoicesText,
  remainingCents,
  removeSplit,
  splitsFromAllocations,
  typeAmount,
  validateSplits,
  withSplitIds,
} from './envelopeSplits';
import type { Transaction } from '../api/transactions';

const env = (id: string, systemKind?: string): Envelope => ({
  id,
  name: id,
  balanceCents: 0,
  isArchived: false,
  isEmpty: true,
  hasFavicon: false,
  version: 1,
  ...(systemKind ? { systemKind } : {}),
});
const envelopes = [env('income', 'income'), env('expense', 'expense'), env('food'), env('rent')];
const amounts = (s: ReturnType<typeof editorFrom>) => s.rows.map((r) => r.amount);

describe('split rows and allocations', () => {
  it.each([
    ['one row without an envelope', [{ envelopeId: '', amount: '' }], -100, false, 'Choose an envelope for every split'],
    ['one row, unassigned allowed', [{ envelopeId: '', amount: '' }], -100, true, null],
    ['one row never checks its amount', [{ envelopeId: 'food', amount: 'junk' }], -100, false, null],
    ['an amount that does not parse', [{ envelopeId: 'food', amount: '-1.005' }, { envelopeId: 'rent', amount: '-99' }], -10000, false, 'Each envelope split needs a valid amount'],
    ['amounts off by a cent', [{ envelopeId: 'food', amount: '-30' }, { envelopeId: 'rent', amount: '-69.99' }], -10000, false, 'Envelope splits must add up to the transaction amount'],
    ['exact amounts', [{ envelopeId: 'food', amount: '-30' }, { envelopeId: 'rent', amount: '-70.00' }], -10000, false, null],
  ])('validateSplits: %s', (_n, rows, total, allow, expected) => {
    expect(validateSplits(rows, total, allow)).toBe(expected);
  });

  it('round-trips allocations through rows', () => {
    expect(allocationsFromSplits([], -500)).toEqual([{ amountCents: -500 }]);
    expect(allocationsFromSplits([{ envelopeId: 'food', amount: 'ignored' }], -500)).toEqual([{ envelopeId: 'food', amountCents: -500 }]);
    expect(allocationsFromSplits([{ envelopeId: 'food', amount: '-1,000.5' }, { envelopeId: '', amount: '2' }], 0)).toEqual([
      { envelopeId: 'food', amountCents: -100050 },
      { amountCents: 200 },
    ]);
    expect(splitsFromAllocations([])).toEqual([{ envelopeId: '', amount: '' }]);
    expect(splitsFromAllocations([{ id: 'a', envelopeId: 'food', amountCents: -1250 }])).toEqual([{ envelopeId: 'food', amount: '' }]);
    expect(splitsFromAllocations([{ id: 'a', envelopeId: 'food', amountCents: -1250 }, { id: 'b', amountCents: 5 }])).toEqual([
      { envelopeId: 'food', amount: '-12.50' },
      { envelopeId: '', amount: '0.05' },
    ]);
  });

  it.each([
    [[], ''],
    [['A'], 'A'],
    [['A', 'B'], 'A and B'],
    [['A', 'B', 'C'], 'A, B, and C'],
  ])('joinNames %j', (names, expected) => expect(joinNames(names)).toBe(expected));
});

describe('split editor', () => {
  it('fills only a row the person has not typed in with what remains of a $100 expense', () => {
    let s = editorFrom([{ envelopeId: 'food', amount: '' }]);
    s = addSplit(s, 0, -10000);
    expect(amounts(s)).toEqual(['-100.00', '']);
    s = typeAmount(s, 1, '-30', -10000);
    expect(amounts(s)).toEqual(['-70.00', '-30']);
    expect(remainingCents(s, -10000)).toBe(0);
    s = typeAmount(s, 1, '', -10000);
    expect(amounts(s)).toEqual(['-100.00', '']);
    s = typeAmount(s, 1, 'abc', -10000); // counts as 0
    expect(amounts(s)[0]).toBe('-100.00');
    s = removeSplit(s, 1, -10000);
    expect(plainRows(s)).toEqual([{ envelopeId: 'food', amount: '' }]);
  });

  it('keeps each row its key; a removed row gives what it held back to the row holding what remains', () => {
    let s = editorFrom([{ envelopeId: 'food', amount: '' }]);
    s = addSplit(s, 0, -900); // rows: food -9.00, new
    s = typeAmount(s, 1, '-3', -900);
    s = addSplit(s, 1, -900);
    const keys = s.rows.map((r) => r.key);
    s = typeAmount(s, 2, '-1', -900);
    expect(amounts(s)).toEqual(['-5.00', '-3', '-1']);
    s = removeSplit(s, 1, -900);
    expect(s.rows.map((r) => r.key)).toEqual([keys[0], keys[2]]);
    expect(amounts(s)).toEqual(['-8.00', '-1']);
    // Once every row is typed nothing is filled in: what remains is said.
    s = typeAmount(typeAmount(s, 0, '-2', -900), 1, '-5', -900);
    expect(amounts(s)).toEqual(['-2', '-5']);
    expect(remainingCents(s, -900)).toBe(-200);
    // A change of the total goes to the row holding what remains, never to a typed one.
    let held = addSplit(editorFrom([blankSplit()]), 0, -900);
    held = typeAmount(held, 1, '-3', -900);
    expect(amounts(fillRemaining(held, -1200))).toEqual(['-9.00', '-3']);
    expect(fillRemaining(s, -1200)).toBe(s);
  });

  // A walk is what the member does on a -187.40 purchase: "+" on a row, or an
  // amount typed into a row (rows counted from 0).
  type Step = ['+', number] | ['type', number, string];
  const walk = (steps: Step[], total = -18740) =>
    steps.reduce(
      (s, step) => (step[0] === '+' ? addSplit(s, step[1], total) : typeAmount(s, step[1], step[2], total)),
      editorFrom([{ envelopeId: 'food', amount: '' }]),
    );

  it.each<[string, Step[], string[], number]>([
    [
      '"+" on the new row, then rows 1, 2 and 3 typed in order',
      [['+', 0], ['+', 1], ['type', 0, '-120.00'], ['type', 1, '-42.40'], ['type', 2, '-25.00']],
      ['-120.00', '-42.40', '-25.00'],
      0,
    ],
    [
      '"+" twice on the first row, then the rows typed in order',
      [['+', 0], ['+', 0], ['type', 0, '-120.00'], ['type', 1, '-42.40'], ['type', 2, '-25.00']],
      ['-120.00', '-42.40', '-25.00'],
      0,
    ],
    [
      'the rows typed last to first',
      [['+', 0], ['+', 1], ['type', 2, '-25.00'], ['type', 1, '-42.40'], ['type', 0, '-120.00']],
      ['-120.00', '-42.40', '-25.00'],
      0,
    ],
    [
      '"+" on row 1, row 2 typed, "+" on row 2, rows 3 and 1 typed',
      [['+', 0], ['type', 1, '-42.40'], ['+', 1], ['type', 2, '-25.00'], ['type', 0, '-120.00']],
      ['-120.00', '-42.40', '-25.00'],
      0,
    ],
    [
      '"+" on row 1, rows 1 and 2 typed, "+" on row 2, row 3 typed',
      [['+', 0], ['type', 0, '-120.00'], ['type', 1, '-42.40'], ['+', 1], ['type', 2, '-25.00']],
      ['-120.00', '-42.40', '-25.00'],
      0,
    ],
    [
      '"+" on row 1, row 1 typed, "+" on row 1, rows 2 and 3 typed',
      [['+', 0], ['type', 0, '-120.00'], ['+', 0], ['type', 1, '-42.40'], ['type', 2, '-25.00']],
      ['-120.00', '-42.40', '-25.00'],
      0,
    ],
    [
      'the rows typed and one of them typed again',
      [['+', 0], ['type', 0, '-120.00'], ['type', 1, '-42.40'], ['+', 1], ['type', 2, '-25.00'], ['type', 1, '-42.40']],
      ['-120.00', '-42.40', '-25.00'],
      0,
    ],
    [
      'two typed rows that do not add up: nothing is rewritten, what remains is said',
      [['+', 0], ['type', 1, '-30'], ['type', 0, '-60'], ['type', 1, '-40']],
      ['-60', '-40'],
      -8740,
    ],
  ])('keeps typed amounts: %s', (_n, steps, shown, remaining) => {
    const s = walk(steps);
    expect(amounts(s)).toEqual(shown);
    expect(remainingCents(s, -18740)).toBe(remaining);
    // What a save would send is what the rows show.
    const rows = plainRows(s);
    expect(validateSplits(rows, -18740, true) === null).toBe(remaining === 0);
    expect(allocationsFromSplits(rows, -18740).map((a) => a.amountCents)).toEqual(shown.map((t) => Math.round(Number(t) * 100)));
  });

  it('offers envelopes by sign, puts another in place of a chosen one that cannot hold the sign, and gives it back', () => {
    expect(envelopeChoices(envelopes, 100).map((e) => e.id)).toEqual(['income']);
    expect(envelopeChoices(envelopes, -100).map((e) => e.id)).toEqual(['expense', 'food', 'rent']);
    expect(envelopeChoices(envelopes, 0)).toHaveLength(4);
    expect(envelopeChoices([env('food')], 100)).toHaveLength(1);
    // A search that finds only envelopes refused by the sign says why; one that finds nothing at all says nothing.
    const named = [...envelopes, { ...env('kids'), name: 'Kids & Pets' }, { ...env('old'), name: 'Kids Old', isArchived: true }];
    expect(refusedChoicesText(named, 2500, ' kid')).toBe('Kids & Pets cannot hold a positive amount');
    expect(refusedChoicesText(named, 2500, 'e')).toBe('expense, rent, and Kids & Pets cannot hold a positive amount');
    expect(refusedChoicesText(named, -2500, 'inc')).toBe('income cannot hold a negative amount');
    expect(refusedChoicesText(named, 2500, 'zzz')).toBe('');
    expect(refusedChoicesText(named, 0, 'kid')).toBe('');

    const held = (s: ReturnType<typeof editorFrom>) => s.rows.map((r) => (r.chosenId ? `${r.envelopeId} for ${r.chosenId}` : r.envelopeId));
    let s = addSplit(editorFrom([{ envelopeId: 'food', amount: '' }]), 0, -1000);
    s = chooseEnvelope(s, 1, 'income');
    s = fitSigns(typeAmount(s, 1, '-2', -1000), envelopes, -1000);
    expect(held(s)).toEqual(['food', 'expense for income']);
    s = fitSigns(typeAmount(s, 0, '5', -1000), envelopes, -1000);
    expect(held(s)).toEqual(['income for food', 'expense for income']);
    expect(fitSigns(s, envelopes, -1000)).toBe(s);
    // A save is refused while a row holds another envelope than the one chosen.
    expect(validateSplits(plainRows(s), -1000)).toMatch(/^An envelope you chose cannot hold its amount/);
    expect(plainRows(s)[0]).toEqual({ envelopeId: 'income', amount: '5', chosenId: 'food' });
    // Keeping the envelope put in place makes it the choice; a sign that fits gives the chosen one back.
    s = fitSigns(chooseEnvelope(s, 1, 'expense'), envelopes, -1000);
    s = fitSigns(typeAmount(s, 0, '-8', -1000), envelopes, -1000);
    expect(held(s)).toEqual(['food', 'expense']);
    expect(validateSplits(plainRows(s), -1000)).toBeNull();
    // Zero fits every envelope.
    expect(held(fitSigns(typeAmount(s, 0, '0', -1000), envelopes, -1000))).toEqual(['food', 'expense']);

    // One row follows the transaction's sign, as a refund typed over a purchase.
    let one = fitSigns(editorFrom([{ envelopeId: 'food', amount: '' }]), envelopes, 5000);
    expect(held(one)).toEqual(['income for food']);
    one = fitSigns(one, envelopes, -5000);
    expect(plainRows(one)).toEqual([{ envelopeId: 'food', amount: '' }]);
  });

  // The member's typing on a -187.40 purchase, as the editor applies it: each
  // step, then the sign rule. "+" on rows 1 and then 2 gives three rows; an
  // amount is typed key by key into the emptied field ('more' types on after
  // what is there, 'back' takes off that many keys).
  type Op = ['+', number] | ['choose', number, string] | ['keys' | 'more', number, string] | ['back', number, number];
  const plus: Op[] = [
    ['+', 0],
    ['+', 1],
  ];
  const chosen: Op[] = [
    ['choose', 0, 'groceries'],
    ['choose', 1, 'household'],
    ['choose', 2, 'kids'],
  ];
  const typedRow: Record<number, Op> = { 0: ['keys', 0, '-120.00'], 1: ['keys', 1, '-42.40'], 2: ['keys', 2, '-25.00'] };
  const inOrder = (...rows: number[]) => rows.map((r) => typedRow[r]);
  const household = [...envelopes, env('groceries'), env('household'), env('kids')];
  function play(ops: Op[], total = -18740) {
    let s = editorFrom([blankSplit()]);
    const apply = (next: typeof s) => (s = fitSigns(next, household, total));
    for (const op of ops) {
      if (op[0] === '+') apply(addSplit(s, op[1], total));
      else if (op[0] === 'choose') apply(chooseEnvelope(s, op[1], op[2]));
      else if (op[0] === 'keys' || op[0] === 'more') {
        if (op[0] === 'keys') apply(typeAmount(s, op[1], '', total));
        for (const key of op[2]) apply(typeAmount(s, op[1], s.rows[op[1]].amount + key, total));
      } else {
        const [, row, keys] = op as ['back', number, number];
        for (let n = 0; n < keys; n++) apply(typeAmount(s, row, s.rows[row].amount.slice(0, -1), total));
      }
    }
    return s;
  }

  it.each<[string, Op[]]>([
    ['envelopes first, rows typed 3-2-1', [...plus, ...chosen, ...inOrder(2, 1, 0)]],
    ['envelopes first, rows typed 1-3-2', [...plus, ...chosen, ...inOrder(0, 2, 1)]],
    ['envelopes first, rows typed 1-2-3', [...plus, ...chosen, ...inOrder(0, 1, 2)]],
    [
      'envelopes first, row 2 typed -200.00 and corrected to -42.40',
      [...plus, ...chosen, ['keys', 1, '-200.00'], ['back', 1, 6], ['more', 1, '42.40'], typedRow[0], typedRow[2]],
    ],
    ['envelopes last, rows typed 1-2-3', [...plus, ...inOrder(0, 1, 2), ...chosen]],
    ['envelopes last, rows typed 3-2-1', [...plus, ...inOrder(2, 1, 0), ...chosen]],
    ['envelopes last, rows typed 1-3-2', [...plus, ...inOrder(0, 2, 1), ...chosen]],
    ['envelopes last, rows typed 2-3-1', [...plus, ...inOrder(1, 2, 0), ...chosen]],
  ])('keeps the chosen envelopes: %s', (_n, ops) => {
    const rows = plainRows(play(ops));
    expect(rows).toEqual([
      { envelopeId: 'groceries', amount: '-120.00' },
      { envelopeId: 'household', amount: '-42.40' },
      { envelopeId: 'kids', amount: '-25.00' },
    ]);
    expect(validateSplits(rows, -18740)).toBeNull();
  });

  it('shows, while it is typed, the envelope put in place of a chosen one', () => {
    // Row 2 typed -200.00 leaves +12.60 to row 1, which holds what remains, for a moment.
    const s = play([...plus, ...chosen, ['keys', 1, '-200.00']]);
    expect(plainRows(s)[0]).toEqual({ envelopeId: 'income', amount: '12.60', chosenId: 'groceries' });
  });

  // A paycheck of 2,000.00 stuffed: 1,000.00 moved from Income into food.
  const stuffed = [
    { id: 's1', envelopeId: 'income', amountCents: 100000 },
    { id: 's2', envelopeId: 'food', amountCents: 100000 },
  ];
  const held = (s: ReturnType<typeof editorFrom>) => s.rows.map((r) => (r.chosenId ? `${r.envelopeId} for ${r.chosenId}` : r.envelopeId));

  it('leaves the splits a transaction holds as they are, and judges what is added or changed', () => {
    const opened = fitSigns(editorFrom(splitsFromAllocations(stuffed)), envelopes, 200000, stuffed);
    expect(held(opened)).toEqual(['income', 'food']);
    expect(validateSplits(plainRows(opened), 200000)).toBeNull();
    // The stored split changed, and changed back.
    const changed = fitSigns(typeAmount(opened, 1, '1200.00', 200000), envelopes, 200000, stuffed);
    expect(held(changed)).toEqual(['income', 'income for food']);
    expect(held(fitSigns(typeAmount(changed, 1, '1000.00', 200000), envelopes, 200000, stuffed))).toEqual(['income', 'food']);
    // Two rows of the stored envelope and amount: one of them is the stored split, the other is new.
    const twice = fitSigns(chooseEnvelope(typeAmount(opened, 0, '1000.00', 200000), 0, 'food'), envelopes, 200000, stuffed);
    expect(held(twice)).toEqual(['food', 'income for food']);
    // Nothing stored (a new transaction): the stand-in as before.
    expect(held(fitSigns(editorFrom(splitsFromAllocations(stuffed)), envelopes, 200000))).toEqual(['income', 'income for food']);
    // A refund dragged into rent, a single split of the whole amount, until its amount changes.
    const refund = [{ id: 'r1', envelopeId: 'rent', amountCents: 1999 }];
    const one = fitSigns(editorFrom(splitsFromAllocations(refund)), envelopes, 1999, refund);
    expect(held(one)).toEqual(['rent']);
    expect(held(fitSigns(one, envelopes, 2500, refund))).toEqual(['income for rent']);
  });

  it('keys each row of an envelope\'s list by its own split', () => {
    const paycheck = (amountCents: number): Transaction => ({
      id: 'pay',
      accountId: 'a',
      date: '2026-03-01',
      payee: 'Employer',
      amountCents,
      status: 'cleared',
      version: 3,
      envelopeAllocations: [
        { id: 'x1', envelopeId: 'food', amountCents: 70000 },
        { id: 'x2', envelopeId: 'income', amountCents: 100000 },
        { id: 'x3', envelopeId: 'food', amountCents: 30000 },
      ],
    });
    // Listed once per split in food, each with that split's amount, in any order.
    expect(withSplitIds([paycheck(30000), paycheck(70000)], 'food').map((t) => t.splitId)).toEqual(['x3', 'x1']);
    const same = { ...paycheck(500), envelopeAllocations: [{ id: 'y1', envelopeId: 'food', amountCents: 500 }, { id: 'y2', envelopeId: 'food', amountCents: 500 }] };
    expect(withSplitIds([same, same], 'food').map((t) => t.splitId)).toEqual(['y1', 'y2']);
    // A row whose split is not among the transaction's still has a key of its own.
    const keys = withSplitIds([paycheck(1), paycheck(1), paycheck(1)], 'food').map((t) => t.splitId);
    expect(new Set(keys).size).toBe(3);
  });
});
