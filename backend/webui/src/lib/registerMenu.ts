// What a register's right-click menu offers for the rows it was opened on.
import { isMergeable, type MergeItem } from './mergeTransactions.svelte';

export interface RowMenuEntry {
  label: string;
  danger?: boolean;
  run: () => void;
}

/**
 * Merge first (only for several rows that may be merged), then the register's
 * own `extra` entries, and Delete last.
 */
export function rowMenuEntries(
  count: number,
  chosen: readonly MergeItem[],
  actions: { merge: () => void; remove: () => void },
  extra: readonly RowMenuEntry[] = [],
): RowMenuEntry[] {
  const entries: RowMenuEntry[] = [];
  if (count > 1 && isMergeable(chosen)) entries.push({ label: `Merge ${count} transactions`, run: actions.merge });
  entries.push(...extra);
  entries.push({ label: count === 1 ? 'Delete transaction' : `Delete ${count} transactions`, danger: true, run: actions.remove });
  return entries;
}
