// The calls of statement import: reading a file into staged batches, the
// staged rows' answers, committing, and the saved spreadsheet and PDF formats.
// Every id goes into its path percent-encoded.
import { api } from '../lib/api';
import type { Account } from './records';

export type ImportKind = 'pdf' | 'csv' | 'ofx';

export interface Batch {
  id: string;
  accountId: string;
  sourceType: string;
  filename: string;
  status: string;
  importedAt: string;
}

/** A recorded transaction shown beside a staged row. */
export interface TransactionSummary {
  id?: string;
  date: string;
  payee: string;
  amountCents: number;
}

export type MatchStatus = 'new' | 'duplicate' | 'needs_review';

export interface StagedRow {
  id: string;
  date: string;
  amountCents: number;
  payee: string;
  memo?: string;
  matchStatus: MatchStatus | string;
  excluded: boolean;
  suggestedEnvelopeId?: string | null;
  matchedTransaction?: TransactionSummary;
  /** The transaction a commit made of the row. */
  committedTransactionId?: string;
}

/** A row of a section that found no account, with its printed sign. */
export interface SectionRow {
  date: string;
  payee: string;
  amountCents: number;
}

/** One account part of a file, as the server read it. */
export interface SectionResult {
  account?: Account;
  created?: boolean;
  batch?: Batch;
  staged?: StagedRow[];
  resolution?: string;
  institution?: string;
  reference?: string;
  candidates?: Account[];
  profileId?: string;
  profileName?: string;
  rows?: SectionRow[];
  defaulted?: boolean;
  inverted?: boolean;
  rowErrors?: string[];
  excludedCount?: number;
  rowCount?: number;
  suggestedName?: string;
  suggestedType?: string;
  noActivity?: boolean;
  parseError?: string;
  statementStartDate?: string;
  statementDate?: string;
  statementStartingBalanceCents?: number;
  statementEndingBalanceCents?: number;
  /** How the account will stand against the statement's closing balance once the included rows are in. */
  balanceCheck?: BalanceCheck;
}

/** The initial balance under which the account would agree with the statement. */
export interface BalanceCheckOpening {
  date: string;
  amountCents: number;
  /** The statement is older than the account's initial balance, and the bank's balances agree: accepting it moves the initial balance here. */
  moves?: boolean;
  /** How far this opening would move the account's later balances, where the statement and the account's initial balance disagree. */
  laterShiftCents?: number;
}

export interface BalanceCheck {
  date: string;
  accountBalanceCents: number;
  closingBalanceCents: number;
  /** The closing balance less the account's. */
  deltaCents: number;
  /** Rows of the statement could not be read: it is never reconciled. */
  rowsMissing?: boolean;
  opening?: BalanceCheckOpening;
}

export interface ColumnMapping {
  date: string;
  payee: string;
  amount?: string;
  debit?: string;
  credit?: string;
  memo?: string;
  status?: string;
  excludeStatuses?: string;
  accountRefColumn?: string;
  institutionColumn?: string;
  institution?: string;
  /** The running balance after each row: the statement's balances come from it. */
  balance?: string;
  /** Beside one amount column, the column that says Dr or Cr. */
  side?: string;
  /** The file has no header: its first line is a row, its columns "Column 1", "Column 2", ... */
  firstLineIsData?: boolean;
}

export type SignConvention = 'standard' | 'debit_credit';

/** How a spreadsheet is read: a saved format's id, or the mapper's reversal switch. */
export interface CsvOptions {
  columnMapping: ColumnMapping;
  dateFormat: string;
  amountSignConvention: string;
  profileId?: string;
  invertAmount?: boolean;
}

export interface ImportAnswers {
  invert?: string[];
  assignments?: { reference: string; accountId: string }[];
  createAccounts?: { reference: string; name: string; type: string }[];
  skip?: string[];
}

export interface ImportOptions {
  answers?: ImportAnswers;
  defaultAccountId?: string;
  profileId?: string;
  csv?: CsvOptions;
}

export interface StatementFigures {
  date: string;
  endingBalanceCents: number;
  startDate?: string;
  startingBalanceCents?: number;
}

export type ReconcileState = 'none' | 'already' | 'reconciled' | 'offered';

export interface ReconcileOutcome {
  state: ReconcileState | string;
  reason?: string;
  deltaCents?: number;
  reconciliationId?: string;
}

