// One account part of an imported file as the wizard holds it (a card), and
// the values its card and the summary show, worked out from it.
import type { CommitResult, ReconcileOutcome, SectionResult, StagedRow } from '../api/imports';
import type { Account } from '../api/records';
import { centsText } from './reconcileHistory';
import { isPdfCreditCard, needsDuplicateBox } from './importRules';

export type CardPhase = 'unmatched' | 'ready' | 'imported' | 'discarded';

export const createChoice = '__create__';

/** The server's look at an initial balance the statement's opening would set. */
export interface InitialBalancePreview {
  existing?: { transactionId?: string; date: string; amountCents: number; envelopeId?: string; reconciliationId?: string } | null;
  requiresApproval?: boolean;
  envelopeWarning?: boolean;
}

export interface OpeningOffer {
  state: 'none' | 'offer' | 'set';
  /** The initial balance offered or found set: its day and amount. */
  date: string;
  amountCents: number;
  preview: InitialBalancePreview | null;
  saving: boolean;
  declined: boolean;
  /** The member set the opening the statement's check offered. */
  applied: boolean;
  error: string;
}

/** A staged row as its card holds it: with the duplicate mark on its way to the server, while it is. */
export type CardRow = StagedRow & { excludedWriting?: boolean };

export interface ImportCard {
  key: string;
  result: SectionResult;
  phase: CardPhase;
  staged: CardRow[];
  choice: string;
  newName: string;
  newType: string;
  changing: boolean;
  editingRules: boolean;
  busy: boolean;
  error: string;
  committedCount: number;
  /** Included rows the commit left out: another import had brought their bank lines in. */
  alreadyImportedCount: number;
  transactionIds: string[];
  reconciliation: ReconcileOutcome | null;
  opening: OpeningOffer;
  sortKey: string;
  sortDir: 'asc' | 'desc';
}

export function emptyOffer(declined = false): OpeningOffer {
  return { state: 'none', date: '', amountCents: 0, preview: null, saving: false, declined, applied: false, error: '' };
}

export const cardKeyOf = (result: SectionResult) => result.reference || '__file__';

export function phaseOf(result: SectionResult): CardPhase {
  return result.account && result.batch ? 'ready' : 'unmatched';
}

export function newCard(result: SectionResult): ImportCard {
  const phase = phaseOf(result);
  const suggested = result.suggestedName ?? '';
  return {
    key: cardKeyOf(result),
    result,
    phase,
    staged: result.staged ?? [],
    choice: phase === 'unmatched' && result.resolution !== 'ambiguous' && suggested ? createChoice : '',
    newName: suggested,
    newType: result.suggestedType || 'checking',
    changing: false,
    editingRules: false,
    busy: false,
    error: '',
    committedCount: 0,
    alreadyImportedCount: 0,
    transactionIds: [],
    reconciliation: null,
    opening: emptyOffer(),
    sortKey: 'date',
    sortDir: 'asc',
  };
}

export const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export function cardTitle(result: SectionResult): string {
  if (result.account?.name) return result.account.name;
  if (result.reference) return 'Account ending ' + result.reference.slice(-4);
  return 'This file';
}

export type BadgeTone = 'ask' | 'done' | 'quiet';

export function cardBadge(card: Pick<ImportCard, 'phase' | 'result'>): { text: string; tone: BadgeTone } {
  switch (card.phase) {
    case 'unmatched':
      return { text: 'needs an account', tone: 'ask' };
    case 'imported':
      return { text: 'imported', tone: 'done' };
    case 'discarded':
      return { text: 'left out', tone: 'quiet' };
    default:
      return card.result.created ? { text: 'new account', tone: 'done' } : { text: 'matched', tone: 'quiet' };
  }
}

/** What the card's account choice offers: a new account first, then the candidates or every other open account. */
export function accountOptions(card: Pick<ImportCard, 'phase' | 'result'>, accounts: readonly Account[]): { value: string; label: string }[] {
  const { result } = card;
  const listed =
    card.phase === 'unmatched' && result.resolution === 'ambiguous' && result.candidates?.length
      ? result.candidates
      : accounts.filter((a) => !a.isArchived && a.id !== result.account?.id);
  return [{ value: createChoice, label: 'Create a new account' }, ...listed.map((a) => ({ value: a.id, label: a.name }))];
}

export function choiceValid(card: Pick<ImportCard, 'choice' | 'newName'>): boolean {
  return card.choice === createChoice ? card.newName.trim() !== '' : card.choice !== '';
}

/** -1 when a PDF's amounts are shown for a credit card (the chosen one, or the new one's type). */
export function cardSign(card: Pick<ImportCard, 'choice' | 'newType' | 'result'>, format: string, accounts: readonly Account[]): 1 | -1 {
  const type =
    card.choice === createChoice
      ? card.newType
      : card.choice
        ? (accounts.find((a) => a.id === card.choice) ?? card.result.candidates?.find((a) => a.id === card.choice))?.type
        : card.result.account?.type;
  return isPdfCreditCard(format, type) ? -1 : 1;
}

/** The statement's period and balances in one line; empty without a statement date. */
export function statementLine(card: Pick<ImportCard, 'phase' | 'result'>, sign: number, money: (cents: number) => string, date: (d: string) => string): string {
  const r = card.result;
  if (!r.statementDate) return '';
  const k = card.phase === 'unmatched' ? sign : 1;
  const parts = [r.statementStartDate ? `${date(r.statementStartDate)} – ${date(r.statementDate)}` : date(r.statementDate)];
  if (typeof r.statementStartingBalanceCents === 'number') parts.push('opened ' + money(k * r.statementStartingBalanceCents));
  if (typeof r.statementEndingBalanceCents === 'number') parts.push('closed ' + money(k * r.statementEndingBalanceCents));
  return parts.join(' · ');
}

