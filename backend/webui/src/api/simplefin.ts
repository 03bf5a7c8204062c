// The calls of the bank-sync routes, for the open book. Every id goes into its
// path percent-encoded.
import { api } from '../lib/api';
import type { Account } from './records';
import type { Transaction } from './transactions';

export interface BankConnection {
  connected: boolean;
  status?: 'ok' | 'unauthorized' | 'error' | 'needs_reconnect' | string;
  statusMessage?: string;
  createdAt?: string;
  lastSyncedAt?: string;
  undecidedCount: number;
  syncRunning: boolean;
}

export interface ReportedAccount {
  id: string;
  sfinId: string;
  institution: string;
  institutionDomain?: string;
  name: string;
  currency: string;
  balanceCents?: number;
  availableBalanceCents?: number;
  balanceAt?: string;
  linkStatus: 'unlinked' | 'linked' | 'ignored' | string;
  accountId?: string;
  bookBalanceCents?: number;
  heldCount: number;
  lastRecordedCount?: number;
  reported: boolean;
  lastMessage?: string;
  syncedThrough?: string;
}

export interface LinkResult {
  account: ReportedAccount;
  createdAccount?: Account;
  recordedCount: number;
  reviewItemsAdded: number;
}

export interface SyncStarted {
  jobId: string;
  runId: string;
}

export interface RunAccount {
  simplefinAccountId: string;
  name: string;
  institution: string;
  accountId?: string;
  recordedCount: number;
  heldCount: number;
  refusedCount: number;
  message?: string;
}

export interface SyncRun {
  id: string;
  startedAt: string;
  finishedAt?: string;
  outcome: 'running' | 'ok' | 'partial' | 'failed' | string;
  error?: string;
  accounts: RunAccount[];
}

export interface ReportedVersion {
  date: string;
  postedDate?: string;
  amountCents: number;
  description: string;
  memo?: string;
  pending: boolean;
}

export type ReviewKind = 'duplicate' | 'transfer' | 'reconciled_diff' | 'transfer_leg_diff' | 'hold_gone' | 'balance_diff' | 'deleted_changed';

export interface ReviewItem {
  id: string;
  kind: ReviewKind | string;
  transaction: Transaction;
  other?: Transaction;
  otherAccountName?: string;
  reported?: ReportedVersion;
  createdAt: string;
}

export interface BankReview {
  latestRun?: SyncRun | null;
  unlinkedAccounts: ReportedAccount[];
  items: ReviewItem[];
}

export type Decision = 'merged' | 'kept' | 'linked' | 'dismissed' | 'accepted';

const seg = encodeURIComponent;

export const simplefinApi = {
  connection: () => api.get<BankConnection>('/simplefin'),
  disconnect: () => api.delete<void>('/simplefin'),
  connect: (setupToken: string, confirmReplace: boolean) =>
    api.post<{ connection: BankConnection; accounts: ReportedAccount[] }>('/simplefin/connect', { setupToken, confirmReplace }),
  accounts: () => api.get<ReportedAccount[]>('/simplefin/accounts'),
  link: (id: string, accountId: string) => api.put<LinkResult>(`/simplefin/accounts/${seg(id)}/link`, { accountId }),
  unlink: (id: string) => api.delete<ReportedAccount>(`/simplefin/accounts/${seg(id)}/link`),
  createAccount: (id: string, body: { name: string; type: string }) =>
    api.post<LinkResult>(`/simplefin/accounts/${seg(id)}/create-account`, body),
  ignore: (id: string) => api.post<ReportedAccount>(`/simplefin/accounts/${seg(id)}/ignore`, {}),
  sync: () => api.post<SyncStarted>('/simplefin/sync', {}),
  review: () => api.get<BankReview>('/simplefin/review'),
  decide: (id: string, decision: Decision) => api.post<unknown>(`/simplefin/review/${seg(id)}/decide`, { decision }),
};

export type SimplefinCalls = typeof simplefinApi;
