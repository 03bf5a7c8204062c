// Small pieces the registers' forms and messages share.
import type { DeleteFailure } from '../stores/transactions.svelte';

export const statusOptions = [
  { value: 'pending', label: 'Pending' },
  { value: 'cleared', label: 'Cleared' },
];

/** The current calendar date in UTC, "YYYY-MM-DD". */
export const todayUtc = (): string => new Date().toISOString().slice(0, 10);

export function errorText(err: unknown, fallback: string): string {
  return err instanceof Error && err.message ? err.message : fallback;
}

/** What a register says below its table after deleting several rows; empty when all went. */
export function deleteFailureText(failures: readonly DeleteFailure[], total: number): string {
  if (failures.length === 0) return '';
  if (failures.length === total) return "Couldn't delete: " + failures[0].message;
  return `${failures.length} of ${total} couldn't be deleted: ${failures[0].message}`;
}

/** What a register shows in place of an empty table: `none` when it has no rows at all. */
export function registerEmptyText(rowCount: number, filterText: string, none: string): string {
  return rowCount > 0 ? `No transactions match "${filterText}".` : none;
}

/** Enter in a register form field saves the row instead of submitting anything. */
export function enterSaves(e: KeyboardEvent, save: () => void) {
  if (e.key === 'Enter') {
    e.preventDefault();
    save();
  }
}
