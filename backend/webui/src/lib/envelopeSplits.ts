// The rows of the envelope split editor and the functions between them and a
// transaction's allocations. One row means the whole amount goes to its
// envelope (its amount is implicit); with more, every row carries its own.
import type { AllocationInput, EnvelopeAllocation, Transaction } from '../api/transactions';
import type { Envelope } from '../api/records';
import { parseMoney } from './money';

export interface SplitRow {
  envelopeId: string;
  amount: string;
  /**
   * The envelope the person chose for this row, while the row's amount has a
   * sign that envelope cannot hold and `envelopeId` is the one put in its
   * place. Absent when the row holds what was chosen.
   */
  chosenId?: string;
}

export function blankSplit(): SplitRow {
  return { envelopeId: '', amount: '' };
}

export const centsText = (cents: number): string => (cents / 100).toFixed(2);

export function validateSplits(rows: readonly SplitRow[], totalCents: number, allowUnassigned = false): string | null {
  if (!allowUnassigned && rows.some((r) => !r.envelopeId)) return 'Choose an envelope for every split';
  if (rows.some((r) => r.chosenId)) return 'An envelope you chose cannot hold its amount (see the marked split): keep the one put in its place, choose another, or change the amount';
  if (rows.length <= 1) return null;
  const amounts = rows.map((r) => parseMoney(r.amount));
  if (amounts.some((a) => a === null)) return 'Each envelope split needs a valid amount';
  const sum = amounts.reduce<number>((s, a) => s + (a ?? 0), 0);
  if (sum !== totalCents) return 'Envelope splits must add up to the transaction amount';
  return null;
}

export function allocationsFromSplits(rows: readonly SplitRow[], totalCents: number): AllocationInput[] {
  const one = (envelopeId: string, amountCents: number): AllocationInput => (envelopeId ? { envelopeId, amountCents } : { amountCents });
  if (rows.length <= 1) return [one(rows[0]?.envelopeId ?? '', totalCents)];
  return rows.map((r) => one(r.envelopeId, parseMoney(r.amount) ?? 0));
}

export function splitsFromAllocations(allocations: readonly EnvelopeAllocation[] | null | undefined): SplitRow[] {
  const list = allocations ?? [];
  if (list.length === 0) return [blankSplit()];
  if (list.length === 1) return [{ envelopeId: list[0].envelopeId ?? '', amount: '' }];
  return list.map((a) => ({ envelopeId: a.envelopeId ?? '', amount: centsText(a.amountCents) }));
}

export function joinNames(names: readonly string[]): string {
  if (names.length <= 1) return names[0] ?? '';
  if (names.length === 2) return names[0] + ' and ' + names[1];
  return names.slice(0, -1).join(', ') + ', and ' + names[names.length - 1];
}

// ---- The editor's state: rows with keys that survive edits, and which amounts the person typed.

export interface KeyedRow extends SplitRow {
  key: number;
  /**
   * The person typed this row's amount: the editor never writes it again. A
   * row without it is blank, or holds what remains of the total.
   */
  typed?: boolean;
}

export interface EditorState {
  rows: KeyedRow[];
  nextKey: number;
}

/** The editor over rows it was given: every amount they hold counts as the person's own. */
export function editorFrom(rows: readonly SplitRow[]): EditorState {
  const list = rows.length ? rows : [blankSplit()];
  return { rows: list.map((r, i) => ({ ...r, key: i + 1, typed: list.length > 1 && r.amount.trim() !== '' })), nextKey: list.length + 1 };
}

export function sameRows(a: readonly SplitRow[], b: readonly SplitRow[]): boolean {
  return a.length === b.length && a.every((r, i) => r.envelopeId === b[i].envelopeId && r.amount === b[i].amount && r.chosenId === b[i].chosenId);
}

export const plainRows = (s: EditorState): SplitRow[] =>
  s.rows.map(({ envelopeId, amount, chosenId }) => (chosenId ? { envelopeId, amount, chosenId } : { envelopeId, amount }));

/** A row's amount for sign and remaining purposes. */
export function rowCents(s: EditorState, index: number, totalCents: number): number {
  if (s.rows.length === 1) return totalCents;
  return parseMoney(s.rows[index].amount) ?? 0;
}

/**
 * The row that holds what remains of the total: the one not typed that holds
 * an amount, else the only row not typed; none while several blank rows wait.
 */
export function remainderRow(s: EditorState): number {
  if (s.rows.length <= 1) return -1;
  const open = s.rows.flatMap((r, i) => (r.typed ? [] : [i]));
  const holding = open.find((i) => s.rows[i].amount.trim() !== '');
  return holding ?? (open.length === 1 ? open[0] : -1);
}

/**
 * Puts what remains of the total into the row that holds it (a blank row
 * stays blank while nothing remains); rows the person typed stay as typed.
 * The same state when nothing changes.
 */
export function fillRemaining(s: EditorState, totalCents: number): EditorState {
  const at = remainderRow(s);
  if (at < 0) return s;
  const rest = s.rows.reduce((left, r, i) => (i === at ? left : left - (parseMoney(r.amount) ?? 0)), totalCents);
  const held = s.rows[at].amount;
  const amount = rest === 0 && held.trim() === '' ? '' : centsText(rest);
  if (amount === held) return s;
  return { ...s, rows: s.rows.map((r, i) => (i === at ? { ...r, amount } : r)) };
}

