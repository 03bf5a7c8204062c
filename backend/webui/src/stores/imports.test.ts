import { describe, expect, it, vi } from 'vitest';
import type { CsvProfilesCalls, PdfProfilesCalls } from '../api/imports';
import { ImportsStore } from './imports.svelte';
import { PendingImportStore } from './pendingImport.svelte';

describe('the pending import', () => {
  it('hands a file over once, and nothing while none waits', () => {
    const p = new PendingImportStore();
    expect(p.take()).toBeNull();
    p.set('a.pdf', 'QUJD', false, true);
    p.set('b.qfx', '<OFX>', true);
    expect(p.take()).toEqual({ filename: 'b.qfx', content: '<OFX>', isOfx: true, isPdf: false });
    expect(p.take()).toBeNull();
    p.set('c.csv', 'x', false);
    p.clear();
    expect([p.filename, p.content, p.take()]).toEqual(['', '', null]);
  });
});

describe('the imports store', () => {
  const body = { name: 'N', columnMapping: { date: 'D', payee: 'P', amount: 'A' }, dateFormat: '2006-01-02', amountSignConvention: 'standard' };
  it('keeps its lists current from the answers of its changes', async () => {
    const csv = {
      list: vi.fn(async () => [{ id: '1', ...body }]),
      create: vi.fn(async (b) => ({ id: '2', ...b })),
      update: vi.fn(async (id, b) => ({ id, ...b })),
      delete: vi.fn(async () => undefined),
    } as unknown as CsvProfilesCalls;
    const pdf = { list: vi.fn(async () => []), update: vi.fn(async () => { throw new Error('refused'); }) } as unknown as PdfProfilesCalls;
    const s = new ImportsStore(csv, pdf);
    await s.fetchProfiles();
    await s.createProfile({ ...body, name: 'Second' });
    await s.updateProfile('1', { ...body, name: 'First' });
    expect([s.loaded, s.profiles.map((p) => `${p.id}:${p.name}`)]).toEqual([true, ['1:First', '2:Second']]);
    await s.deleteProfile('2');
    expect(s.profiles.map((p) => p.id)).toEqual(['1']);
    await s.fetchPdfProfiles();
    expect(s.pdfProfilesLoaded).toBe(true);
    await expect(s.updatePdfProfile('x', { name: 'x', patterns: {}, signConvention: 'signed', skipZeroAmountRows: false, amountsReversed: true })).rejects.toThrow('refused');
  });
});
