import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PacedRefresh } from './pacedRefresh';
import { ReconciliationStatusStore } from '../stores/reconciliationStatus.svelte';
import type { StatementStatus } from '../api/reconciliation';

const status: StatementStatus = { accountId: 'a', statementDay: 5, expectedStatementDate: '2024-04-05', covered: false, inProgress: false };

describe('paced fetching of the statement statuses', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('a failed fetch keeps the list and makes the store stale again', async () => {
    let fail = false;
    const store = new ReconciliationStatusStore(async () => {
      if (fail) throw new Error('down');
      return [status];
    });
    expect(await store.fetch()).toBe(true);
    expect([store.loaded, store.stale, store.byAccount.get('a')]).toEqual([true, false, status]);
    fail = true;
    expect(await store.fetch()).toBe(false);
    expect([store.stale, store.statuses]).toEqual([true, [status]]);
  });

  it('retries a failing route after growing pauses, and only while active', async () => {
    let calls = 0;
    const store = new ReconciliationStatusStore(async () => {
      calls++;
      throw new Error('down');
    });
    const refresh = new PacedRefresh(store);
    refresh.poke(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toBe(1);
    // Pauses of 5, 10, 20, 40, 80, 160 and 300 s: the first fetch and six retries fit in ten minutes.
    await vi.advanceTimersByTimeAsync(600_000);
    expect(calls).toBe(7);
    refresh.poke(false);
    await vi.advanceTimersByTimeAsync(3_600_000);
    expect(calls).toBe(7);
    refresh.stop();
  });

  it('a success starts the pauses over, and a fresh store is not fetched', async () => {
    let calls = 0;
    let fail = true;
    const store = new ReconciliationStatusStore(async () => {
      calls++;
      if (fail) throw new Error('down');
      return [status];
    });
    const refresh = new PacedRefresh(store);
    refresh.poke(true);
    await vi.advanceTimersByTimeAsync(15_000); // fails at 0, 5 and 15 s
    expect(calls).toBe(3);
    fail = false;
    await vi.advanceTimersByTimeAsync(20_000);
    expect([calls, store.stale]).toEqual([4, false]);
    refresh.poke(true);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls).toBe(4);
    // Stale again after a change: fetched at once, with no pause left over.
    fail = true;
    store.invalidate();
    refresh.poke(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toBe(5);
    await vi.advanceTimersByTimeAsync(4_999);
    expect(calls).toBe(5);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toBe(6);
    refresh.stop();
  });
});
