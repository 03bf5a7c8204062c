import { describe, expect, it, vi } from 'vitest';
import { ApiError } from '../lib/api';
import { ConfigImportStore } from './configImport.svelte';

const csv = (name: string) => ({ type: 'csv-import-profile', name, columnMapping: { date: 'D', payee: 'P', amount: 'A' }, dateFormat: '2006-01-02', amountSignConvention: 'standard' });
const pdf = (name: string) => ({ type: 'pdf-import-profile', name, patterns: { row: 'x' }, signConvention: 'signed', skipZeroAmountRows: true, amountsReversed: false });

function setUp(opts: { refuse?: string; reloadFails?: boolean } = {}) {
  const posted: string[] = [];
  const post = (kind: string) =>
    vi.fn(async (body: { name: string }) => {
      posted.push(`${kind}:${body.name}`);
      expect(body).not.toHaveProperty('type');
      if (body.name === opts.refuse) throw new ApiError(400, 'invalid pattern', {});
      if (body.name === 'offline') throw new TypeError('Failed to fetch');
      return { id: body.name, ...body };
    });
  const reload = vi.fn(async () => {
    if (opts.reloadFails) throw new Error('down');
  });
  const lists = { createProfile: post('csv'), createPdfProfile: post('pdf'), fetchProfiles: reload, fetchPdfProfiles: reload };
  const store = new ConfigImportStore(() => lists as never, async (f) => (f as Blob).text());
  return { store, posted, reload };
}
const open = (s: ConfigImportStore, content: unknown) => s.openWithFile(new Blob([typeof content === 'string' ? content : JSON.stringify(content)]));

describe('the configuration import', () => {
  it.each([
    [1, 'y'],
    [2, 'ies'],
  ])('offers the readable entries, all chosen, and says %d skipped', async (n, ending) => {
    const { store } = setUp();
    await open(store, { app: 'Zorvane', configs: [csv('A'), ...Array(n).fill({ type: 'csv-import-profile' })] });
    expect([store.visible, store.items.map((i) => `${i.config.name}:${i.selected}`)]).toEqual([true, ['A:true']]);
    expect(store.fileError).toBe(`${n} entr${ending} in that file couldn't be read and will be skipped.`);
  });

  it('shows why a file is unusable, and starts afresh with the next one', async () => {
    const { store } = setUp();
    await open(store, { app: 'Zorvane', configs: [csv('A')] });
    await open(store, 'not json');
    expect([store.visible, store.items, store.fileError]).toEqual([true, [], 'That file is not valid JSON.']);
  });

  it('posts the chosen entries in order, goes on past refusals, and reports both', async () => {
    const { store, posted, reload } = setUp({ refuse: 'Bad' });
    await open(store, { app: 'Zorvane', configs: [pdf('P1'), csv('Skip'), csv('Bad'), csv('C1'), pdf('offline')] });
    store.toggleItem(1);
    await store.confirmImport();
    expect(posted).toEqual(['pdf:P1', 'csv:Bad', 'csv:C1', 'pdf:offline']);
    expect(reload).toHaveBeenCalledTimes(2);
    expect([store.importing, store.items, store.result]).toEqual([false, [], 'Imported 1 CSV profile(s) and 1 PDF profile(s).']);
    expect(store.fileError).toBe('2 failed: "Bad": invalid pattern; "offline": failed to import');
  });

  it('shows the result even when the lists cannot be reloaded afterwards', async () => {
    const { store } = setUp({ reloadFails: true });
    await open(store, { app: 'Zorvane', configs: [csv('A')] });
    store.setAllSelected(false);
    store.setAllSelected(true);
    await store.confirmImport();
    expect([store.importing, store.result, store.fileError]).toEqual([false, 'Imported 1 CSV profile(s) and 0 PDF profile(s).', '']);
    store.close();
    expect([store.visible, store.result]).toEqual([false, '']);
  });
});