/** A blank row after `index`; a single row's implicit amount becomes the whole total, held for what remains. */
export function addSplit(s: EditorState, index: number, totalCents: number): EditorState {
  const rows = s.rows.length === 1 ? [{ ...s.rows[0], amount: centsText(totalCents), typed: false }] : [...s.rows];
  rows.splice(index + 1, 0, { ...blankSplit(), key: s.nextKey });
  return fillRemaining({ rows, nextKey: s.nextKey + 1 }, totalCents);
}

export function removeSplit(s: EditorState, index: number, totalCents: number): EditorState {
  const rows = s.rows.filter((_, i) => i !== index);
  if (rows.length === 1) return { rows: [{ ...rows[0], amount: '', typed: false }], nextKey: s.nextKey };
  return fillRemaining({ rows, nextKey: s.nextKey }, totalCents);
}

/**
 * Types `text` into a row's amount: the row is the person's from now on
 * (emptied too), and what remains goes to the row that holds it.
 */
export function typeAmount(s: EditorState, index: number, text: string, totalCents: number): EditorState {
  const rows = s.rows.map((r, i) => (i === index ? { ...r, amount: text, typed: true } : r));
  return fillRemaining({ ...s, rows }, totalCents);
}

/** A row the person gave this envelope: what the sign rule had put in place of an earlier choice is now the choice. */
export function chooseEnvelope(s: EditorState, index: number, envelopeId: string): EditorState {
  return { ...s, rows: s.rows.map((r, i) => (i === index ? { key: r.key, amount: r.amount, typed: r.typed, envelopeId } : r)) };
}

const systemEnvelope = (envelopes: readonly Envelope[], kind: string) => envelopes.find((e) => e.systemKind === kind);

/** The envelopes a row of this amount may take. */
export function envelopeChoices(envelopes: readonly Envelope[], cents: number): Envelope[] {
  const income = systemEnvelope(envelopes, 'income');
  if (!income || cents === 0) return [...envelopes];
  return cents > 0 ? [income] : envelopes.filter((e) => e !== income);
}

/**
 * Why a search for `typed` lists no envelope a row of this amount may take:
 * the sign rule's words for the envelopes it finds that cannot hold the
 * amount, or '' when it finds none of those either.
 */
export function refusedChoicesText(envelopes: readonly Envelope[], cents: number, typed: string): string {
  const search = typed.trim().toLowerCase();
  if (search === '') return '';
  const allowed = new Set(envelopeChoices(envelopes, cents));
  const refused = envelopes.filter((e) => !allowed.has(e) && !e.isArchived && e.name.toLowerCase().includes(search));
  if (refused.length === 0) return '';
  return `${joinNames(refused.map((e) => e.name))} cannot hold a ${cents > 0 ? 'positive' : 'negative'} amount`;
}

/**
 * Puts Income in place of a chosen envelope on a row whose amount is positive,
 * and Expense in place of a chosen Income on a negative one, keeping what was
 * chosen in `chosenId`; a row whose amount fits its chosen envelope again gets
 * it back. A row that is one of the transaction's `stored` splits as they are
 * (same envelope, same amount; each stored split stands for one row) keeps
 * its envelope whatever its sign: money moved into an envelope stays there
 * until the person changes that split. The same state when no row changes.
 */
export function fitSigns(s: EditorState, envelopes: readonly Envelope[], totalCents: number, stored: readonly EnvelopeAllocation[] = []): EditorState {
  const income = systemEnvelope(envelopes, 'income');
  const expense = systemEnvelope(envelopes, 'expense');
  if (!income) return s;
  const unmatched = [...stored];
  const keeps = (envelopeId: string, cents: number) => {
    const at = unmatched.findIndex((a) => (a.envelopeId ?? '') === envelopeId && a.amountCents === cents);
    if (at >= 0) unmatched.splice(at, 1);
    return at >= 0;
  };
  let changed = false;
  const rows = s.rows.map((r, i) => {
    const chosen = r.chosenId ?? r.envelopeId;
    if (!chosen) return r;
    const cents = rowCents(s, i, totalCents);
    const fits = cents > 0 ? chosen === income.id : cents === 0 || chosen !== income.id || !expense;
    const held = fits || keeps(chosen, cents) ? chosen : cents > 0 ? income.id : expense!.id;
    if (held === r.envelopeId && (held === chosen) === (r.chosenId === undefined)) return r;
    changed = true;
    const row: KeyedRow = { key: r.key, amount: r.amount, typed: r.typed, envelopeId: held };
    if (held !== chosen) row.chosenId = chosen;
    return row;
  });
  return changed ? { ...s, rows } : s;
}

/** Total less the rows' amounts (rows that do not parse count 0); only meaningful with two rows or more. */
export function remainingCents(s: EditorState, totalCents: number): number {
  return s.rows.reduce((rest, r) => rest - (parseMoney(r.amount) ?? 0), totalCents);
}

/**
 * The rows of an envelope's register (one a split the envelope holds: a
 * transaction with two splits there is listed twice, each row with that
 * split's amount), each given the id of its split, so that every row has a
 * key of its own: a row takes the first split of its transaction in this
 * envelope with its amount that no row before took.
 */
export function withSplitIds<T extends Transaction>(rows: readonly T[], envelopeId: string): (T & { splitId: string })[] {
  const taken = new Set<string>();
  return rows.map((t, i) => {
    const free = (t.envelopeAllocations ?? []).filter((a) => a.envelopeId === envelopeId && !taken.has(a.id));
    const split = free.find((a) => a.amountCents === t.amountCents) ?? free[0];
    if (split) taken.add(split.id);
    return { ...t, splitId: split?.id ?? `${t.id}:${i}` };
  });
}
