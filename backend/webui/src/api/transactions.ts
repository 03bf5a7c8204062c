// The calls of the transaction routes. Every id goes into its path
// percent-encoded; query values are encoded by URLSearchParams.
import { api } from '../lib/api';

export type TransactionStatus = 'pending' | 'cleared' | 'reconciled';

export interface EnvelopeAllocation {
  id: string;
  envelopeId?: string | null;
  amountCents: number;
}

export interface Transaction {
  id: string;
  accountId: string;
  accountName?: string;
  date: string;
  postedDate?: string | null;
  sources?: string[] | null;
  receiptId?: string | null;
  payee: string;
  memo?: string | null;
  amountCents: number;
  status: TransactionStatus | string;
  envelopeAllocations: EnvelopeAllocation[];
  reconciliationId?: string | null;
  transferAccountName?: string | null;
  transferGroupId?: string | null;
  createdAt?: string;
  updatedAt?: string;
  version: number;
  lastModifiedBy?: string | null;
}

/** A row of an envelope's list: `amountCents` is this envelope's part of the transaction. */
export type EnvelopeTransactionRow = Transaction;

export interface AllocationInput {
  envelopeId?: string;
  amountCents: number;
}

export interface TransactionBody {
  date: string;
  payee: string;
  memo?: string;
  amountCents: number;
  status: string;
  envelopeAllocations: AllocationInput[];
  version?: number;
}

export interface CandidateSide {
  id: string;
  accountId: string;
  accountName: string;
  date: string;
  payee: string;
  amountCents: number;
}

export interface TransferCandidate {
  source: CandidateSide;
  partner: CandidateSide;
  daysApart: number;
}

const seg = encodeURIComponent;

function query(values: Record<string, string | number | undefined>): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(values)) if (v !== undefined && v !== '') q.set(k, String(v));
  const s = q.toString();
  return s ? '?' + s : '';
}

/** The path of the first page of the book's list, `limit` rows long. */
export const bookListFirst = (limit: number) => `/transactions?limit=${limit}`;

/** The path of the first page of an account's register, `limit` rows long. */
export const accountListFirst = (accountId: string, limit: number) => `/accounts/${seg(accountId)}/transactions?limit=${limit}`;

/** A page of an account's register, newest first, and the running balance at its newest row. */
export interface RegisterPage {
  value: Transaction[];
  next?: string;
  balanceCents: number;
}

export const transactionsApi = {
  transferCandidates: (accountId: string, from?: string, to?: string) =>
    api.get<TransferCandidate[]>(`/accounts/${seg(accountId)}/transfer-candidates${query({ from, to })}`),
  listByAccount: (accountId: string) => api.get<Transaction[]>(`/accounts/${seg(accountId)}/transactions`),
  /** A page of an account's register and the path of the next; the first page's path is `accountListFirst`. */
  listByAccountPage: async (path: string): Promise<RegisterPage> => {
    const page = await api.getPage<Transaction[]>(path);
    return { value: page.value ?? [], next: page.next, balanceCents: Number(page.header('Running-Balance-Cents') ?? 0) };
  },
  listAll: () => api.get<Transaction[]>('/transactions'),
  /** A page of the book's list, newest first, and the path of the next; the first page's path is `bookListFirst`. */
  listAllPage: (path: string): Promise<{ value: Transaction[]; next?: string }> => api.getPage<Transaction[]>(path),
  assignEnvelope: (body: { transactionIds: string[]; envelopeId: string }) => api.post<Transaction[]>('/transactions/assign-envelope', body),
  assignAllocationsEnvelope: (body: { allocationIds: string[]; envelopeId: string }) =>
    api.post<void>('/transactions/allocations/assign-envelope', body),
  merge: (transactionIds: string[]) => api.post<Transaction>('/transactions/merge', { transactionIds }),
  transferCandidatesFor: (transactionIds: string[]) => api.post<TransferCandidate[]>('/transactions/transfer-candidates', { transactionIds }),
  createTransfer: (transactionIds: string[]) => api.post<Transaction[]>('/transactions/transfer', { transactionIds }),
  listRecent: (limit = 10) => api.get<Transaction[]>(`/transactions/recent${query({ limit })}`),
  listByEnvelope: (envelopeId: string) => api.get<EnvelopeTransactionRow[]>(`/envelopes/${seg(envelopeId)}/transactions`),
  get: (id: string) => api.get<Transaction>(`/transactions/${seg(id)}`),
  create: (accountId: string, body: TransactionBody) => api.post<Transaction>(`/accounts/${seg(accountId)}/transactions`, body),
  update: (id: string, body: TransactionBody) => api.put<Transaction>(`/transactions/${seg(id)}`, body),
  assignEnvelopeSplits: (id: string, envelopes: AllocationInput[], version?: number) =>
    api.put<Transaction>(`/transactions/${seg(id)}/envelope-splits`, { envelopes, version }),
  delete: (id: string, version: number) => api.delete<void>(`/transactions/${seg(id)}${query({ version })}`),
  previewInitialBalance: (accountId: string, date: string, amountCents: number) =>
    api.get<unknown>(`/accounts/${seg(accountId)}/initial-balance/preview${query({ date, amountCents })}`),
  setInitialBalance: (accountId: string, date: string, amountCents: number, deleteReconciliationId?: string) =>
    api.post<Transaction>(`/accounts/${seg(accountId)}/initial-balance`, { date, amountCents, deleteReconciliationId }),
  clearInitialBalance: (accountId: string) => api.delete<void>(`/accounts/${seg(accountId)}/initial-balance`),
};

export type TransactionsCalls = typeof transactionsApi;
