// Changing only the envelopes of a register row (the one edit a reconciled row
// allows): which row is open, its split rows, and saving them.
import type { AllocationInput, Transaction } from '../api/transactions';
import { allocationsFromSplits, splitsFromAllocations, validateSplits, type SplitRow } from './envelopeSplits';
import { errorText } from './registerForm';
import { isVersionConflict } from './api';

/**
 * What an envelope-only save says when someone changed the row since the page
 * showed it: the server's words, and that the row shown is now theirs while
 * the choice made here is kept for another save.
 */
export function staleSplitText(err: unknown): string {
  return `${errorText(err, 'Failed to change envelope')}. The row was reloaded with that change; Save again to replace it with yours, or Cancel to keep it.`;
}

// `onsaved` is given the transaction as the save left it.
export function useSplitEdit(assign: (t: Transaction, allocations: AllocationInput[]) => Promise<Transaction>, onsaved?: (saved: Transaction) => void) {
  let id = $state<string | null>(null);
  let rows = $state<SplitRow[]>([]);
  let error = $state('');
  let saving = $state(false);
  return {
    get id() {
      return id;
    },
    get rows() {
      return rows;
    },
    set rows(v: SplitRow[]) {
      rows = v;
    },
    get error() {
      return error;
    },
    get saving() {
      return saving;
    },
    open(t: Transaction) {
      id = t.id;
      rows = splitsFromAllocations(t.envelopeAllocations);
      error = '';
    },
    close() {
      id = null;
    },
    async save(t: Transaction) {
      if (saving) return;
      error = '';
      const message = validateSplits(rows, t.amountCents);
      if (message) return void (error = message);
      saving = true;
      try {
        const saved = await assign(t, allocationsFromSplits(rows, t.amountCents));
        id = null;
        onsaved?.(saved);
      } catch (err) {
        error = isVersionConflict(err) ? staleSplitText(err) : errorText(err, 'Failed to change envelope');
      } finally {
        saving = false;
      }
    },
  };
}