export interface CommitResult {
  committedCount: number;
  /** Included rows left out because another import brought their bank lines in meanwhile. */
  alreadyImportedCount?: number;
  transactionIds?: string[];
  reconciliation?: ReconcileOutcome;
}

export interface ReassignResult {
  batch: Batch;
  staged?: StagedRow[];
  parseErrors?: string[];
  excludedCount?: number;
}

export interface CsvProfile {
  id: string;
  name: string;
  columnMapping: ColumnMapping;
  dateFormat: string;
  amountSignConvention: string;
  accountId?: string | null;
}

export type CsvProfileBody = Omit<CsvProfile, 'id'>;

export interface PdfProfile {
  id: string;
  name: string;
  patterns: Record<string, unknown>;
  signConvention: string;
  skipZeroAmountRows: boolean;
  amountsReversed: boolean;
}

export type PdfProfileBody = Omit<PdfProfile, 'id'>;

/** What the server read from a statement with a profile. */
export interface PdfProfilePreviewData {
  statementDate: string;
  statementStartDate?: string;
  statementStartingBalanceCents?: number;
  statementEndingBalanceCents: number;
  sampleRows?: { date: string; amountCents: number; payee: string }[] | null;
  rowCount: number;
}

/** The answer of every PDF profile tool: a preview, or why the profile could not read the statement. */
export interface PdfProfileProposal {
  profile?: PdfProfile;
  parseError?: string;
  preview?: PdfProfilePreviewData;
  consistencyCheck?: { passed: boolean; expectedEndingBalanceCents: number; actualEndingBalanceCents: number; deltaCents: number };
  consistencyNote?: string;
}

/** A value the server found in a statement: what it reads, the line it is on and the pattern that finds it. */
export interface StatementCandidate {
  value: string;
  line: string;
  pattern: string;
  /** Dates only: how the value is written. */
  layout?: string;
}

/** A layout of transaction rows the server found. */
export interface RowShape {
  pattern: string;
  description: string;
  rowCount: number;
  examples?: string[] | null;
}

/** What the server worked out from a statement itself: a whole profile, and the candidates for each of its values. */
export interface PdfProfileDetection {
  proposal: PdfProfileProposal;
  /** The extracted text of the account's part; every offset and pattern refers to it. */
  text: string;
  dateCandidates?: StatementCandidate[] | null;
  startDateCandidates?: StatementCandidate[] | null;
  endingBalanceCandidates?: StatementCandidate[] | null;
  startingBalanceCandidates?: StatementCandidate[] | null;
  accountRefCandidates?: StatementCandidate[] | null;
  activityStartCandidates?: StatementCandidate[] | null;
  activityEndCandidates?: StatementCandidate[] | null;
  matcherCandidates?: StatementCandidate[] | null;
  rowShapes?: RowShape[] | null;
  sectionHeadings?: string[] | null;
  notes?: string[] | null;
  accounts?: { reference: string; type?: string; rowCount: number }[] | null;
  sectionReference?: string;
  lineCells?: Record<string, string[]> | null;
  /** Nothing on the statement tells whether its numeric dates print the day or the month first. */
  dateOrderUnknown?: boolean;
}

export interface CsvPreview {
  headers: string[];
  rows?: string[][] | null;
  /** The first line reads as a row (a date and an amount, no names). */
  firstLineIsData?: boolean;
}

const seg = encodeURIComponent;

/** Whether a value is empty: a body leaves such keys out. */
function isEmpty(v: unknown): boolean {
  return v === undefined || v === null || v === '' || v === false || (Array.isArray(v) && v.length === 0);
}

function putAll(body: Record<string, unknown>, fields: Record<string, unknown>): void {
  for (const [k, v] of Object.entries(fields)) if (!isEmpty(v)) body[k] = v;
}

/**
 * The path and body of one reading of a file: the file name and the default
 * account, the answers, then by kind the content and how it is read. Keys
 * without a value are left out, and no other key is ever sent.
 */
