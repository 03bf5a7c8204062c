// Transactions an import hands to the next reconciliation of the account, to be
// ticked instead of every cleared one.
class PendingReconciliationStore {
  transactionIds = $state<string[]>([]);

  set(ids: string[]): void {
    this.transactionIds = [...ids];
  }

  /** The ids, once; none when there are none. */
  take(): string[] | null {
    const ids = this.transactionIds;
    this.transactionIds = [];
    return ids.length > 0 ? ids : null;
  }

  clear(): void {
    this.transactionIds = [];
  }
}

let instance: PendingReconciliationStore | undefined;

export function usePendingReconciliation(): PendingReconciliationStore {
  return (instance ??= new PendingReconciliationStore());
}
