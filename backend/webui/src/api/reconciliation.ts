// The calls of statement reconciliation, and the few transaction calls that the
// reconciliation pages make on the reconciled account.
import { api } from '../lib/api';

export interface Reconciliation {
  id: string;
  accountId: string;
  statementDate: string;
  statementStartDate?: string | null;
  startingBalanceCents: number;
  statementEndingBalanceCents: number;
  startedAt: string;
  completedAt?: string | null;
  source: 'manual' | 'import' | string;
}

export interface Candidate {
  id: string;
  date: string;
  payee: string;
  memo?: string | null;
  amountCents: number;
  status: string;
}

export interface ReconciliationResult {
  reconciliation: Reconciliation;
  candidates: Candidate[];
}

export interface StatementStatus {
  accountId: string;
  statementDay: number;
  expectedStatementDate: string;
  latestStatementDate?: string | null;
  covered: boolean;
  inProgress: boolean;
}

export interface StartBody {
  statementDate: string;
  statementStartDate?: string;
  startingBalanceCents: number;
  statementEndingBalanceCents: number;
}

const seg = encodeURIComponent;

export const reconciliationApi = {
  start: (accountId: string, body: StartBody) => api.post<ReconciliationResult>(`/accounts/${seg(accountId)}/reconciliations`, body),
  listByAccount: (accountId: string) => api.get<Reconciliation[]>(`/accounts/${seg(accountId)}/reconciliations`),
  get: (id: string) => api.get<ReconciliationResult>(`/reconciliations/${seg(id)}`),
  updateDates: (id: string, body: { statementDate: string; statementStartDate?: string }) =>
    api.put<ReconciliationResult>(`/reconciliations/${seg(id)}/dates`, body),
  updateBalances: (id: string, body: { startingBalanceCents: number; statementEndingBalanceCents: number }) =>
    api.put<ReconciliationResult>(`/reconciliations/${seg(id)}/balances`, body),
  finish: (id: string, transactionIds: string[]) => api.post<Reconciliation>(`/reconciliations/${seg(id)}/finish`, { transactionIds }),
  delete: (id: string) => api.delete<void>(`/reconciliations/${seg(id)}`),
  statementStatus: () => api.get<StatementStatus[]>('/reconciliations/statement-status'),
};

export interface LedgerAllocation {
  id?: string;
  envelopeId?: string | null;
  amountCents: number;
}

export interface LedgerTransaction {
  id: string;
  accountId: string;
  date: string;
  payee: string;
  memo?: string | null;
  amountCents: number;
  status: string;
  envelopeAllocations: LedgerAllocation[];
  transferAccountName?: string | null;
  version: number;
}

export interface LedgerBody {
  date: string;
  payee: string;
  memo?: string;
  amountCents: number;
  status: string;
  envelopeAllocations?: { envelopeId?: string | null; amountCents: number }[];
}

export const ledgerApi = {
  listByAccount: (accountId: string) => api.get<LedgerTransaction[]>(`/accounts/${seg(accountId)}/transactions`),
  get: (id: string) => api.get<LedgerTransaction>(`/transactions/${seg(id)}`),
  create: (accountId: string, body: LedgerBody) => api.post<LedgerTransaction>(`/accounts/${seg(accountId)}/transactions`, body),
  update: (id: string, body: LedgerBody & { version: number }) => api.put<LedgerTransaction>(`/transactions/${seg(id)}`, body),
  assignEnvelope: (transactionIds: string[], envelopeId: string) =>
    api.post<LedgerTransaction[]>('/transactions/assign-envelope', { transactionIds, envelopeId }),
  remove: (id: string, version: number) => api.delete<void>(`/transactions/${seg(id)}?version=${version}`),
};
