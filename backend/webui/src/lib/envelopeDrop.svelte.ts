// Sidebar envelope rows as drop targets for register rows: a drop assigns the
// dragged allocations (from an envelope's register) or, failing those, the
// dragged transactions wholly to the envelope.
import { failureText } from './failureText';
import { readAllocationDrag, readTransactionDrag } from './dragTransactions';
import { useTransactions } from '../stores/transactions.svelte';
import { useLayoutUi } from '../stores/layoutUi.svelte';

export function useEnvelopeDropTargets() {
  let dropTarget = $state<string | null>(null);
  const counts = new Map<string, number>();
  const store = useTransactions();
  const ui = useLayoutUi();

  const isFileDrag = (e: DragEvent) => Array.from(e.dataTransfer?.types ?? []).includes('Files');

  return {
    get dropTarget() {
      return dropTarget;
    },
    handlers(envelopeId: string) {
      return {
        ondragover: (e: DragEvent) => {
          if (!isFileDrag(e)) e.preventDefault();
        },
        ondragenter: (e: DragEvent) => {
          if (isFileDrag(e)) return;
          e.preventDefault();
          counts.set(envelopeId, (counts.get(envelopeId) ?? 0) + 1);
          dropTarget = envelopeId;
        },
        ondragleave: () => {
          const n = (counts.get(envelopeId) ?? 0) - 1;
          if (n > 0) return void counts.set(envelopeId, n);
          counts.delete(envelopeId);
          if (dropTarget === envelopeId) dropTarget = null;
        },
        ondrop: async (e: DragEvent) => {
          counts.delete(envelopeId);
          if (dropTarget === envelopeId) dropTarget = null;
          if (isFileDrag(e)) return;
          e.preventDefault();
          e.stopPropagation();
          const allocationIds = readAllocationDrag(e);
          const transactionIds = allocationIds.length ? [] : readTransactionDrag(e);
          try {
            if (allocationIds.length) await store.assignAllocationsEnvelope(allocationIds, envelopeId);
            else if (transactionIds.length) await store.assignEnvelope(transactionIds, envelopeId);
          } catch (err) {
            ui.showNotice(failureText(err, 'Failed to assign envelope'), 4000);
          }
        },
      };
    },
  };
}