export interface CardCounts {
  total: number;
  toImport: number;
  duplicates: number;
  noAmount: number;
  duplicateColumn: boolean;
}

/** The staged rows counted once: to import, marked as duplicates, without an amount. */
export function cardCounts(staged: readonly StagedRow[]): CardCounts {
  const c: CardCounts = { total: staged.length, toImport: 0, duplicates: 0, noAmount: 0, duplicateColumn: false };
  for (const r of staged) {
    if (r.amountCents === 0) c.noAmount++;
    else if (r.excluded) c.duplicates++;
    else c.toImport++;
    if (!c.duplicateColumn && needsDuplicateBox(r)) c.duplicateColumn = true;
  }
  return c;
}

export function countsLine(c: CardCounts): string {
  let s = `${c.toImport} of ${c.total} will be imported`;
  if (c.duplicates) s += '; ' + (c.duplicates === 1 ? '1 marked as a duplicate' : `${c.duplicates} marked as duplicates`);
  if (c.noAmount) s += `; ${c.noAmount} with no amount left out`;
  return s + '.';
}

/** The page was started from an account, and this ready card goes to another one it did not create. */
export function isRedirected(card: Pick<ImportCard, 'phase' | 'result'>, startedFrom: Pick<Account, 'id'> | null | undefined): boolean {
  return Boolean(startedFrom && card.phase !== 'unmatched' && card.result.account && card.result.account.id !== startedFrom.id && !card.result.created);
}

/** The first note that applies: the file went to the account started from, or elsewhere than it. */
export function cardNote(card: Pick<ImportCard, 'phase' | 'result'>, startedFrom: Pick<Account, 'id' | 'name'> | null | undefined): string {
  if (card.result.defaulted && card.phase === 'ready') {
    const ref = card.result.reference ?? '';
    if (!ref) return 'The file does not say which account it is for, so it is going to the one you started from.';
    // A bank file names its account ("bank:<bank>:<number>", "cc:<number>"): shown by its last four.
    const bankRef = /^(bank:[^:]*|cc):(.*)$/.exec(ref);
    const named = bankRef ? `…${bankRef[2].replace(/[^\p{L}\p{N}]/gu, '').slice(-4)}` : ref;
    return `The file's account ${named} is linked to no account here yet, so it is going to the one you started from.`;
  }
  if (isRedirected(card, startedFrom)) return `You started from ${startedFrom!.name}, but this file is for ${card.result.account!.name}, so that is where it is going.`;
  return '';
}

export type SummaryKind = 'out' | 'reconciled' | 'already' | 'offered' | 'quiet';

export function summaryKind(card: Pick<ImportCard, 'phase' | 'reconciliation'>): SummaryKind {
  if (card.phase === 'discarded') return 'out';
  const state = card.reconciliation?.state;
  return state === 'reconciled' || state === 'already' || state === 'offered' ? state : 'quiet';
}

/** The query that fills the reconciliation view's start form from a statement. */
export function reconcileQuery(result: SectionResult): Record<string, string> {
  const q: Record<string, string> = {};
  if (result.statementDate) q.statementDate = result.statementDate;
  if (result.statementStartDate) q.statementStartDate = result.statementStartDate;
  if (typeof result.statementStartingBalanceCents === 'number') q.statementStartingBalance = centsText(result.statementStartingBalanceCents);
  if (typeof result.statementEndingBalanceCents === 'number') q.statementEndingBalance = centsText(result.statementEndingBalanceCents);
  return q;
}

/** The opening offer's state from the server's preview for a statement opening at `startingCents`. */
export function offerState(preview: InitialBalancePreview, startingCents: number): OpeningOffer['state'] {
  if (preview.existing) return preview.requiresApproval ? 'offer' : 'set';
  return startingCents === 0 ? 'none' : 'offer';
}

/** The words after a commit's count for the included rows it left out as already imported; empty for none. */
export function alreadyImportedText(n: number): string {
  if (n <= 0) return '';
  return n === 1
    ? '1 more was already in the account (another import brought it in) and was not added again.'
    : `${n} more were already in the account (another import brought them in) and were not added again.`;
}

/**
 * What a card shows of a batch that a commit sent again found committed (the
 * first answer was lost on its way): the transactions its rows became, as the
 * server's batch lists them, and the included rows that became none (another
 * import had brought their lines in), without a reconciliation.
 */
export function committedBefore(staged: readonly StagedRow[]): CommitResult {
  const transactionIds = staged.flatMap((r) => (r.committedTransactionId ? [r.committedTransactionId] : []));
  const alreadyImportedCount = staged.filter((r) => !r.excluded && r.amountCents !== 0 && !r.committedTransactionId).length;
  return { committedCount: transactionIds.length, alreadyImportedCount, transactionIds };
}

/** The summary's line for a card with no reconciliation to tell of; empty when its lines came in but the outcome is not known. */
export function quietLine(card: Pick<ImportCard, 'committedCount' | 'alreadyImportedCount'>): string {
  return card.committedCount + card.alreadyImportedCount > 0 ? '' : 'No transactions in the period, so nothing to reconcile.';
}
