// Each account's statement status, as the sidebar marks it. Whoever changes a
// reconciliation or a statement day makes it stale; the sidebar fetches again.
import { reconciliationApi, type StatementStatus } from '../api/reconciliation';

export class ReconciliationStatusStore {
  statuses = $state<StatementStatus[]>([]);
  loaded = $state(false);
  stale = $state(true);
  byAccount = $derived(new Map(this.statuses.map((s) => [s.accountId, s])));

  constructor(private readonly load: () => Promise<StatementStatus[]> = reconciliationApi.statementStatus) {}

  /** Loads the statuses; answers whether that worked. A failure leaves the list and makes the store stale again. */
  async fetch(): Promise<boolean> {
    this.stale = false;
    try {
      this.statuses = (await this.load()) ?? [];
      this.loaded = true;
      return true;
    } catch {
      this.stale = true;
      return false;
    }
  }

  invalidate(): void {
    this.stale = true;
  }
}

let instance: ReconciliationStatusStore | undefined;

export function useReconciliationStatus(): ReconciliationStatusStore {
  return (instance ??= new ReconciliationStatusStore());
}
