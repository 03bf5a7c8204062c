// Bringing a book file in as a new book: the file is read (a password-protected
// one is decrypted here, in the page), the plain backup document is sent to
// the server, and the import job it starts is followed until it ends. A
// completed import loads the page afresh in the new book, which the server has
// made the session's active one. A failed import that carries its book as the
// result made the book whole but could not switch to it: the book is in the
// list, and the file is not offered for import again. Nor is it offered when
// the server no longer knows the job (it restarted, and no whole book tells
// what became of the import): the book list may hold the restored book.
import { ApiError } from '../lib/api';
import { booksApi, jobsApi, type BooksCalls, type Job, type JobsCalls } from '../api/records';
import { endsEarly, isEncryptedExport, isPlainBackup, type EncryptedExport, type PlainBackup } from '../lib/bookFiles';
import { parseJson } from '../lib/configFiles';
import { decryptExport, wrongPassword } from '../lib/exportCrypto';
import { failureText, jobOutageText } from '../lib/failureText';
import { readFileAsText } from '../lib/files';
import { useBooks } from './books.svelte';

export type JobPhase = 'preparing' | 'running' | 'cancelling' | 'cancelled';

export const pollInterval = 750;
export const notBackup = 'That file is not a Zorvane book backup.';
export const cutShort = 'This backup is incomplete: the file ends before the book does, as when a download stops part way. Download the backup again.';
const importFailed = 'Failed to import this book';
export const endUnknown =
  'The server restarted before the end of this import was known. The book list has been reloaded: look there for the ' +
  'restored book before importing this file again, or there may be two copies.';

export interface BookImportDeps {
  books: Pick<BooksCalls, 'import'>;
  jobs: JobsCalls;
  readText: (file: Blob) => Promise<string>;
  decrypt: (file: EncryptedExport, password: string) => Promise<string>;
  loadHome: () => void;
  // The household's book list shown on the page is out of date: a book was added.
  booksChanged: () => void;
}

const browserDeps: BookImportDeps = {
  books: booksApi,
  jobs: jobsApi,
  readText: readFileAsText,
  decrypt: decryptExport,
  loadHome: () => window.location.assign('/'),
  booksChanged: () => void useBooks().fetchAll().catch(() => {}),
};

export class BookImportStore {
  visible = $state(false);
  fileError = $state('');
  importing = $state(false);
  pendingData = $state.raw<PlainBackup | null>(null);
  pendingEncrypted = $state.raw<EncryptedExport | null>(null);
  password = $state('');
  jobId = $state('');
  jobPhase = $state<JobPhase>('preparing');
  jobProcessed = $state(0);
  jobTotal = $state(0);
  jobMessage = $state('');
  /** Set while the last read of the job was answered by an outage: the progress shown is older. */
  jobOutage = $state('');
  decrypting = $state(false);
  // The import may have left its book whole (it says so, or its end is not
  // known): importing again could make a second copy.
  restored = $state(false);
  #timer: ReturnType<typeof setTimeout> | undefined;
  // Each open file or close starts a new generation; answers of an older one are dropped.
  #generation = 0;

  constructor(private readonly deps: BookImportDeps = browserDeps) {}

  #reset(): void {
    clearTimeout(this.#timer);
    this.#timer = undefined;
    this.#generation++;
    this.fileError = '';
    this.importing = false;
    this.pendingData = null;
    this.pendingEncrypted = null;
    this.password = '';
    this.decrypting = false;
    this.jobId = '';
    this.restored = false;
    this.#resetProgress();
  }

  // Whether the dialog offers to import the file (again).
  get offersImport(): boolean {
    return this.pendingData !== null && !this.restored;
  }

