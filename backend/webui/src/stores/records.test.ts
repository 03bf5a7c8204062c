import { describe, expect, it, vi } from 'vitest';
import { ApiError } from '../lib/api';
import type { Account, Envelope, Institution, Stack } from '../api/records';
import { AccountsStore, type AccountsCalls, type InstitutionsCalls } from './accounts.svelte';
import { BudgetsStore, type BudgetsCalls } from './budgets.svelte';
import { EnvelopesStore, type EnvelopesCalls, type StacksCalls } from './envelopes.svelte';
import { IconDialogStore, iconErrorMessage, isImageFile } from './iconDialog.svelte';

const account = (id: string, over: Partial<Account> = {}): Account => ({
  id,
  name: id,
  type: 'cash',
  balanceCents: 0,
  isArchived: false,
  canDelete: true,
  hasFavicon: false,
  version: 3,
  ...over,
});
const inst = (id: string, name: string, over: Partial<Institution> = {}): Institution => ({ id, name, hasFavicon: false, ...over });
const envelope = (id: string, over: Partial<Envelope> = {}): Envelope => ({
  id,
  name: id,
  balanceCents: 0,
  isArchived: false,
  isEmpty: true,
  hasFavicon: false,
  version: 5,
  ...over,
});
const stack = (id: string, over: Partial<Stack> = {}): Stack => ({ id, name: id, sortOrder: 0, hasFavicon: false, version: 2, ...over });

function accountsStore(accounts: Account[], institutions: Institution[], over: Partial<AccountsCalls> = {}, instOver: Partial<InstitutionsCalls> = {}) {
  const calls = { list: vi.fn(async () => accounts), ...over } as unknown as AccountsCalls;
  const icalls = { list: vi.fn(async () => institutions), ...instOver } as unknown as InstitutionsCalls;
  return { store: new AccountsStore(calls, icalls), calls, icalls };
}

describe('accounts store', () => {
  it('derives institution names (letter case kept apart, sorted together) and options with icons', async () => {
    const { store } = accountsStore(
      [account('1', { institution: 'bank a' }), account('2', { institution: 'Bank A' }), account('3', { institution: 'Acme' }), account('4')],
      [inst('i1', 'Bank A', { hasFavicon: true, faviconFetchedAt: 't1' })],
    );
    await store.fetchAll();
    expect(store.loaded).toBe(true);
    expect(store.institutions).toEqual(['Acme', 'bank a', 'Bank A']);
    expect(store.institutionOptions).toEqual([
      { value: 'Acme', label: 'Acme' },
      { value: 'bank a', label: 'bank a' },
      { value: 'Bank A', label: 'Bank A', icon: '/api/institutions/i1/favicon?v=t1' },
    ]);
    expect(store.institutionByName('')).toBeUndefined();
    expect(store.institutionByName('bank a')).toBeUndefined();
  });

  it('replaces cached records in place, never adds unknown accounts, and adds unknown institutions', async () => {
    const setIcon = vi.fn(async (id: string) => account(id, { hasFavicon: true, version: 4 }));
    const setInstIcon = vi.fn(async (name: string) => inst('i9', name, { hasFavicon: true }));
    const { store } = accountsStore([account('1'), account('2')], [inst('i1', 'X')], { setIcon }, { setIcon: setInstIcon });
    await store.fetchAll();
    await store.setAccountIcon('2', 'https://example.com');
    await store.setAccountIcon('stranger', 'https://example.com');
    expect(store.accounts.map((a) => [a.id, a.hasFavicon])).toEqual([
      ['1', false],
      ['2', true],
    ]);
    await store.setInstitutionIcon('New bank', 'https://example.com');
    expect(store.institutionSettings.map((i) => i.name)).toEqual(['X', 'New bank']);
  });

  it('sends the cached version with updates and deletes (0 when not cached); a failure changes nothing', async () => {
    const update = vi.fn(async (id: string, body: unknown) => ({ ...account(id), ...(body as object) }) as Account);
    const del = vi.fn(async () => undefined);
    const { store } = accountsStore([account('1')], [], { update, delete: del } as Partial<AccountsCalls>);
    await store.fetchAll();
    await store.update('1', { name: 'Renamed' });
    expect(update).toHaveBeenCalledWith('1', { name: 'Renamed', version: 3 });
    await store.remove('ghost');
    expect(del).toHaveBeenLastCalledWith('ghost', 0);
    del.mockRejectedValueOnce(new ApiError(409, 'conflict', {}));
    await expect(store.remove('1')).rejects.toThrow('conflict');
    expect(store.accounts.map((a) => a.name)).toEqual(['Renamed']);
  });

  it('a failed half of the first load leaves it not loaded', async () => {
    const { store } = accountsStore([account('1')], [], {}, { list: vi.fn(async () => Promise.reject(new Error('down'))) });
    await expect(store.fetchAll()).rejects.toThrow('down');
    expect([store.loaded, store.accounts.length]).toEqual([false, 0]);
  });
});

