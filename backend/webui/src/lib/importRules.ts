// The small rules of statement import shared by the wizard and the layout:
// a file's kind, the saved spreadsheet format that fits a file, and what a
// section result gives the commit, the opening-balance offer and the summary.
import type { BalanceCheck, CsvProfile, SectionResult, StagedRow, StatementFigures, ReconcileOutcome } from '../api/imports';
import { dropTarget } from './fileDrop';

export type FileKind = 'pdf' | 'csv' | 'ofx';

/** How a file is read, by its name: a PDF, a spreadsheet (".csv", ".txt", ".tsv") or a bank export. */
export function fileKindOf(name: string): FileKind {
  const n = name.toLowerCase();
  if (n.endsWith('.pdf')) return 'pdf';
  if (n.endsWith('.csv') || n.endsWith('.txt') || n.endsWith('.tsv')) return 'csv';
  return 'ofx';
}

/** Whether a dropped file is one to import: ".ofx", ".qfx", ".pdf" or ".csv". */
export function isImportableFile(name: string): boolean {
  const kind = dropTarget(name);
  return kind === 'ofx' || kind === 'pdf' || kind === 'csv';
}

const named = (column: string | undefined) => Boolean(column);
const among = (column: string | undefined, headers: readonly string[]) => Boolean(column) && headers.includes(column!);
const optionalFit = (column: string | undefined, headers: readonly string[]) => !named(column) || among(column, headers);

/** Whether every column the format names is among the file's headers (compared exactly). */
export function profileFitsHeaders(profile: Pick<CsvProfile, 'columnMapping' | 'amountSignConvention'>, headers: readonly string[]): boolean {
  const m = profile.columnMapping ?? ({} as CsvProfile['columnMapping']);
  if (!among(m.date, headers) || !among(m.payee, headers)) return false;
  if (profile.amountSignConvention === 'debit_credit') {
    if (!among(m.debit, headers) && !among(m.credit, headers)) return false;
    if (!optionalFit(m.debit, headers) || !optionalFit(m.credit, headers)) return false;
  } else if (!among(m.amount, headers)) {
    return false;
  }
  const side = profile.amountSignConvention === 'debit_credit' ? undefined : m.side;
  return [m.memo, m.status, m.accountRefColumn, m.institutionColumn, side].every((c) => optionalFit(c, headers));
}

const nameOrder = new Intl.Collator(undefined);

/** The fitting format naming most of the file's columns; on a tie the name first in order. */
export function bestCsvProfile<P extends Pick<CsvProfile, 'name' | 'columnMapping' | 'amountSignConvention'>>(profiles: readonly P[], headers: readonly string[]): P | null {
  const score = (p: P) => Object.values(p.columnMapping ?? {}).filter((v) => typeof v === 'string' && headers.includes(v)).length;
  const ranked = profiles
    .filter((p) => profileFitsHeaders(p, headers))
    .map((p) => ({ p, n: score(p) }))
    .sort((a, b) => b.n - a.n || nameOrder.compare(a.p.name, b.p.name));
  return ranked[0]?.p ?? null;
}

export function isPdfCreditCard(kind: string, accountType: string | undefined | null): boolean {
  return kind === 'pdf' && accountType === 'credit_card';
}

/** The calendar day before the statement opens, "YYYY-MM-DD"; none without a whole start date. */
export function openingBalanceDate(result: Pick<SectionResult, 'statementStartDate'>): string | null {
  const parts = (result.statementStartDate ?? '').split('-').map((p) => Number(p));
  if (parts.length < 3 || parts.slice(0, 3).some((n) => !Number.isFinite(n) || n === 0)) return null;
  const [y, m, d] = parts;
  const day = new Date(0);
  day.setUTCFullYear(y, m - 1, d - 1);
  const pad = (n: number, w = 2) => String(n).padStart(w, '0');
  return `${pad(day.getUTCFullYear(), 4)}-${pad(day.getUTCMonth() + 1)}-${pad(day.getUTCDate())}`;
}

/** The statement's figures for a commit; none without both a closing date and a closing balance. */
export function statementFiguresOf(result: SectionResult): StatementFigures | null {
  if (!result.statementDate || result.statementEndingBalanceCents === undefined || result.statementEndingBalanceCents === null) return null;
  const f: StatementFigures = { date: result.statementDate, endingBalanceCents: result.statementEndingBalanceCents };
  if (result.statementStartDate) f.startDate = result.statementStartDate;
  if (result.statementStartingBalanceCents !== undefined && result.statementStartingBalanceCents !== null) f.startingBalanceCents = result.statementStartingBalanceCents;
  return f;
}

/** A copy with both statement balances negated; a missing one stays missing. */
export function negateStatementBalances(result: SectionResult): SectionResult {
  const out = { ...result };
  if (typeof out.statementStartingBalanceCents === 'number') out.statementStartingBalanceCents = -out.statementStartingBalanceCents;
  if (typeof out.statementEndingBalanceCents === 'number') out.statementEndingBalanceCents = -out.statementEndingBalanceCents;
  return out;
}

/** Why an accepted statement was not reconciled, as a sentence. */
export function reconcileReasonText(outcome: Pick<ReconcileOutcome, 'reason' | 'deltaCents'>, money: (cents: number) => string): string {
  const difference = money(Math.abs(outcome.deltaCents ?? 0));
  switch (outcome.reason) {
    case 'setting_off':
      return 'This ledger reconciles by hand.';
    case 'no_balances':
      return 'The file gives no statement balance to check against.';
    case 'no_opening_balance':
      return 'The statement does not say what the account held when it opened.';
    case 'mismatch':
      return `What was imported is ${difference} away from the statement's closing balance.`;
    case 'opening_mismatch':
      return `The statement opens ${difference} away from where the last reconciliation closed.`;
    case 'overlap':
      return 'Another reconciliation already covers part of this period.';
    case 'account_differs':
      return `The account is ${difference} away from the statement's closing balance.`;
    case 'reconciled_differs':
      return `This day was reconciled at a balance ${difference} away from the statement's closing balance.`;
    case 'rows_missing':
      return 'Some of its rows could not be read or do not add up to its balances, so the account cannot be checked against it.';
    default:
      return 'It could not be checked automatically.';
  }
}

export function isFlaggedRow(row: Pick<StagedRow, 'matchStatus'>): boolean {
  return row.matchStatus === 'duplicate' || row.matchStatus === 'needs_review';
}

export function needsDuplicateBox(row: Pick<StagedRow, 'matchStatus' | 'excluded' | 'amountCents'>): boolean {
  return row.amountCents !== 0 && (isFlaggedRow(row) || row.excluded);
}

/**
 * The statement's check as the review stands now: the server's check, moved
 * by the rows left out or taken back in since (those on or before the
 * statement's date), and agreeing once the opening it offered was set.
 */
export function liveBalanceCheck(
  check: BalanceCheck,
  staged: readonly Pick<StagedRow, 'id' | 'date' | 'amountCents' | 'excluded'>[],
  now: readonly Pick<StagedRow, 'id' | 'excluded'>[],
  openingSet: boolean,
): BalanceCheck {
  const excludedNow = new Map(now.map((r) => [r.id, r.excluded]));
  let moved = 0;
  for (const r of staged) {
    const ex = excludedNow.get(r.id);
    if (ex === undefined || ex === r.excluded || r.date > check.date) continue;
    moved += ex ? -r.amountCents : r.amountCents;
  }
  const balance = (openingSet ? check.closingBalanceCents : check.accountBalanceCents) + moved;
  return { ...check, accountBalanceCents: balance, deltaCents: check.closingBalanceCents - balance };
}
