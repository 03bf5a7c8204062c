import { describe, expect, it } from 'vitest';
import type { Account, Envelope, Stack } from '../api/records';
import { menuEntries, placeMenu, type MenuFacts, type MenuTarget } from './contextMenu';

const facts: MenuFacts = { groupByInstitution: true, showArchivedAccounts: false, groupByStack: true, showArchivedEnvelopes: true };
const acct = (over: Partial<Account>): Account => ({
  id: 'a',
  name: 'A',
  type: 'cash',
  balanceCents: 0,
  isArchived: false,
  canDelete: false,
  hasFavicon: false,
  version: 1,
  ...over,
});
const env = (over: Partial<Envelope>): Envelope => ({ id: 'e', name: 'E', balanceCents: 0, isArchived: false, isEmpty: false, hasFavicon: false, version: 1, ...over });
const stk: Stack = { id: 's', name: 'S', sortOrder: 0, hasFavicon: false, version: 1 };

const labels = (t: MenuTarget, f: Partial<MenuFacts> = {}) =>
  menuEntries(t, { ...facts, ...f }).map((e) => (e.divider ? '---' : (e.checked === undefined ? '' : e.checked ? '✓' : '_') + e.label + (e.danger ? '!' : '')));

describe('menu entries', () => {
  it.each<[string, MenuTarget, Partial<MenuFacts>, string[]]>([
    [
      'accounts heading',
      { type: 'accounts-heading' },
      {},
      ['Create Account', 'Import a File…', 'Bank connection (SimpleFIN)…', '---', '✓Group by Institution', '_Show Archived'],
    ],
    ['envelopes heading', { type: 'envelopes-heading' }, {}, ['Create Envelope', 'Create Stack', '---', '✓Group by Stack', '✓Show Archived']],
    ['plain account', { type: 'account', account: acct({}) }, {}, ['Settings…', 'Change icon…', 'Find unmarked transfers…', 'Archive']],
    [
      'archived deletable account with an icon',
      { type: 'account', account: acct({ isArchived: true, canDelete: true, hasFavicon: true }) },
      {},
      ['Settings…', 'Change icon…', 'Use default icon', 'Find unmarked transfers…', 'Unarchive', 'Delete!'],
    ],
    ['institution without record', { type: 'institution', institutionName: 'X' }, {}, ['Change icon…']],
    ['institution with icon', { type: 'institution', institutionName: 'X' }, { current: { hasFavicon: true } }, ['Change icon…', 'Remove icon']],
    ['stack', { type: 'stack', stack: stk }, {}, ['Create Envelope', 'Edit', 'Change icon…', 'Delete!']],
    ['system stack', { type: 'system-stack', stack: stk }, {}, ['Change icon…']],
    ['system envelope with icon', { type: 'system-envelope', envelope: env({}) }, { current: { hasFavicon: true } }, ['Change icon…', 'Use default icon']],
    ['empty envelope', { type: 'envelope', envelope: env({ isEmpty: true }) }, {}, ['Edit', 'Stuff Amount…', 'Stuff by Budget', 'Change icon…', 'Delete!']],
    ['zero envelope with history', { type: 'envelope', envelope: env({}) }, {}, ['Edit', 'Stuff Amount…', 'Stuff by Budget', 'Change icon…', 'Archive']],
    ['overspent envelope', { type: 'envelope', envelope: env({ balanceCents: -1 }) }, {}, ['Edit', 'Stuff to Zero', 'Stuff Amount…', 'Stuff by Budget', 'Change icon…', 'Archive']],
    [
      'archived empty envelope',
      { type: 'envelope', envelope: env({ isArchived: true, isEmpty: true }) },
      {},
      ['Edit', 'Stuff Amount…', 'Stuff by Budget', 'Change icon…', 'Unarchive', 'Delete!'],
    ],
    // Whether a stack or envelope has an icon is read from the store, not the captured record.
    ['envelope whose icon was removed since', { type: 'envelope', envelope: env({ hasFavicon: true }) }, { current: { hasFavicon: false } }, ['Edit', 'Stuff Amount…', 'Stuff by Budget', 'Change icon…', 'Archive']],
  ])('%s', (_, target, f, expected) => {
    expect(labels(target, f)).toEqual(expected);
  });
});

describe('menu placement', () => {
  const viewport = { width: 1000, height: 600 };
  const size = { width: 200, height: 150 };
  it.each([
    ['fits at the pointer', { x: 100, y: 100 }, size, { x: 100, y: 100 }],
    ['near the bottom-right corner: above and left of the pointer', { x: 990, y: 590 }, size, { x: 790, y: 440 }],
    ['right edge only', { x: 900, y: 100 }, size, { x: 700, y: 100 }],
    ['exactly touching the margin stays', { x: 792, y: 442 }, size, { x: 792, y: 442 }],
    ['wider than both sides: pinned 8 px from the right', { x: 500, y: 10 }, { width: 700, height: 100 }, { x: 292, y: 10 }],
    ['wider than the window: pinned at 8', { x: 500, y: 10 }, { width: 1200, height: 100 }, { x: 8, y: 10 }],
  ])('%s', (_, pointer, s, expected) => {
    expect(placeMenu(pointer, s, viewport)).toEqual(expected);
  });
});
