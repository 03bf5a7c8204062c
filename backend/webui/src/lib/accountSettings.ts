// The value rules of an account's settings page: the statement and payment
// days, the initial balance worked back from the current one, and how an
// import pattern reads.
import type { ImportSignature } from '../api/records';
import { centsText } from './envelopeSplits';
import { parseMoney } from './money';

export type DayCheck = { day: number | null } | { error: string };

/** A day of the month typed as text: empty gives none, anything but a whole 1 to 31 an error naming the field. */
export function dayCheck(label: string, text: string): DayCheck {
  const t = text.trim();
  if (!t) return { day: null };
  const n = Number(t);
  if (!/^\d+$/.test(t) || n < 1 || n > 31) return { error: `${label} must be between 1 and 31` };
  return { day: n };
}

/** Only these account types have a payment day. */
export const hasPaymentDay = (type: string): boolean => type === 'credit_card' || type === 'loan';

/**
 * The initial balance that makes the account's balance come out at the
 * typed one: the typed amount minus the current balance, in cents, as text
 * with two decimals; null while the text is no amount.
 */
export function derivedInitialAmount(text: string, balanceCents: number): string | null {
  const cents = parseMoney(text);
  return cents === null ? null : centsText(cents - balanceCents);
}

export const pdfReferenceRule = 'A statement is recognised by the last four digits of its account number.';

/** Whether a reference may be saved for a pattern of this source; the refusal, or empty. */
export function referenceProblem(sourceType: string, reference: string): string {
  return sourceType === 'pdf' && !/^\d{4}$/.test(reference.trim()) ? pdfReferenceRule : '';
}

/** The pattern as shown: its label without the trailing " at {institution}". */
export function patternText(s: Pick<ImportSignature, 'label' | 'institution'>): string {
  const tail = ` at ${s.institution}`;
  return s.institution && s.label.endsWith(tail) ? s.label.slice(0, -tail.length) : s.label;
}

/** The line under a pattern. */
export function institutionLine(s: Pick<ImportSignature, 'institution'>): string {
  return s.institution ? `at ${s.institution}` : 'institution not recorded';
}

export const sourceLabels: Record<string, string> = { ofx: 'OFX/QFX', pdf: 'PDF', csv: 'CSV' };

/** Newest first. */
export function newestFirst(list: readonly ImportSignature[]): ImportSignature[] {
  return [...list].sort((a, b) => (a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : 0));
}

/** A failure's own message, else the fallback. */
export function messageOr(err: unknown, fallback: string): string {
  return err instanceof Error && err.message ? err.message : fallback;
}

/** The page of the import format a pattern was read with. */
export function formatHref(sourceType: string, profileId: string): string {
  return `/settings/${sourceType === 'pdf' ? 'pdf' : 'csv'}-profiles/${encodeURIComponent(profileId)}`;
}
