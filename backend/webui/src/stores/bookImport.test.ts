import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../lib/api';
import { wrongPassword } from '../lib/exportCrypto';
import type { Job } from '../api/records';
import { decryptableFileBytes } from '../lib/backupTransfer';
import { BookImportStore, cutShort, endUnknown, tooLargeToDecrypt, type BookImportDeps } from './bookImport.svelte';

const backup = { app: 'Zorvane', type: 'full-export', name: 'Home' };
const encrypted = { app: 'Zorvane', type: 'encrypted-export', iterations: 1, salt: 's', iv: 'i', ciphertext: 'c' };
const job = (status: string, more: Partial<Job> = {}): Job => ({ id: 'j1', status, processed: 0, total: 0, ...more });

function setUp(answers: (Job | Error)[], decrypted: string | Error = JSON.stringify(backup)) {
  const gets = vi.fn(async () => {
    const a = answers.length > 1 ? answers.shift()! : answers[0];
    if (a instanceof Error) throw a;
    return a;
  });
  const deps: BookImportDeps = {
    upload: vi.fn(async () => ({ jobId: 'j1' })),
    jobs: { get: gets, cancel: vi.fn(async () => undefined) },
    readText: async (f) => (f as Blob).text(),
    decrypt: vi.fn(async () => {
      if (decrypted instanceof Error) throw decrypted;
      return decrypted;
    }),
    loadHome: vi.fn(),
    booksChanged: vi.fn(),
  };
  return { store: new BookImportStore(deps), deps, gets };
}
const file = (v: unknown) => new Blob([typeof v === 'string' ? v : JSON.stringify(v)]);

describe('reading a book file', () => {
  it.each([
    ['not JSON', '{"app": Zorvane}', 'That file is not valid JSON.'],
    ['a backup cut short', JSON.stringify(backup).slice(0, -12), cutShort],
    ['only its first brace', '{', cutShort],
    ['a configuration file', { app: 'Zorvane', configs: [] }, 'That file is not a Zorvane book backup.'],
  ])('%s', async (_, content, error) => {
    const { store } = setUp([]);
    await store.openWithFile(file(content));
    expect([store.visible, store.fileError, store.pendingData, store.pendingEncrypted]).toEqual([true, error, null, null]);
  });

  it.each([
    ['a wrong password keeps it', new Error(wrongPassword), wrongPassword],
    ['any other failure', new Error('unusable iterations'), 'Failed to decrypt this file'],
    ['content that is not a backup', '{"app":"Zorvane"}', 'That file is not a Zorvane book backup.'],
  ])('a protected file: %s', async (_, decrypted, error) => {
    const { store } = setUp([], decrypted);
    await store.openWithFile(file(encrypted));
    store.password = 'secret-pw';
    await store.submitPassword();
    expect([store.fileError, store.password, store.pendingEncrypted !== null, store.pendingData]).toEqual([error, 'secret-pw', true, null]);
  });

  it('a plain backup is sent as the file holds it, wrapped as the restore route takes it, its bytes never read here', async () => {
    const { store, deps } = setUp([job('running')]);
    const chosen = file(backup);
    await store.openWithFile(chosen);
    expect([store.fileError, store.pendingData]).toEqual(['', backup]);
    await store.confirmImport();
    const sent = vi.mocked(deps.upload).mock.calls[0][0];
    expect(await sent.text()).toBe(`{"data":${JSON.stringify(backup)}}`);
    store.close();
  });

  it('a protected file larger than the page can decrypt is refused in words before its password is asked', async () => {
    const { store } = setUp([]);
    const head = JSON.stringify(encrypted).slice(0, -3);
    const big = new Blob([head, new Uint8Array(decryptableFileBytes).fill(65), '"}']);
    await store.openWithFile(big);
    expect([store.fileError, store.pendingEncrypted]).toEqual([tooLargeToDecrypt(big.size), null]);
  });

  it('a protected file with the right password becomes the plain backup, the password dropped', async () => {
    const { store } = setUp([]);
    await store.openWithFile(file(encrypted));
    store.password = 'secret-pw';
    await store.submitPassword();
    expect([store.fileError, store.password, store.pendingEncrypted, store.pendingData]).toEqual(['', '', null, backup]);
  });
});

