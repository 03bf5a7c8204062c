// The register's offer to turn a repeated payee assignment into a rule.
import type { AssignmentRulesStore, AssignmentSuggestion } from '../stores/assignmentRules.svelte';

export function usePayeeSuggestion(store: Pick<AssignmentRulesStore, 'checkSuggestionForPayee' | 'createRule' | 'dismissSuggestion'>) {
  let suggestion = $state<AssignmentSuggestion | null>(null);
  return {
    get suggestion() {
      return suggestion;
    },
    /** A failed check offers nothing: the save it follows has already succeeded. */
    async check(payee: string) {
      try {
        suggestion = await store.checkSuggestionForPayee(payee);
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
