import { describe, expect, it } from 'vitest';
import { SettingsStore } from './settings.svelte';

function fakes(initial: Record<string, string>) {
  const stored = new Map(Object.entries(initial));
  const attrs = new Map<string, string>([['data-theme', 'stale'], ['data-expense-color', 'stale'], ['data-income-color', 'stale']]);
  const storage = { getItem: (k: string) => stored.get(k) ?? null, setItem: (k: string, v: string) => void stored.set(k, v) };
  const root = { setAttribute: (k: string, v: string) => void attrs.set(k, v), removeAttribute: (k: string) => void attrs.delete(k) };
  return { stored, attrs, store: new SettingsStore(storage, root) };
}

describe('settings store', () => {
  it('falls back to the defaults for anything it does not accept', () => {
    const { store, attrs } = fakes({
      'zorv.sidebarWidthPx': '700',
      'zorv.theme': 'blue',
      'zorv.sidebarAccountsSharePercent': '',
      'zorv.contentMinWidthPx': 'wide',
      'zorv.dateFormat': 'DD.MM.YYYY',
      'zorv.sidebarCollapsed': 'yes',
      'zorv.expenseColor': 'green',
    });
    expect(store.sidebarWidthPx).toBe(220);
    expect(store.theme).toBe('system');
    expect(store.sidebarAccountsSharePercent).toBe(50);
    expect(store.contentMinWidthPx).toBe(600);
    expect(store.dateFormat).toBe('YYYY/MM/DD');
    expect(store.sidebarCollapsed).toBe(false);
    expect(store.sidebarLayout).toBe('stacked');
    expect(store.expenseColor).toBe('red');
    expect([...attrs.keys()]).toEqual([]);
  });

  it('reads accepted values, fractional numbers included, and applies them to the document', () => {
    const { store, attrs } = fakes({
      'zorv.sidebarWidthPx': '300.5',
      'zorv.contentMinWidthPx': '5000',
      'zorv.theme': 'dark',
      'zorv.expenseColor': 'orange',
      'zorv.incomeColor': 'blue',
      'zorv.sidebarLayout': 'side-by-side',
      'zorv.showArchivedAccounts': 'true',
    });
    expect(store.sidebarWidthPx).toBe(300.5);
    expect(store.contentMinWidthPx).toBe(5000);
    expect(store.sidebarLayout).toBe('side-by-side');
    expect(store.showArchivedAccounts).toBe(true);
    expect(Object.fromEntries(attrs)).toEqual({ 'data-theme': 'dark', 'data-expense-color': 'orange', 'data-income-color': 'blue' });
  });

  it.each([
    [{}, true],
    [{ 'zorv.groupEnvelopesByBox': 'false' }, false],
    [{ 'zorv.groupEnvelopesByBox': 'true' }, true],
    [{ 'zorv.groupEnvelopesByStack': 'false', 'zorv.groupEnvelopesByBox': 'true' }, false],
    [{ 'zorv.groupEnvelopesByStack': 'true', 'zorv.groupEnvelopesByBox': 'false' }, true],
  ])('grouping envelopes by stack from %j is %s', (stored, want) => {
    expect(fakes(stored).store.groupEnvelopesByStack).toBe(want);
  });

  it('writes each change as text and keeps the document in step; the old key is never written', () => {
    const { store, stored, attrs } = fakes({ 'zorv.groupEnvelopesByBox': 'false' });
    store.theme = 'light';
    store.sidebarWidthPx = 250;
    store.sidebarCollapsed = true;
    store.groupEnvelopesByStack = true;
    store.expenseColor = 'orange';
    expect(attrs.get('data-theme')).toBe('light');
    expect(attrs.get('data-expense-color')).toBe('orange');
    store.theme = 'system';
    store.expenseColor = 'red';
    expect(attrs.has('data-theme')).toBe(false);
    expect(attrs.has('data-expense-color')).toBe(false);
    expect(Object.fromEntries(stored)).toEqual({
      'zorv.groupEnvelopesByBox': 'false',
      'zorv.theme': 'system',
      'zorv.sidebarWidthPx': '250',
      'zorv.sidebarCollapsed': 'true',
      'zorv.groupEnvelopesByStack': 'true',
      'zorv.expenseColor': 'red',
    });
  });
});