  #resetProgress(): void {
    this.jobPhase = 'preparing';
    this.jobProcessed = 0;
    this.jobTotal = 0;
    this.jobMessage = '';
    this.jobOutage = '';
  }

  async openWithFile(file: Blob): Promise<void> {
    this.#reset();
    const generation = this.#generation;
    const text = await this.deps.readText(file).catch(() => undefined);
    if (generation !== this.#generation) return;
    const value = text === undefined ? undefined : parseJson(text);
    if (text === undefined) this.fileError = 'That file could not be read.';
    else if (value === undefined) this.fileError = endsEarly(text) ? cutShort : 'That file is not valid JSON.';
    else if (isEncryptedExport(value)) this.pendingEncrypted = value;
    else if (isPlainBackup(value)) this.pendingData = value;
    else this.fileError = notBackup;
    this.visible = true;
  }

  async submitPassword(): Promise<void> {
    const file = this.pendingEncrypted;
    if (!file || !this.password || this.decrypting) return;
    const generation = this.#generation;
    this.fileError = '';
    this.decrypting = true;
    let plaintext: string;
    try {
      plaintext = await this.deps.decrypt(file, this.password);
    } catch (err) {
      if (generation !== this.#generation) return;
      this.decrypting = false;
      this.fileError = err instanceof Error && err.message === wrongPassword ? wrongPassword : 'Failed to decrypt this file';
      return;
    }
    if (generation !== this.#generation) return;
    this.decrypting = false;
    const value = parseJson(plaintext);
    if (!isPlainBackup(value)) {
      this.fileError = notBackup;
      return;
    }
    this.pendingData = value;
    this.pendingEncrypted = null;
    this.password = '';
  }

  async confirmImport(): Promise<void> {
    const data = this.pendingData;
    if (!data || this.importing || this.restored) return;
    const generation = this.#generation;
    this.importing = true;
    this.fileError = '';
    this.#resetProgress();
    try {
      const { jobId } = await this.deps.books.import(data);
      if (generation !== this.#generation) return;
      this.jobId = jobId;
    } catch (err) {
      if (generation !== this.#generation) return;
      this.fileError = failureText(err, importFailed);
      this.importing = false;
      return;
    }
    void this.#poll(generation);
  }

  async #poll(generation: number): Promise<void> {
    let job: Job;
    try {
      job = await this.deps.jobs.get(this.jobId);
    } catch (err) {
      if (generation !== this.#generation) return;
      // A job the server no longer knows (it restarted, or dropped the job
      // long after it ended) will never report an end, and may have restored
      // the book all the same: the list is reloaded, and says.
      if (err instanceof ApiError && err.status === 404) {
        this.restored = true;
        this.deps.booksChanged();
        return this.#failed(endUnknown);
      }
      this.jobOutage = jobOutageText(err);
      return this.#again(generation);
    }
    if (generation !== this.#generation) return;
    this.jobOutage = '';
    this.jobProcessed = job.processed ?? 0;
    this.jobTotal = job.total ?? 0;
    this.jobMessage = job.message ?? '';
    if (this.jobTotal > 0 && this.jobPhase !== 'cancelling') this.jobPhase = 'running';
    switch (job.status) {
      case 'completed':
        return this.deps.loadHome();
      case 'failed':
        this.restored = job.result !== undefined && job.result !== null;
        // The words send the member to the book list: it shows the book.
        if (this.restored) this.deps.booksChanged();
        return this.#failed(job.error ?? '');
      case 'cancelled':
        this.jobPhase = 'cancelled';
        this.importing = false;
        return;
      default:
        return this.#again(generation);
    }
  }

  #again(generation: number): void {
    this.#timer = setTimeout(() => void this.#poll(generation), pollInterval);
  }

  #failed(error: string): void {
    this.fileError = error || importFailed;
    this.importing = false;
  }

  async cancelImport(): Promise<void> {
    if (!this.jobId || this.jobPhase === 'cancelling') return;
    this.jobPhase = 'cancelling';
    await this.deps.jobs.cancel(this.jobId).catch(() => {});
  }

  close(): void {
    this.#reset();
    this.visible = false;
  }
}

let instance: BookImportStore | undefined;

export function useBookImport(): BookImportStore {
  return (instance ??= new BookImportStore());
}
