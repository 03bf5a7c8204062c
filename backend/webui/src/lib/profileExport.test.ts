import { describe, expect, it } from 'vitest';
import type { CsvProfile, PdfProfile } from '../api/imports';
import { configEntries } from './configFiles';
import { chosenProfiles, selectAllState } from './profileExport';

describe('the select-all box', () => {
  it.each([
    [0, 0, 'none'],
    [3, 0, 'none'],
    [3, 1, 'some'],
    [3, 3, 'all'],
  ] as const)('%i profiles, %i chosen: %s', (total, chosen, state) => {
    expect(selectAllState(total, chosen)).toBe(state);
  });
});

describe('the exported entries', () => {
  const csv = (id: string): CsvProfile => ({
    id,
    accountId: 'acct-' + id,
    name: 'CSV ' + id,
    columnMapping: { date: 'Date', payee: 'Payee', amount: 'Amount' },
    dateFormat: '2006-01-02',
    amountSignConvention: 'standard',
  });
  const pdf = (id: string): PdfProfile => ({
    id,
    name: 'PDF ' + id,
    patterns: { datePattern: 'x' },
    signConvention: 'signed',
    skipZeroAmountRows: true,
    amountsReversed: false,
  });

  it('are the chosen profiles in list order, CSV ones first, each starting with its type and carrying no ids', () => {
    const entries = configEntries(
      chosenProfiles([csv('a'), csv('b'), csv('c')], new Set(['c', 'a', 'gone'])),
      chosenProfiles([pdf('p'), pdf('q')], new Set(['q'])),
    );
    expect(entries.map((e) => e.name)).toEqual(['CSV a', 'CSV c', 'PDF q']);
    for (const e of entries) {
      expect(Object.keys(e)[0]).toBe('type');
      expect(e).not.toHaveProperty('id');
      expect(e).not.toHaveProperty('accountId');
    }
    expect(entries[2]).toEqual({
      type: 'pdf-import-profile',
      name: 'PDF q',
      patterns: { datePattern: 'x' },
      signConvention: 'signed',
      skipZeroAmountRows: true,
      amountsReversed: false,
    });
  });

  it('are none when nothing is chosen', () => {
    expect(configEntries(chosenProfiles([csv('a')], new Set()), chosenProfiles([pdf('p')], new Set()))).toEqual([]);
  });
});
