// Whether a transaction still waits for a statement: not reconciled, and not 0.
export function reconcilable(t: { status: string; amountCents: number }): boolean {
  return t.status !== 'reconciled' && t.amountCents !== 0;
}