describe('envelopes store', () => {
  function envelopesStore(over: Partial<EnvelopesCalls> = {}, stackOver: Partial<StacksCalls> = {}) {
    const calls = {
      list: vi.fn(async () => [envelope('e1', { stackId: 's1', allowNegative: true }), envelope('e2')]),
      readyToBudget: vi.fn(async () => ({ readyToBudgetCents: 700 })),
      ...over,
    } as unknown as EnvelopesCalls;
    const scalls = { list: vi.fn(async () => [stack('s1')]), ...stackOver } as unknown as StacksCalls;
    return { store: new EnvelopesStore(calls, scalls), calls, scalls };
  }

  it('updates with the cached version and replaces only known envelopes', async () => {
    const update = vi.fn(async (id: string, body: unknown) => ({ ...envelope(id), ...(body as object), version: 6 }) as Envelope);
    const { store } = envelopesStore({ update });
    await store.fetchAll();
    await store.updateEnvelope('e1', { name: 'Renamed', allowNegative: true });
    expect(update).toHaveBeenCalledWith('e1', { name: 'Renamed', allowNegative: true, version: 5 });
    await store.updateEnvelope('nowhere', { name: 'x' });
    expect(store.envelopes.map((e) => [e.id, e.name, e.version])).toEqual([
      ['e1', 'Renamed', 6],
      ['e2', 'e2', 5],
    ]);
  });

  it('deleting a stack drops it and reloads the envelopes, which then have no stack', async () => {
    const list = vi.fn(async () => [envelope('e1', { stackId: 's1' })]);
    const del = vi.fn(async () => undefined);
    const { store } = envelopesStore({ list }, { delete: del } as Partial<StacksCalls>);
    await store.fetchAll();
    list.mockResolvedValueOnce([envelope('e1')]);
    await store.deleteStack('s1');
    expect(del).toHaveBeenCalledWith('s1', 2);
    expect(store.stacks).toEqual([]);
    expect(store.envelopes[0]?.stackId).toBeUndefined();
  });

  it('creating and deleting envelopes refresh ready-to-budget', async () => {
    const readyToBudget = vi.fn(async () => ({ readyToBudgetCents: 700 }));
    const { store } = envelopesStore({
      readyToBudget,
      create: vi.fn(async () => envelope('e3')),
      delete: vi.fn(async () => undefined),
    } as Partial<EnvelopesCalls>);
    await store.fetchAll();
    readyToBudget.mockResolvedValueOnce({ readyToBudgetCents: 650 });
    await store.createEnvelope({ name: 'e3' });
    expect([store.envelopes.length, store.readyToBudgetCents]).toEqual([3, 650]);
    readyToBudget.mockResolvedValueOnce({ readyToBudgetCents: 600 });
    await store.deleteEnvelope('e2');
    expect([store.envelopes.map((e) => e.id), store.readyToBudgetCents]).toEqual([['e1', 'e3'], 600]);
  });
});

describe('change-icon dialog', () => {
  it.each([
    [{ name: 'logo.png', type: 'image/png' }, true],
    [{ name: 'logo.SVG', type: '' }, true],
    [{ name: 'backup.json', type: 'application/json' }, false],
    [{ name: 'report.pdf', type: 'application/pdf' }, false],
  ])('takes %o as an image: %s', (file, expected) => {
    expect(isImageFile(file)).toBe(expected);
  });

  it.each([
    [new ApiError(400, 'That address is not allowed', {}), 'That address is not allowed'],
    [new Error('read failed'), 'Fallback (read failed)'],
    ['odd', 'Fallback'],
  ])('explains %o', (err, expected) => {
    expect(iconErrorMessage(err, 'Fallback')).toBe(expected);
  });

  it('refuses an empty address and a non-image without a request; success closes, failure keeps it open', async () => {
    const setAccountIcon = vi.fn(async () => account('a'));
    const setInstitutionIcon = vi.fn(async () => Promise.reject(new ApiError(400, 'refused', {})));
    const accounts = { setAccountIcon, setInstitutionIcon } as unknown as AccountsStore;
    const d = new IconDialogStore(() => accounts, () => ({}) as EnvelopesStore);
    d.open('account', 'a', 'A');
    d.state.url = '   ';
    await d.submit();
    expect(d.state.error).toBe('Enter a website or image address');
    await d.uploadFile(new File(['%PDF'], 'x.pdf', { type: 'application/pdf' }));
    expect(d.state.error).toBe('Drop or choose an image file (PNG, JPEG, GIF or SVG)');
    expect(setAccountIcon).not.toHaveBeenCalled();
    d.state.url = ' example.com ';
    await d.submit();
    expect(setAccountIcon).toHaveBeenCalledWith('a', 'example.com');
    expect([d.state.visible, d.state.error, d.state.saving]).toEqual([false, '', false]);

    d.open('institution', '', 'Bank A');
    d.state.url = 'example.com';
    await d.submit();
    expect(setInstitutionIcon).toHaveBeenCalledWith('Bank A', 'example.com');
    expect([d.state.visible, d.state.error]).toEqual([true, 'refused']);
  });
});

