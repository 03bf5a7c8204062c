import { describe, expect, it } from 'vitest';
import { dropTarget, notImportable } from './fileDrop';

describe('dropped file kinds', () => {
  it.each([
    ['BANK.CSV', 'csv'],
    ['stmt.Pdf', 'pdf'],
    ['x.qfx', 'ofx'],
    ['x.OFX', 'ofx'],
    ['backup.JSON', 'json'],
    ['notes.txt', 'unknown'],
    ['csv', 'unknown'],
    ['archive.csv.zip', 'unknown'],
  ])('%s is %s', (name, kind) => {
    expect(dropTarget(name)).toBe(kind);
  });

  it('names the refused file', () => {
    expect(notImportable('notes.txt')).toBe('notes.txt is not a file this can import. Drop a bank export, a statement PDF or a spreadsheet.');
  });
});
