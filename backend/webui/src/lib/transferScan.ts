// The list of the transfer scan: pairs of an account's transaction and the
// other account's exact opposite.
import type { TransferCandidate } from '../api/transactions';

export const pairKey = (p: TransferCandidate): string => p.source.id + ':' + p.partner.id;

/** The pairs left once `linked` is a transfer: none that shares either of its transactions. */
export function withoutLinked(pairs: readonly TransferCandidate[], linked: TransferCandidate): TransferCandidate[] {
  const ids = new Set([linked.source.id, linked.partner.id]);
  return pairs.filter((p) => !ids.has(p.source.id) && !ids.has(p.partner.id));
}

export const apartText = (days: number): string => (days === 0 ? 'Same day' : days + 'd');

/** A "YYYY-MM-DD" date read as a local calendar date, in the browser's format. */
export function localDate(date: string): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(date);
  if (!m) return date;
  return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])).toLocaleDateString();
}
