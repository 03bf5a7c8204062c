// What a register's right-click menu offers for the rows it was opened on.
import { isMergeable, type MergeItem } from './mergeTransactions.svelte';

export interface RowMenuEntry {
  label: string;
  danger?: boolean;
  /** Why the entry cannot be used on these rows: it shows, and does nothing. */
  disabled?: string;
  run: () => void;
}

/** A row the server never deletes from a register, and what to do instead. */
export interface DeleteRules {
  isInitialBalance: (id: string) => boolean;
}

export const reconciledWhy = 'Reconciled: delete its reconciliation to change it';
export const initialBalanceWhy = "The account's initial balance: change it in Account Settings";

/** Why the row cannot be deleted here, or nothing when it can. */
export function undeletableWhy(t: MergeItem, rules: DeleteRules): string | undefined {
  if (t.status === 'reconciled') return reconciledWhy;
  if (rules.isInitialBalance(t.id)) return initialBalanceWhy;
  return undefined;
}

const deleteLabel = (n: number) => (n === 1 ? 'Delete transaction' : `Delete ${n} transactions`);

/**
 * Merge first (only for several rows that may be merged), then the register's
 * own `extra` entries, and Delete last: of the rows that can be deleted, or,
 * when none can, shown disabled with why.
 */
export function rowMenuEntries(
  count: number,
  chosen: readonly MergeItem[],
  actions: { merge: () => void; remove: (ids: string[]) => void },
  extra: readonly RowMenuEntry[] = [],
  rules: DeleteRules = { isInitialBalance: () => false },
): RowMenuEntry[] {
  const entries: RowMenuEntry[] = [];
  if (count > 1 && isMergeable(chosen)) entries.push({ label: `Merge ${count} transactions`, run: actions.merge });
  entries.push(...extra);
  const deletable = chosen.filter((t) => !undeletableWhy(t, rules));
  if (deletable.length > 0) {
    const ids = deletable.map((t) => t.id);
    entries.push({ label: deleteLabel(deletable.length), danger: true, run: () => actions.remove(ids) });
  } else if (chosen.length > 0) {
    entries.push({ label: deleteLabel(count), danger: true, disabled: undeletableWhy(chosen[0], rules), run: () => undefined });
  }
  return entries;
}
