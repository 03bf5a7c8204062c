// The register's offer to turn a repeated payee assignment into a rule.
import type { Transaction } from '../api/transactions';
import type { AssignmentRulesStore, AssignmentSuggestion } from '../stores/assignmentRules.svelte';

export function usePayeeSuggestion(store: Pick<AssignmentRulesStore, 'checkSuggestionForPayee' | 'createRule' | 'dismissSuggestion'>) {
  let suggestion = $state<AssignmentSuggestion | null>(null);
  return {
    get suggestion() {
      return suggestion;
    },
    /**
     * After a save: the server's offer for the saved payee, shown only when it
     * names an envelope the save gave the transaction (never one it was just
     * taken out of). A failed check offers nothing: the save it follows has
     * already succeeded.
     */
    async check(saved: Pick<Transaction, 'payee' | 'envelopeAllocations'>) {
      try {
        const found = await store.checkSuggestionForPayee(saved.payee);
        suggestion = found && saved.envelopeAllocations.some((a) => a.envelopeId === found.envelopeId) ? found : null;
      } catch {
        suggestion = null;
      }
    },
    async accept() {
      const s = suggestion;
      if (!s) return;
      await store.createRule(s.samplePayee, s.envelopeId);
      suggestion = null;
    },
    async reject() {
      const s = suggestion;
      if (!s) return;
      await store.dismissSuggestion(s.payeeKey, s.envelopeId);
      suggestion = null;
    },
  };
}
