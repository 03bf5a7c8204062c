// The calls of accounts, institutions, stacks, envelopes and books. Every id
// goes into its path percent-encoded.
import { api } from '../lib/api';

export type AccountType = 'checking' | 'savings' | 'credit_card' | 'cash' | 'investment' | 'loan';

export const accountTypes: readonly { value: AccountType; label: string }[] = [
  { value: 'checking', label: 'Checking' },
  { value: 'savings', label: 'Savings' },
  { value: 'credit_card', label: 'Credit Card' },
  { value: 'cash', label: 'Cash' },
  { value: 'investment', label: 'Investment' },
  { value: 'loan', label: 'Loan' },
];

export interface Account {
  id: string;
  name: string;
  type: string;
  institution?: string | null;
  balanceCents: number;
  isArchived: boolean;
  canDelete: boolean;
  statementDay?: number | null;
  paymentDay?: number | null;
  initialBalanceTransactionId?: string | null;
  hasFavicon: boolean;
  faviconFetchedAt?: string | null;
  version: number;
}

/** A pattern by which dropped statement files are matched to an account. */
export interface ImportSignature {
  id: string;
  accountId: string;
  sourceType: 'ofx' | 'pdf' | 'csv' | string;
  institution: string;
  reference: string;
  label: string;
  profileId?: string | null;
  createdAt: string;
}

export interface Institution {
  id: string;
  name: string;
  hasFavicon: boolean;
  faviconFetchedAt?: string | null;
}

export interface Stack {
  id: string;
  name: string;
  sortOrder: number;
  systemKind?: string | null;
  hasFavicon: boolean;
  faviconFetchedAt?: string | null;
  version: number;
}

export interface Envelope {
  id: string;
  stackId?: string | null;
  name: string;
  balanceCents: number;
  isArchived: boolean;
  isEmpty: boolean;
  allowNegative?: boolean;
  systemKind?: string | null;
  hasFavicon: boolean;
  faviconFetchedAt?: string | null;
  version: number;
}

export interface Book {
  id: string;
  name: string;
  createdAt?: string;
  isActive: boolean;
  autoReconcileImports?: boolean;
}

/** A background job of the caller's, as GET /jobs/{id} reports it. */
export interface Job {
  id: string;
  status: 'running' | 'completed' | 'failed' | 'cancelled' | string;
  processed: number;
  total: number;
  message?: string;
  error?: string;
  result?: unknown;
}

const seg = encodeURIComponent;

function iconCalls<T>(base: string) {
  return {
    setIcon: (id: string, url: string) => api.post<T>(`${base}/${seg(id)}/icon`, { url }),
    uploadIcon: (id: string, imageBase64: string) => api.post<T>(`${base}/${seg(id)}/icon/upload`, { imageBase64 }),
    removeIcon: (id: string) => api.delete<T>(`${base}/${seg(id)}/icon`),
  };
}

export const accountsApi = {
  list: () => api.get<Account[]>('/accounts'),
  get: (id: string) => api.get<Account>(`/accounts/${seg(id)}`),
  create: (body: unknown) => api.post<Account>('/accounts', body),
  update: (id: string, body: unknown) => api.put<Account>(`/accounts/${seg(id)}`, body),
  archive: (id: string) => api.post<Account>(`/accounts/${seg(id)}/archive`),
  unarchive: (id: string) => api.post<Account>(`/accounts/${seg(id)}/unarchive`),
  delete: (id: string, version: number) => api.delete<void>(`/accounts/${seg(id)}?version=${version}`),
  ...iconCalls<Account>('/accounts'),
  listImportSignatures: (id: string) => api.get<ImportSignature[]>(`/accounts/${seg(id)}/import-signatures`),
  deleteImportSignature: (id: string, signatureId: string) =>
    api.delete<void>(`/accounts/${seg(id)}/import-signatures/${seg(signatureId)}`),
  updateImportSignature: (id: string, signatureId: string, body: unknown) =>
    api.put<ImportSignature>(`/accounts/${seg(id)}/import-signatures/${seg(signatureId)}`, body),
};

export const institutionsApi = {
  list: () => api.get<Institution[]>('/institutions'),
  setIcon: (name: string, url: string) => api.post<Institution>('/institutions/icon', { name, url }),
  uploadIcon: (name: string, imageBase64: string) => api.post<Institution>('/institutions/icon/upload', { name, imageBase64 }),
  removeIcon: (id: string) => api.delete<Institution>(`/institutions/${seg(id)}/icon`),
};

export const stacksApi = {
  list: () => api.get<Stack[]>('/stacks'),
  create: (body: unknown) => api.post<Stack>('/stacks', body),
  update: (id: string, body: unknown) => api.put<Stack>(`/stacks/${seg(id)}`, body),
  delete: (id: string, version: number) => api.delete<void>(`/stacks/${seg(id)}?version=${version}`),
  ...iconCalls<Stack>('/stacks'),
};

export const envelopesApi = {
  list: () => api.get<Envelope[]>('/envelopes'),
  create: (body: unknown) => api.post<Envelope>('/envelopes', body),
  get: (id: string) => api.get<Envelope>(`/envelopes/${seg(id)}`),
  update: (id: string, body: unknown) => api.put<Envelope>(`/envelopes/${seg(id)}`, body),
  delete: (id: string, version: number) => api.delete<void>(`/envelopes/${seg(id)}?version=${version}`),
  archive: (id: string) => api.post<Envelope>(`/envelopes/${seg(id)}/archive`),
  unarchive: (id: string) => api.post<Envelope>(`/envelopes/${seg(id)}/unarchive`),
  ...iconCalls<Envelope>('/envelopes'),
  zeroFromIncome: (id: string) => api.post<{ balanceCents: number; reassigned: number }>(`/envelopes/${seg(id)}/zero-from-income`),
  stuffFromIncome: (id: string, amountCents: number) => api.post<unknown>(`/envelopes/${seg(id)}/stuff-from-income`, { amountCents }),
  readyToBudget: () => api.get<{ readyToBudgetCents: number }>('/budget/ready-to-budget'),
};

export const booksApi = {
  list: () => api.get<Book[]>('/books'),
  create: (name: string) => api.post<Book>('/books', { name }),
  switch: (id: string) => api.post<unknown>(`/books/${seg(id)}/switch`),
  rename: (id: string, name: string) => api.put<Book>(`/books/${seg(id)}`, { name }),
  updateSettings: (id: string, autoReconcileImports: boolean) => api.put<Book>(`/books/${seg(id)}/settings`, { autoReconcileImports }),
  delete: (id: string) => api.delete<void>(`/books/${seg(id)}`),
  import: (data: unknown) => api.post<{ jobId: string }>('/books/import', { data }),
};

export const jobsApi = {
  get: (id: string) => api.get<Job>(`/jobs/${seg(id)}`),
  cancel: (id: string) => api.post<void>(`/jobs/${seg(id)}/cancel`),
};

export type BooksCalls = typeof booksApi;
export type JobsCalls = typeof jobsApi;

/** The address of a record's own icon under /api, or none when it has none. */
export function iconAddress(
  kind: 'accounts' | 'institutions' | 'envelopes' | 'stacks',
  record: { id: string; hasFavicon: boolean; faviconFetchedAt?: string | null } | undefined | null,
): string | undefined {
  if (!record || !record.hasFavicon) return undefined;
  return `/api/${kind}/${seg(record.id)}/favicon?v=${seg(record.faviconFetchedAt ?? '')}`;
}
