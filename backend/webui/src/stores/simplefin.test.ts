import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../lib/api';
import type { Job } from '../api/records';
import type { ReportedAccount, SimplefinCalls } from '../api/simplefin';
import { SimplefinStore, pollInterval, pollIntervalMax } from './simplefin.svelte';

const job = (status: string, more: Partial<Job> = {}): Job => ({ id: 'j1', status, processed: 0, total: 0, ...more });
const row = (id: string, more: Partial<ReportedAccount> = {}) => ({ id, name: id, linkStatus: 'unlinked', heldCount: 0, reported: true, ...more }) as ReportedAccount;

function setUp(answers: (Job | Error)[] = [job('completed')]) {
  const log: string[] = [];
  const gets = vi.fn(async () => {
    log.push('job');
    const a = answers.length > 1 ? answers.shift()! : answers[0];
    if (a instanceof Error) throw a;
    return a;
  });
  const calls = {
    connection: vi.fn(async () => (log.push('connection'), { connected: true, undecidedCount: 0, syncRunning: false })),
    accounts: vi.fn(async () => (log.push('accounts'), [])),
    review: vi.fn(async () => (log.push('review'), { unlinkedAccounts: [], items: [] })),
    sync: vi.fn(async () => ({ jobId: 'j1', runId: 'r1' })),
    link: vi.fn(),
    createAccount: vi.fn(),
  } as unknown as SimplefinCalls;
  const store = new SimplefinStore({
    calls,
    jobs: { get: gets },
    refreshBook: async () => log.push('book'),
    refreshRegisters: async () => log.push('registers'),
  });
  return { store, calls, gets, log };
}

/** Runs the clock on by `ms` and lets the answers that fall due settle. */
const after = (ms: number) => vi.advanceTimersByTimeAsync(ms);

describe('following a sync', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('copies the progress while the job runs, reading it again 500 ms after each answer, then reloads in order and returns', async () => {
    const { store, gets, log } = setUp([job('running', { message: 'recording Visa (1 of 2)', processed: 1, total: 2 }), job('completed')]);
    let done = false;
    const syncing = store.startSync().then(() => (done = true));
    await after(0);
    expect([store.syncing, store.syncMessage, store.syncProcessed, store.syncTotal, gets.mock.calls.length]).toEqual([true, 'recording Visa (1 of 2)', 1, 2, 1]);
    await after(pollInterval - 1);
    expect(gets).toHaveBeenCalledTimes(1);
    await after(1);
    await syncing;
    expect([done, store.syncing, store.syncError, store.lastFinishedRunId]).toEqual([true, false, '', 'r1']);
    expect(log).toEqual(['job', 'job', 'connection', 'accounts', 'review', 'book', 'registers']);
  });

  it.each([
    ['a failed job gives its error', [job('failed', { error: 'reach SimpleFIN: refused' })], 'reach SimpleFIN: refused'],
    ['a failed job without one', [job('failed')], 'The sync failed'],
    // The server restarted and forgot the job: it will never report an end.
    ['a job the server does not know', [new ApiError(404, 'job not found', { error: 'job not found' })], 'The sync failed'],
    ['a cancelled job is no failure', [job('cancelled')], ''],
  ])('%s', async (_, answers, error) => {
    const { store, log } = setUp(answers);
    let done = false;
    void store.startSync().then(() => (done = true));
    await after(0);
    expect([done, store.syncing, store.syncError, log.at(-1)]).toEqual([true, false, error, 'registers']);
  });

  it('reads again after failed reads at a pause that doubles up to 10 s, and back to 500 ms after an answer', async () => {
    const down = new TypeError('Failed to fetch');
    const { store, gets } = setUp([down, down, down, down, down, down, down, job('running'), down, job('completed')]);
    let done = false;
    void store.startSync().then(() => (done = true));
    await after(0);
    const pauses = [500, 1000, 2000, 4000, 8000, pollIntervalMax, pollIntervalMax, pollInterval, 500];
    for (const [i, pause] of pauses.entries()) {
      await after(pause - 1);
      expect(gets).toHaveBeenCalledTimes(i + 1);
      await after(1);
      expect(gets).toHaveBeenCalledTimes(i + 2);
    }
    await after(0);
    expect([done, store.syncing, store.syncError]).toEqual([true, false, '']);
  });

  it('a refused start throws and leaves the store idle; runSync turns it into the sync error', async () => {
    const { store, calls, gets } = setUp();
    const refusal = new ApiError(429, 'a sync ran a moment ago', { retryAfterSeconds: 12 });
    vi.mocked(calls.sync).mockRejectedValue(refusal);
    await expect(store.startSync()).rejects.toBe(refusal);
    expect([store.syncing, gets.mock.calls.length]).toEqual([false, 0]);
    expect(await store.runSync()).toBe(false);
    expect(store.syncError).toBe('A sync ran a moment ago. Try again in 12 seconds.');
  });
});

describe('link and create', () => {
  it.each([
    ['a link that recorded nothing reloads only the connection', 'link', 0, ['connection']],
    ['a link that recorded transactions reloads the book and registers too', 'link', 2, ['connection', 'book', 'registers']],
    ['a new account always counts as a change of the book', 'createAccount', 0, ['connection', 'book', 'registers']],
  ] as const)('%s', async (_, op, recordedCount, reloads) => {
    const { store, calls, log } = setUp();
    store.accounts = [row('a'), row('b')];
    vi.mocked(calls[op]).mockResolvedValue({ account: row('b', { linkStatus: 'linked' }), recordedCount, reviewItemsAdded: 0 });
    if (op === 'link') await store.link('b', 'acc');
    else await store.createAccount('b', { name: 'B', type: 'savings' });
    expect(log).toEqual(reloads);
    expect(store.accounts.map((a) => [a.id, a.linkStatus])).toEqual([
      ['a', 'unlinked'],
      ['b', 'linked'],
    ]);
  });

  it('a row the list did not hold is appended', async () => {
    const { store, calls } = setUp();
    store.accounts = [row('a')];
    vi.mocked(calls.link).mockResolvedValue({ account: row('c', { linkStatus: 'linked' }), recordedCount: 0, reviewItemsAdded: 0 });
    await store.link('c', 'acc');
    expect(store.accounts.map((a) => a.id)).toEqual(['a', 'c']);
  });
});

describe('one page load', () => {
  it('reads the connection once for the layout and the settings page; fetchAll reads it again', async () => {
    const { store, calls, log } = setUp();
    await Promise.all([store.ensureConnection(), store.ensureLoaded()]);
    await store.ensureLoaded();
    expect(log).toEqual(['connection', 'accounts']);
    await store.fetchAll();
    expect(calls.connection).toHaveBeenCalledTimes(2);
  });
});
