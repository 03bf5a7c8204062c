// Bringing a book file in as a new book: the file's start tells what it is
// (a password-protected one is read whole and decrypted here, in the page, as
// far as the page can hold it), the plain backup document is sent to the
// server as the file holds it, its bytes read from the disk as they go, and
// the import job it starts is followed until it ends. A
// completed import loads the page afresh in the new book, which the server has
// made the session's active one. A failed import that carries its book as the
// result made the book whole but could not switch to it: the book is in the
// list, and the file is not offered for import again. Nor is it offered when
// the server no longer knows the job (it restarted, and no whole book tells
// what became of the import): the book list may hold the restored book.
import { ApiError } from '../lib/api';
import { jobsApi, type Job, type JobsCalls } from '../api/records';
import {
  decryptableFileBytes,
  encryptableWords,
  endsWhole,
  headBytes,
  leadingMembers,
  restoreBody,
  uploadBackup,
} from '../lib/backupTransfer';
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

export const tooLargeToDecrypt = (bytes: number) =>
  `This password-protected backup is ${Math.round(bytes / 1048576)} MB: this page can decrypt backups of up to ${encryptableWords}.`;

export interface BookImportDeps {
  // Sends the restore route's body, telling the bytes sent so far.
  upload: (body: Blob, progress: (sent: number, total: number) => void) => Promise<{ jobId: string }>;
  jobs: JobsCalls;
  readText: (file: Blob) => Promise<string>;
  decrypt: (file: EncryptedExport, password: string) => Promise<string>;
  loadHome: () => void;
  // The household's book list shown on the page is out of date: a book was added.
  booksChanged: () => void;
}

const browserDeps: BookImportDeps = {
  upload: uploadBackup,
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
  // Of a protected file, its members before the ciphertext (read whole only once its password is given).
  pendingEncrypted = $state.raw<EncryptedExport | null>(null);
  /** While the file is sent: its bytes sent so far, and in all. */
  uploadSent = $state(0);
  uploadTotal = $state(0);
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
  // The file chosen, and the restore route's body made of the backup in it.
  #file: Blob | null = null;
  #body: Blob | null = null;

  constructor(private readonly deps: BookImportDeps = browserDeps) {}

  #reset(): void {
    clearTimeout(this.#timer);
    this.#timer = undefined;
    this.#generation++;
    this.fileError = '';
    this.importing = false;
    this.pendingData = null;
    this.pendingEncrypted = null;
    this.#file = null;
    this.#body = null;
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
    this.uploadSent = 0;
    this.uploadTotal = 0;
  }

  async openWithFile(file: Blob): Promise<void> {
    this.#reset();
    const generation = this.#generation;
    // Only its start and its end are read: the file may be larger than the page can hold.
    const read = await Promise.all([this.deps.readText(file.slice(0, headBytes)), endsWhole(file)]).catch(() => undefined);
    if (generation !== this.#generation) return;
    this.visible = true;
    if (read === undefined) return void (this.fileError = 'That file could not be read.');
    const [head, whole] = read;
    const members = leadingMembers(head);
    const cut = () => (file.size <= headBytes ? endsEarly(head) : true);
    if (members === undefined) return void (this.fileError = 'That file is not valid JSON.');
    if (!whole) return void (this.fileError = cut() ? cutShort : 'That file is not valid JSON.');
    if (isEncryptedExport({ ciphertext: '', ...members })) {
      if (file.size > decryptableFileBytes) return void (this.fileError = tooLargeToDecrypt(file.size));
      this.#file = file;
      this.pendingEncrypted = { ...members, ciphertext: '' } as EncryptedExport;
    } else if (isPlainBackup(members)) {
      this.#body = restoreBody(file);
      this.pendingData = members;
    } else {
      this.fileError = notBackup;
    }
  }

  async submitPassword(): Promise<void> {
    const file = this.#file;
    if (!file || !this.pendingEncrypted || !this.password || this.decrypting) return;
    const generation = this.#generation;
    this.fileError = '';
    this.decrypting = true;
    let plaintext: string;
    try {
      const text = await this.deps.readText(file);
      const value = parseJson(text);
      if (!isEncryptedExport(value)) {
        if (generation !== this.#generation) return;
        this.decrypting = false;
        this.fileError = value === undefined && endsEarly(text) ? cutShort : notBackup;
        return;
      }
      plaintext = await this.deps.decrypt(value, this.password);
    } catch (err) {
      if (generation !== this.#generation) return;
      this.decrypting = false;
      this.fileError = err instanceof Error && err.message === wrongPassword ? wrongPassword : 'Failed to decrypt this file';
      return;
    }
    if (generation !== this.#generation) return;
    this.decrypting = false;
    const members = leadingMembers(plaintext.slice(0, headBytes));
    if (!isPlainBackup(members)) {
      this.fileError = notBackup;
      return;
    }
    this.#body = restoreBody(new Blob([plaintext]));
    this.pendingData = members;
    this.pendingEncrypted = null;
    this.#file = null;
    this.password = '';
  }

  async confirmImport(): Promise<void> {
    const body = this.#body;
    if (!body || !this.pendingData || this.importing || this.restored) return;
    const generation = this.#generation;
    this.importing = true;
    this.fileError = '';
    this.#resetProgress();
    try {
      this.uploadTotal = body.size;
      const { jobId } = await this.deps.upload(body, (sent, total) => {
        if (generation !== this.#generation) return;
        this.uploadSent = sent;
        this.uploadTotal = total;
      });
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
