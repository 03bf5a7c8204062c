// The open book's bank connection: the connection itself, the accounts the
// bank reports, a running sync followed to its end, and the review of what
// the sync could not decide alone. The store follows a sync, not a page: one
// started anywhere keeps being followed, and `syncing` stays true, while the
// user moves on.
import { ApiError } from '../lib/api';
import { errorMessage } from '../lib/bankSync';
import { jobOutageText } from '../lib/failureText';
import { SharedRead } from '../lib/sharedRead';
import { jobsApi, type Job, type JobsCalls } from '../api/records';
import {
  simplefinApi,
  type BankConnection,
  type BankReview,
  type Decision,
  type LinkResult,
  type ReportedAccount,
  type SimplefinCalls,
  type SyncRun,
} from '../api/simplefin';
import { useAccounts } from './accounts.svelte';
import { useEnvelopes } from './envelopes.svelte';
import { useTransactions } from './transactions.svelte';
import { upsertIn } from './records';

/** The pause between two reads of a running job. */
export const pollInterval = 500;
/** The longest pause after failed reads of the job, which double from pollInterval. */
export const pollIntervalMax = 10_000;

export interface SimplefinDeps {
  calls: SimplefinCalls;
  jobs: Pick<JobsCalls, 'get'>;
  /** Reloads the book's accounts and, when loaded, envelopes: the sidebar's balances. */
  refreshBook: () => Promise<unknown>;
  /** Reloads every register list that is loaded. */
  refreshRegisters: () => Promise<unknown>;
}

const browserDeps = (): SimplefinDeps => ({
  calls: simplefinApi,
  jobs: jobsApi,
  refreshBook: () => {
    const envelopes = useEnvelopes();
    return Promise.all([useAccounts().fetchAll(), envelopes.loaded ? envelopes.fetchAll() : undefined]);
  },
  refreshRegisters: () => useTransactions().refreshLoaded(),
});

const disconnected = (): BankConnection => ({ connected: false, undecidedCount: 0, syncRunning: false });

export class SimplefinStore {
  connection = $state<BankConnection>(disconnected());
  accounts = $state<ReportedAccount[]>([]);
  review = $state<BankReview | null>(null);
  latestRun = $state<SyncRun | null>(null);
  loaded = $state(false);
  syncing = $state(false);
  syncMessage = $state('');
  /** Set while the last read of the sync's job was answered by an outage. */
  syncOutage = $state('');
  syncError = $state('');
  lastFinishedRunId = $state('');
  syncProcessed = $state(0);
  syncTotal = $state(0);
  undecidedCount = $derived(this.connection.undecidedCount ?? 0);
  #timer: ReturnType<typeof setTimeout> | undefined;
  #deps: SimplefinDeps | undefined;

  constructor(deps?: SimplefinDeps) {
    this.#deps = deps;
  }

  get #d(): SimplefinDeps {
    return (this.#deps ??= browserDeps());
  }

  errorMessage(err: unknown, fallback: string): string {
    return errorMessage(err, fallback);
  }

