// The confirmation every register asks before deleting transactions that sit
// in real envelopes, or that no Undo can bring back whole (a row of a bank
// import or sync, several rows at once): a delete that cannot be taken back
// is always asked first. The server refuses to delete rows in real
// envelopes, so once confirmed
// each is first moved wholly to the system envelope of its sign. Rows the
// server will refuse anyway (reconciled, an account's initial balance) are
// not moved, and a row whose delete fails after its move gets its previous
// allocations back, so a failed delete never loses an assignment.
import type { Envelope } from '../api/records';
import type { EnvelopeAllocation } from '../api/transactions';
import type { TransactionsStore } from '../stores/transactions.svelte';
import { joinNames } from './envelopeSplits';

export interface DeleteItem {
  id: string;
  accountId: string;
  amountCents: number;
  envelopeAllocations: EnvelopeAllocation[];
  status?: string;
}

/** What the action reports: the ids it could not delete (a thrown error means none were). */
export type DeleteAction = (items: DeleteItem[]) => Promise<{ failedIds?: string[] } | void>;

const collator = new Intl.Collator(undefined, { sensitivity: 'base' });

export function realEnvelopeIds(item: DeleteItem, envelopes: readonly Envelope[]): string[] {
  const byId = new Map(envelopes.map((e) => [e.id, e]));
  const ids: string[] = [];
  for (const a of item.envelopeAllocations ?? []) {
    if (!a.envelopeId) continue;
    if (!byId.get(a.envelopeId)?.systemKind) ids.push(a.envelopeId);
  }
  return ids;
}

/** What the question adds when the delete cannot be taken back afterwards. */
export function finalDeleteText(count: number, inRealEnvelope: boolean): string {
  if (inRealEnvelope) return count > 1 ? "Once deleted, they can't be brought back with Undo." : "Once deleted, it can't be brought back with Undo.";
  return (
    (count > 1 ? `Once deleted, these ${count} transactions` : 'Once deleted, this transaction') +
    " can't be brought back with Undo. Are you sure you wish to continue?"
  );
}

export function deleteConfirmText(items: readonly DeleteItem[], envelopes: readonly Envelope[]): string {
  const label = envelopeListLabel(items, envelopes);
  const s = multipleEnvelopes(items, envelopes) ? 's' : '';
  return (
    (items.length > 1 ? 'These transactions are' : 'This transaction is') +
    ` assigned to the ${label} envelope${s} — deleting it will remove it from the envelope${s}, affecting the envelope value${s}. Are you sure you wish to continue?`
  );
}

function realNames(items: readonly DeleteItem[], envelopes: readonly Envelope[]): string[] {
  const names = new Set<string>();
  for (const item of items)
    for (const id of realEnvelopeIds(item, envelopes)) names.add(envelopes.find((e) => e.id === id)?.name ?? 'Unknown');
  return [...names].sort(collator.compare);
}

export const envelopeListLabel = (items: readonly DeleteItem[], envelopes: readonly Envelope[]) => joinNames(realNames(items, envelopes));
export const multipleEnvelopes = (items: readonly DeleteItem[], envelopes: readonly Envelope[]) => realNames(items, envelopes).length >= 2;

export interface DeleteConfirmDeps {
  store: Pick<TransactionsStore, 'assignEnvelope' | 'assignEnvelopeSplits'>;
  envelopes: () => readonly Envelope[];
  /** Whether a transaction is an account's initial balance (the server never deletes those here). */
  isInitialBalance: (id: string) => boolean;
}

export function useEnvelopeDeleteConfirm(deps: DeleteConfirmDeps) {
  let pending = $state<DeleteItem[] | null>(null);
  // The pending delete is followed by an Undo.
  let undoable = $state(false);
  let action: DeleteAction | null = null;
  let busy = $state(false);
  let error = $state('');

  const inReal = (item: DeleteItem) => realEnvelopeIds(item, deps.envelopes()).length > 0;
  const willBeRefused = (item: DeleteItem) => item.status === 'reconciled' || deps.isInitialBalance(item.id);

  return {
    get pending() {
      return pending;
    },
    get busy() {
      return busy;
    },
    get error() {
      return error;
    },
    get envelopeListLabel() {
      return pending ? envelopeListLabel(pending, deps.envelopes()) : '';
    },
    get isMultipleEnvelopes() {
      return pending ? multipleEnvelopes(pending, deps.envelopes()) : false;
    },
    /** The question: of the envelopes the rows leave, where they are in real ones. */
    get text() {
      return pending?.some(inReal) ? deleteConfirmText(pending, deps.envelopes()) : '';
    },
    /** What the question says of a delete that no Undo follows. */
    get finalText() {
      return pending && !undoable ? finalDeleteText(pending.length, pending.some(inReal)) : '';
    },
    /**
     * Runs `run` on the rows, asking first where they sit in real envelopes
     * or where the delete is not `undoable` (the caller offers no Undo that
     * brings them back whole).
     */
    async request(items: DeleteItem[], run: DeleteAction, opts: { undoable?: boolean } = {}) {
      error = '';
      if (items.some(inReal) || !opts.undoable) {
        pending = items;
        undoable = !!opts.undoable;
        action = run;
        return;
      }
      await run(items);
    },
    cancel() {
      pending = null;
      action = null;
      error = '';
    },
    async confirm() {
      if (!pending || !action) return;
      busy = true;
      error = '';
      const items = pending;
      const run = action;
      const moved: DeleteItem[] = [];
      try {
        const envelopes = deps.envelopes();
        for (const item of items) {
          if (!inReal(item) || willBeRefused(item)) continue;
          const target = envelopes.find((e) => e.systemKind === (item.amountCents < 0 ? 'expense' : 'income'));
          if (!target) continue;
          await deps.store.assignEnvelope([item.id], target.id);
          moved.push(item);
        }
        let failed: Set<string>;
        let thrown: unknown = null;
        try {
          const result = await run(items);
          failed = new Set(result?.failedIds ?? []);
        } catch (err) {
          thrown = err;
          failed = new Set(items.map((t) => t.id));
        }
        for (const item of moved) {
          if (!failed.has(item.id)) continue;
          const back = item.envelopeAllocations.map((a) => (a.envelopeId ? { envelopeId: a.envelopeId, amountCents: a.amountCents } : { amountCents: a.amountCents }));
          await deps.store.assignEnvelopeSplits(item.accountId, item.id, back).catch(() => undefined);
        }
        if (thrown) throw thrown;
        pending = null;
        action = null;
      } catch (err) {
        error = err instanceof Error && err.message ? err.message : 'Failed to delete transaction(s)';
      } finally {
        busy = false;
      }
    },
  };
}

/** What deleting needs of a row; `amountCents` for a row that shows only part of its amount. */
export function toDeleteItem(t: DeleteItem, amountCents = t.amountCents): DeleteItem {
  return { id: t.id, accountId: t.accountId, amountCents, envelopeAllocations: t.envelopeAllocations, status: t.status };
}