describe('following the import job', () => {
  afterEach(() => vi.useRealTimers());

  async function importing(answers: (Job | Error)[]) {
    vi.useFakeTimers();
    const t = setUp(answers);
    await t.store.openWithFile(file(backup));
    await t.store.confirmImport();
    return t;
  }

  it('retries failed requests, saying while they fail that the server cannot answer, shows progress, and loads the new book when done', async () => {
    const unreachable = new ApiError(503, 'The server cannot reach its database right now.', { error: 'database unreachable' });
    const { store, deps, gets } = await importing([new TypeError('Failed to fetch'), unreachable, job('running', { processed: 2, total: 5, message: 'Accounts' }), job('completed')]);
    expect(store.jobOutage).toBe('No answer from the server: the progress shown is from before. Asking again…');
    await vi.advanceTimersByTimeAsync(750);
    expect(store.jobOutage).toMatch(/^The server cannot reach its database \("database unreachable"\): the progress shown is from before/);
    await vi.advanceTimersByTimeAsync(750);
    expect(store.jobOutage).toBe('');
    expect([store.jobPhase, store.jobProcessed, store.jobTotal, store.jobMessage, store.importing]).toEqual(['running', 2, 5, 'Accounts', true]);
    await vi.advanceTimersByTimeAsync(750);
    expect([gets.mock.calls.length, vi.mocked(deps.loadHome).mock.calls.length]).toEqual([4, 1]);
  });

  it.each([
    ['a failed job with its reason', job('failed', { error: "this file doesn't look like a Zorvane export" }), "this file doesn't look like a Zorvane export"],
    ['a failed job without one', job('failed'), 'Failed to import this book'],
  ])('%s ends the import with no further polls and offers it again', async (_, answer, error) => {
    const { store, deps, gets } = await importing([answer]);
    await vi.advanceTimersByTimeAsync(750 * 4);
    expect([store.importing, store.fileError, gets.mock.calls.length, store.offersImport]).toEqual([false, error, 1, true]);
    expect(deps.booksChanged).not.toHaveBeenCalled();
  });

  const wholeWords = 'The book was restored and is in the book list as "Home Copy 1", but it could not be opened: choose it from the book list. Do not restore this file again, or there will be two copies.';
  it.each([
    ['a failed job that left its book whole says where it is', job('failed', { error: wholeWords, result: { id: 'b2', name: 'Home Copy 1' } }), wholeWords],
    ['a job the server forgot says its end is unknown', new ApiError(404, 'job not found', {}), endUnknown],
  ])('%s, reloads the book list, and offers no import again until another file', async (_, answer, words) => {
    const { store, deps, gets } = await importing([answer]);
    await vi.advanceTimersByTimeAsync(750 * 4);
    expect(gets.mock.calls.length).toBe(1);
    expect([store.importing, store.fileError, store.offersImport]).toEqual([false, words, false]);
    expect([vi.mocked(deps.booksChanged).mock.calls.length, vi.mocked(deps.loadHome).mock.calls.length]).toEqual([1, 0]);
    await store.confirmImport();
    expect([vi.mocked(deps.upload).mock.calls.length, store.importing]).toEqual([1, false]);
    await store.openWithFile(file(backup));
    expect([store.fileError, store.offersImport]).toEqual(['', true]);
  });

  it('cancels once, says so until the job ends, then offers the retry', async () => {
    const { store, deps } = await importing([job('running', { total: 3 }), job('running', { total: 3 }), job('cancelled', { total: 3 })]);
    await store.cancelImport();
    await store.cancelImport();
    expect([store.jobPhase, vi.mocked(deps.jobs.cancel).mock.calls.length]).toEqual(['cancelling', 1]);
    await vi.advanceTimersByTimeAsync(750);
    expect(store.jobPhase).toBe('cancelling');
    await vi.advanceTimersByTimeAsync(750);
    expect([store.jobPhase, store.importing, store.pendingData]).toEqual(['cancelled', false, backup]);
  });

  it('closing stops the poll and forgets the file', async () => {
    const { store, gets } = await importing([job('running')]);
    store.close();
    await vi.advanceTimersByTimeAsync(750 * 3);
    expect([gets.mock.calls.length, store.visible, store.pendingData]).toEqual([1, false, null]);
  });

  it('shows the refusal of the import itself', async () => {
    const t = setUp([]);
    vi.mocked(t.deps.upload).mockRejectedValueOnce(new ApiError(403, 'this action requires an administrator', {}));
    await t.store.openWithFile(file(backup));
    await t.store.confirmImport();
    expect([t.store.importing, t.store.fileError]).toEqual([false, 'this action requires an administrator']);
  });
});
