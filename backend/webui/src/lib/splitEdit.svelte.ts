// Changing only the envelopes of a register row (the one edit a reconciled row
// allows): which row is open, its split rows, and saving them.
import type { AllocationInput, Transaction } from '../api/transactions';
import { allocationsFromSplits, splitsFromAllocations, validateSplits, type SplitRow } from './envelopeSplits';
import { conflictText, errorText } from './registerForm';
import { useAuth } from '../stores/auth.svelte';
import { isVersionConflict } from './api';

/**
 * What an envelope-only save says when someone changed the row since the page
 * showed it: the server's words, and that the row shown is now theirs while
 * the choice made here is kept for another save.
 */
export function staleSplitText(err: unknown, selfEmail = useAuth().user?.email): string {
  return `${conflictText(err, 'Failed to change envelope', selfEmail)}. The row was reloaded with that change; Save again to replace it with yours, or Cancel to keep it.`;
}

// `onsaved` is given the transaction as the save left it.
export function useSplitEdit(assign: (t: Transaction, allocations: AllocationInput[]) => Promise<Transaction>, onsaved?: (saved: Transaction) => void) {
  let id = $state<string | null>(null);
  let rows = $state<SplitRow[]>([]);
  let error = $state('');
  let saving = $state(false);
  // Words that the rows shown are what was kept of an earlier visit's (empty otherwise).
  let kept = $state('');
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
    get kept() {
      return kept;
    },
    set kept(v: string) {
      kept = v;
    },
    open(t: Transaction) {
      id = t.id;
      rows = splitsFromAllocations(t.envelopeAllocations);
      error = '';
      kept = '';
    },
    close() {
      id = null;
      kept = '';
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
        kept = '';
        onsaved?.(saved);
      } catch (err) {
        error = isVersionConflict(err) ? staleSplitText(err) : errorText(err, 'Failed to change envelope');
      } finally {
        saving = false;
      }
    },
  };
}
