import { afterEach, describe, expect, it, vi } from 'vitest';
import type { CsvProfile, PdfProfile } from '../api/imports';
import { buildConfigFile, configEntries, configFileName, entryBody, exportConfigFile, parseConfigFile } from './configFiles';
import * as files from './files';

const csv = { type: 'csv-import-profile', name: 'Card', columnMapping: { date: 'D', payee: 'P', amount: 'A' }, dateFormat: '01/02/2006', amountSignConvention: 'standard' };
const pdf = { type: 'pdf-import-profile', name: 'Bank', patterns: { row: '^x' }, signConvention: 'signed', skipZeroAmountRows: false };
const file = (configs: unknown) => JSON.stringify({ app: 'Zorvane', configs });
const unknownType = 'unknown or missing "type" (expected "csv-import-profile" or "pdf-import-profile").';

describe('reading a configuration file', () => {
  it.each([
    ['not JSON', '{"app":', 'That file is not valid JSON.'],
    ['a list', '[]', 'That file is not a Zorvane configuration file.'],
    ['null', 'null', 'That file is not a Zorvane configuration file.'],
    ['another app', JSON.stringify({ app: 'Other', configs: [csv] }), 'That file is not a Zorvane configuration file.'],
    ['an empty list', file([]), 'That file has no configurations to import.'],
    ['an unknown type without a name', file([{ type: 'x' }]), `entry 1: ${unknownType}`],
    ['a non-object entry, then a named one of no type', file([3, { name: 'Mine' }]), `Entry 1 is not an object. "Mine": ${unknownType}`],
    ['a CSV entry missing its mapping', file([{ ...csv, columnMapping: null }]), '"Card": missing one of name, columnMapping, dateFormat, amountSignConvention.'],
    ['a CSV entry whose mapping is a list', file([{ ...csv, columnMapping: [] }]), '"Card": missing one of name, columnMapping, dateFormat, amountSignConvention.'],
    ['a PDF entry with a text flag, empty name', file([{ ...pdf, name: '', skipZeroAmountRows: 'no' }]), 'entry 1: missing one of name, patterns, signConvention, skipZeroAmountRows.'],
    ['a PDF entry with a numeric name', file([{ ...pdf, name: 7 }]), 'entry 1: missing one of name, patterns, signConvention, skipZeroAmountRows.'],
  ])('%s', (_, text, error) => {
    expect(parseConfigFile(text)).toEqual({ error });
  });

  it('keeps the readable entries in file order, rebuilt from their own members, and counts the rest', () => {
    const extra = JSON.parse('{"__proto__": {"polluted": true}, "accountId": "a1", "id": "p1"}');
    const got = parseConfigFile(file([{ ...pdf, ...extra, amountsReversed: 'yes' }, { bad: 1 }, { ...csv, ...extra }, { ...pdf, amountsReversed: true }]));
    expect(got).toEqual({
      configs: [
        { ...pdf, amountsReversed: false },
        csv,
        { ...pdf, amountsReversed: true },
      ],
      skipped: 1,
    });
    if ('error' in got) return;
    expect(got.configs.map((c) => Object.keys(c))).toEqual([
      ['type', 'name', 'patterns', 'signConvention', 'skipZeroAmountRows', 'amountsReversed'],
      ['type', 'name', 'columnMapping', 'dateFormat', 'amountSignConvention'],
      ['type', 'name', 'patterns', 'signConvention', 'skipZeroAmountRows', 'amountsReversed'],
    ]);
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
  });

  it('reads a single profile written with app and type side by side as one entry', () => {
    expect(parseConfigFile(JSON.stringify({ app: 'Zorvane', ...csv, configs: 'not a list' }))).toEqual({ configs: [csv], skipped: 0 });
  });
});

describe('writing a configuration file', () => {
  afterEach(() => vi.restoreAllMocks());
  const savedCsv: CsvProfile = { id: 'c1', accountId: 'a1', name: 'Card', columnMapping: csv.columnMapping, dateFormat: csv.dateFormat, amountSignConvention: 'standard' };
  const savedPdf: PdfProfile = { id: 'p1', name: 'Bank', patterns: pdf.patterns, signConvention: 'signed', skipZeroAmountRows: false, amountsReversed: true };

  it('lists spreadsheet formats first, each without its id or account, and reads back the same', () => {
    const built = buildConfigFile(configEntries([savedCsv], [savedPdf]));
    const text = JSON.stringify(built, null, 2);
    expect(text.split('\n').slice(0, 4)).toEqual(['{', '  "app": "Zorvane",', '  "configs": [', '    {']);
    expect(built.configs).toEqual([csv, { ...pdf, amountsReversed: true }]);
    expect(parseConfigFile(text)).toEqual({ configs: built.configs, skipped: 0 });
    expect(entryBody(built.configs[0] as typeof csv & { type: 'csv-import-profile' })).toEqual({ name: 'Card', columnMapping: csv.columnMapping, dateFormat: csv.dateFormat, amountSignConvention: 'standard' });
  });

  it('names the file by the UTC date and saves nothing when nothing is chosen', () => {
    const save = vi.spyOn(files, 'downloadText').mockImplementation(() => {});
    const late = new Date('2026-03-31T23:30:00-05:00');
    expect(configFileName(late)).toBe('zorvane-configs-2026-04-01.json');
    expect(exportConfigFile([], [], late)).toBe('Select at least one configuration to export.');
    expect(save).not.toHaveBeenCalled();
    expect(exportConfigFile([savedCsv], [], late)).toBe('');
    expect(save).toHaveBeenCalledWith(expect.stringContaining('"csv-import-profile"'), 'zorvane-configs-2026-04-01.json');
  });
});