describe('first load of a store', () => {
  // Each store with its list call, which fails once and then answers.
  const stores = {
    accounts: () => {
      const list = vi.fn().mockRejectedValueOnce(new Error('down')).mockResolvedValue([account('1')]);
      return { list, store: accountsStore([], [], { list }).store };
    },
    envelopes: () => {
      const list = vi.fn().mockRejectedValueOnce(new Error('down')).mockResolvedValue([envelope('e1')]);
      const calls = { list, readyToBudget: vi.fn(async () => ({ readyToBudgetCents: 0 })) } as unknown as EnvelopesCalls;
      return { list, store: new EnvelopesStore(calls, { list: vi.fn(async () => []) } as unknown as StacksCalls) };
    },
    budgets: () => {
      const list = vi.fn().mockRejectedValueOnce(new Error('down')).mockResolvedValue([]);
      return { list, store: new BudgetsStore({ list } as unknown as BudgetsCalls) };
    },
  };

  it.each(Object.entries(stores))('%s: callers while it is out share one request; a failure is tried again; none once loaded', async (_, make) => {
    const { list, store } = make();
    await expect(Promise.all([store.ensureLoaded(), store.ensureLoaded()])).rejects.toThrow('down');
    expect([list.mock.calls.length, store.loaded]).toEqual([1, false]);
    await Promise.all([store.ensureLoaded(), store.ensureLoaded()]);
    expect([list.mock.calls.length, store.loaded]).toEqual([2, true]);
    await store.ensureLoaded();
    expect(list).toHaveBeenCalledTimes(2);
  });
});

describe('a failed load', () => {
  const tooMany = () => new ApiError(429, 'too many requests; try again in 1 seconds', { error: 'too many requests' });
  // Each store: made with list calls that succeed once and then fail with `err`, and what it holds.
  const cases: [string, (fail: () => Promise<never>) => { fetchAll(): Promise<void>; loaded: boolean; loadError: unknown }, (s: never) => unknown][] = [
    [
      'accounts',
      (fail) => accountsStore([account('a')], [], { list: vi.fn().mockResolvedValueOnce([account('a')]).mockImplementation(fail) }).store,
      (s: AccountsStore) => s.accounts.map((a) => a.id),
    ],
    [
      'envelopes',
      (fail) =>
        new EnvelopesStore(
          {
            list: vi.fn().mockResolvedValueOnce([envelope('e')]).mockImplementation(fail),
            readyToBudget: vi.fn(async () => ({ readyToBudgetCents: 5 })),
          } as unknown as EnvelopesCalls,
          { list: vi.fn(async () => [stack('s')]) } as unknown as StacksCalls,
        ),
      (s: EnvelopesStore) => [s.envelopes.map((e) => e.id), s.stacks.map((x) => x.id), s.readyToBudgetCents],
    ],
    [
      'budget lines',
      (fail) => new BudgetsStore({ list: vi.fn().mockResolvedValueOnce([{ id: 'b' }]).mockImplementation(fail) } as unknown as BudgetsCalls),
      (s: BudgetsStore) => s.lineItems.map((i) => i.id),
    ],
  ];

  it.each(cases)('of %s keeps what the store held and its failure until a load succeeds', async (_, make, held) => {
    for (const err of [tooMany(), new ApiError(401, 'not authenticated', {}), new ApiError(500, 'Something went wrong', {}), new TypeError('Failed to fetch')]) {
      const store = make(() => Promise.reject(err));
      await store.fetchAll();
      const before = held(store as never);
      await expect(store.fetchAll()).rejects.toBe(err);
      expect(store.loadError).toBe(err);
      expect(store.loaded).toBe(true);
      expect(held(store as never)).toEqual(before);
    }
  });

  it('of a first load leaves the store unloaded with its failure; the next load clears it', async () => {
    const list = vi.fn().mockRejectedValueOnce(tooMany()).mockResolvedValue([account('a')]);
    const { store } = accountsStore([], [], { list });
    await expect(store.ensureLoaded()).rejects.toBeInstanceOf(ApiError);
    expect([store.loaded, (store.loadError as ApiError).status]).toEqual([false, 429]);
    await store.ensureLoaded();
    expect([store.loaded, store.loadError, store.accounts.length]).toEqual([true, undefined, 1]);
  });
});
