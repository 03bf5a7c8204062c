import { describe, expect, it } from 'vitest';
import type { Account, Envelope, Stack } from '../api/records';
import { accountRows, envelopeRows } from './sidebarRows';

const account = (id: string, name: string, institution?: string, isArchived = false): Account => ({
  id,
  name,
  type: 'checking',
  ...(institution ? { institution } : {}),
  balanceCents: 0,
  isArchived,
  canDelete: true,
  hasFavicon: false,
  version: 1,
});
const stack = (id: string, name: string, systemKind?: string): Stack => ({ id, name, sortOrder: 0, hasFavicon: false, version: 1, ...(systemKind ? { systemKind } : {}) });
const envelope = (id: string, name: string, stackId?: string, isArchived = false): Envelope => ({
  id,
  name,
  ...(stackId ? { stackId } : {}),
  balanceCents: 0,
  isArchived,
  isEmpty: true,
  hasFavicon: false,
  version: 1,
});

const accountsShown = (rows: ReturnType<typeof accountRows>) =>
  rows.map((r) => (r.kind === 'account' ? r.label : `[${r.name}] ` + r.accounts.map((a) => a.name).join(', ')));
const envelopesShown = (rows: ReturnType<typeof envelopeRows>) =>
  rows.map((r) => (r.kind === 'envelope' ? r.label : `[${r.stack.name}] ` + r.envelopes.map((e) => e.name).join(', ')));

describe('account rows', () => {
  const list = [
    account('1', 'savings', 'bank a'),
    account('2', 'Checking', 'Bank A'),
    account('3', 'Wallet'),
    account('4', 'Old', 'Bank A', true),
    account('5', 'Émile'),
  ];
  it.each([
    [{ groupByInstitution: false, showArchived: false }, ['Checking - Bank A', 'Émile', 'savings - bank a', 'Wallet']],
    [{ groupByInstitution: false, showArchived: true }, ['Checking - Bank A', 'Émile', 'Old - Bank A', 'savings - bank a', 'Wallet']],
    // Two spellings of one bank make two groups, next to each other; single rows sort among the groups.
    [{ groupByInstitution: true, showArchived: false }, ['[Bank A] Checking', '[bank a] savings', 'Émile', 'Wallet']],
    [{ groupByInstitution: true, showArchived: true }, ['[Bank A] Checking, Old', '[bank a] savings', 'Émile', 'Wallet']],
  ])('%o', (opts, expected) => {
    expect(accountsShown(accountRows(list, opts))).toEqual(expected);
  });

  it('keys an institution entry by its name', () => {
    expect(accountRows(list, { groupByInstitution: true, showArchived: false })[0]?.key).toBe('institution:Bank A');
  });
});

describe('envelope rows', () => {
  const stacks = [stack('s0', 'Default', 'default'), stack('s1', 'Bills'), stack('s2', 'Apples'), stack('s3', 'zzz')];
  const envelopes = [
    envelope('e1', 'Power', 's1'),
    envelope('e2', 'water', 's1'),
    envelope('e3', 'Income', 's0'),
    envelope('e4', 'Expense', 's0'),
    envelope('e5', 'Loose'),
    envelope('e6', 'Gone', 's1', true),
    envelope('e7', 'Orphan', 'missing'),
  ];
  it.each([
    // The system stack comes first although "Apples" sorts before it; an empty stack is listed.
    [
      { groupByStack: true, showArchived: false },
      ['[Default] Expense, Income', '[Apples] ', '[Bills] Power, water', 'Loose', 'Orphan', '[zzz] '],
    ],
    [
      { groupByStack: true, showArchived: true },
      ['[Default] Expense, Income', '[Apples] ', '[Bills] Gone, Power, water', 'Loose', 'Orphan', '[zzz] '],
    ],
    [
      { groupByStack: false, showArchived: false },
      ['Expense - Default', 'Income - Default', 'Loose', 'Orphan', 'Power - Bills', 'water - Bills'],
    ],
  ])('%o', (opts, expected) => {
    expect(envelopesShown(envelopeRows(stacks, envelopes, opts))).toEqual(expected);
  });
});