  async fetchConnection(): Promise<void> {
    this.connection = (await this.#d.calls.connection()) ?? disconnected();
  }

  #firstConnection = new SharedRead(() => this.fetchConnection());

  /** The connection as first read on this page load: the layout's read, shared by the views that need it. */
  ensureConnection(): Promise<void> {
    return this.#firstConnection.get();
  }

  /** The connection and its accounts, unless loaded: the connection from this page load's first read. */
  async ensureLoaded(): Promise<void> {
    if (this.loaded) return;
    await this.ensureConnection();
    await this.fetchAccounts();
    this.loaded = true;
  }

  async fetchAccounts(): Promise<void> {
    this.accounts = this.connection.connected ? ((await this.#d.calls.accounts()) ?? []) : [];
  }

  async fetchAll(): Promise<void> {
    await this.fetchConnection();
    await this.fetchAccounts();
    this.loaded = true;
  }

  async fetchReview(): Promise<void> {
    const r = await this.#d.calls.review();
    this.review = r;
    this.latestRun = r?.latestRun ?? null;
  }

  async connect(setupToken: string, confirmReplace = false) {
    const answer = await this.#d.calls.connect(setupToken, confirmReplace);
    this.connection = answer.connection;
    this.accounts = answer.accounts ?? [];
    this.loaded = true;
    return answer;
  }

  async disconnect(): Promise<void> {
    await this.#d.calls.disconnect();
    await this.fetchAll();
    this.review = null;
  }

  async link(id: string, accountId: string): Promise<LinkResult> {
    const r = await this.#d.calls.link(id, accountId);
    this.#putRow(r.account);
    await this.#afterRecord(r.recordedCount);
    return r;
  }

  async createAccount(id: string, fields: { name: string; type: string }): Promise<LinkResult> {
    const r = await this.#d.calls.createAccount(id, fields);
    this.#putRow(r.account);
    await this.#afterRecord(r.recordedCount + 1);
    return r;
  }

  async ignore(id: string): Promise<void> {
    this.#putRow(await this.#d.calls.ignore(id));
    await this.fetchConnection();
  }

  async unlink(id: string): Promise<void> {
    this.#putRow(await this.#d.calls.unlink(id));
    await this.fetchConnection();
  }

  async decide(id: string, decision: Decision): Promise<unknown> {
    const answer = await this.#d.calls.decide(id, decision);
    await this.fetchReview();
    await this.fetchConnection();
    await this.#d.refreshBook();
    await this.#d.refreshRegisters();
    return answer;
  }

  /**
   * Starts a sync and returns once it has ended and everything it changed is
   * loaded again. A refused start throws and changes nothing else.
   */
  async startSync(): Promise<void> {
    this.syncError = '';
    const started = await this.#d.calls.sync();
    this.syncing = true;
    this.syncMessage = 'Starting…';
    this.syncOutage = '';
    this.syncProcessed = 0;
    this.syncTotal = 0;
    this.lastFinishedRunId = '';
    const job = await this.#follow(started.jobId);
    this.syncing = false;
    if (job.status === 'failed') this.syncError = job.error || 'The sync failed';
    this.lastFinishedRunId = started.runId;
    const quietly = (p: () => Promise<unknown>) => p().catch(() => {});
    await quietly(() => this.fetchAll());
    await quietly(() => this.fetchReview());
    await quietly(() => this.#d.refreshBook());
    await quietly(() => this.#d.refreshRegisters());
  }

  /**
   * A sync started by a button: a refused start becomes `syncError`.
   * Answers whether the sync ran (to its end).
   */
  async runSync(): Promise<boolean> {
    if (this.syncing) return false;
    try {
      await this.startSync();
      return true;
    } catch (err) {
      this.syncError = errorMessage(err, "Couldn't start the sync");
      return false;
    }
  }

  /**
   * Reads the job until it is no longer running: one read at a time, each
   * after the last one's answer. A job the server does not know (it
   * restarted and forgot it) counts as failed; a read that fails otherwise
   * is tried again after a pause that doubles up to pollIntervalMax.
   */
  #follow(jobId: string): Promise<Pick<Job, 'status' | 'error'>> {
    clearTimeout(this.#timer);
    return new Promise((resolve) => {
      let pause = pollInterval;
      const later = (ms: number) => (this.#timer = setTimeout(() => void read(), ms));
      const read = async () => {
        this.#timer = undefined;
        let job: Job;
        try {
          job = await this.#d.jobs.get(jobId);
        } catch (err) {
          if (err instanceof ApiError && err.status === 404) return resolve({ status: 'failed' });
          this.syncOutage = jobOutageText(err);
          later(pause);
          pause = Math.min(pause * 2, pollIntervalMax);
          return;
        }
        pause = pollInterval;
        this.syncOutage = '';
        this.syncMessage = job.message ?? '';
        this.syncProcessed = job.processed ?? 0;
        this.syncTotal = job.total ?? 0;
        if (job.status === 'running') return void later(pollInterval);
        resolve(job);
      };
      void read();
    });
  }

  #putRow(a: ReportedAccount): void {
    this.accounts = upsertIn(this.accounts, a);
  }

  async #afterRecord(n: number): Promise<void> {
    await this.fetchConnection();
    if (n <= 0) return;
    await this.#d.refreshBook();
    await this.#d.refreshRegisters();
  }
}

let instance: SimplefinStore | undefined;

export function useSimplefin(): SimplefinStore {
  return (instance ??= new SimplefinStore());
}