export function importRequest(kind: string, filename: string, content: string, options: ImportOptions = {}): { path: string; body: Record<string, unknown> } {
  const body: Record<string, unknown> = {};
  const a = options.answers ?? {};
  putAll(body, { filename, defaultAccountId: options.defaultAccountId });
  putAll(body, { invert: a.invert, assignments: a.assignments, createAccounts: a.createAccounts, skip: a.skip });
  if (kind === 'pdf') {
    putAll(body, { content, profileId: options.profileId });
    return { path: '/accounts/import/pdf', body };
  }
  if (kind === 'csv') {
    const c = options.csv;
    putAll(body, { content });
    if (c) {
      putAll(body, { columnMapping: c.columnMapping, dateFormat: c.dateFormat, amountSignConvention: c.amountSignConvention });
      putAll(body, c.profileId ? { profileId: c.profileId } : { invertAmount: c.invertAmount });
    }
    return { path: '/accounts/import/csv', body };
  }
  putAll(body, { ofxContent: content });
  return { path: '/accounts/import/ofx', body };
}

export const importsApi = {
  preview: (csvContent: string) => api.post<CsvPreview>('/imports/csv/preview', { csvContent }),
  extractPdfText: (pdfContent: string, sectionReference?: string) =>
    api.post<{ text: string }>('/imports/pdf/extract-text', sectionReference ? { pdfContent, sectionReference } : { pdfContent }),
  pdfPage: (body: unknown) => api.post<unknown>('/imports/pdf/page', body),
  previewPdfProfile: (body: unknown) => api.post<PdfProfileProposal>('/imports/pdf/preview-profile', body),
  detectPdfProfile: (pdfContent: string, accountId?: string, extra: Record<string, unknown> = {}) =>
    api.post<PdfProfileDetection>('/imports/pdf/detect-profile', { pdfContent, ...(accountId ? { accountId } : {}), ...extra }),
  previewCsvProfile: (body: unknown) => api.post<unknown>('/imports/csv/preview-profile', body),
  openImports: () => api.get<Batch[]>('/imports/open'),
  cancelOpenImports: () => api.post<{ cancelled: number }>('/imports/open/cancel', {}),
  importFile: (kind: string, filename: string, content: string, options: ImportOptions = {}) => {
    const { path, body } = importRequest(kind, filename, content, options);
    return api.post<SectionResult[]>(path, body);
  },
  exclude: (id: string, stagedId: string) => api.post<void>(`/imports/${seg(id)}/staged/${seg(stagedId)}/exclude`),
  include: (id: string, stagedId: string) => api.post<void>(`/imports/${seg(id)}/staged/${seg(stagedId)}/include`),
  setEnvelope: (id: string, stagedId: string, envelopeId?: string) =>
    api.put<void>(`/imports/${seg(id)}/staged/${seg(stagedId)}/envelope`, envelopeId ? { envelopeId } : {}),
  batch: (id: string) => api.get<{ batch: Batch; staged?: StagedRow[] }>(`/imports/${seg(id)}`),
  commit: (id: string, statement?: StatementFigures | null) =>
    api.post<CommitResult>(`/imports/${seg(id)}/commit`, statement ? { statement } : {}),
  reassignAccount: (id: string, accountId: string, reference: string, institution: string) =>
    api.put<ReassignResult>(`/imports/${seg(id)}/account`, { accountId, reference, institution }),
  cancel: (id: string) => api.post<void>(`/imports/${seg(id)}/cancel`),
};

export type ImportsCalls = typeof importsApi;

export const csvProfilesApi = {
  list: () => api.get<CsvProfile[]>('/csv-import-profiles'),
  create: (body: CsvProfileBody) => api.post<CsvProfile>('/csv-import-profiles', body),
  update: (id: string, body: CsvProfileBody) => api.put<CsvProfile>(`/csv-import-profiles/${seg(id)}`, body),
  delete: (id: string) => api.delete<void>(`/csv-import-profiles/${seg(id)}`),
};

export const pdfProfilesApi = {
  list: () => api.get<PdfProfile[]>('/pdf-import-profiles'),
  create: (body: PdfProfileBody) => api.post<PdfProfile>('/pdf-import-profiles', body),
  update: (id: string, body: PdfProfileBody) => api.put<PdfProfile>(`/pdf-import-profiles/${seg(id)}`, body),
  delete: (id: string) => api.delete<void>(`/pdf-import-profiles/${seg(id)}`),
};

export type CsvProfilesCalls = typeof csvProfilesApi;
export type PdfProfilesCalls = typeof pdfProfilesApi;
