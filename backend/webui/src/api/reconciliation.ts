// The calls of statement reconciliation.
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
