// How a linked transfer leg is named in the registers, and which two rows
// can be linked as one.
import type { Transaction } from '../api/transactions';

export function transferLabel(t: Pick<Transaction, 'transferAccountName' | 'amountCents'>): string {
  if (!t.transferAccountName) return '';
  return (t.amountCents < 0 ? 'Transfer to ' : 'Transfer from ') + t.transferAccountName;
}

/** Two transactions of different accounts, exactly opposite amounts, neither already a leg. */
export function isTransferPair(rows: readonly Pick<Transaction, 'accountId' | 'amountCents' | 'transferAccountName'>[]): boolean {
  if (rows.length !== 2) return false;
  const [a, b] = rows;
  return a.accountId !== b.accountId && a.amountCents === -b.amountCents && !a.transferAccountName && !b.transferAccountName;
}
