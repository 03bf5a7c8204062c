import { render } from 'svelte/server';
import { describe, expect, it, vi } from 'vitest';
import type { EnvelopeAllocation } from '../api/transactions';
import AssignmentSuggestionToast from '../components/AssignmentSuggestionToast.svelte';
import type { AssignmentSuggestion } from '../stores/assignmentRules.svelte';
import { usePayeeSuggestion } from './payeeSuggestion.svelte';

const offer = (envelopeId: string, occurrences: number): AssignmentSuggestion => ({
  payeeKey: 'freshway market #412',
  samplePayee: 'FRESHWAY MARKET #412',
  envelopeId,
  occurrences,
});
const saved = (...allocations: [string, number][]) => ({
  payee: 'FRESHWAY MARKET #412',
  envelopeAllocations: allocations.map(([envelopeId, amountCents], i): EnvelopeAllocation => ({ id: `a${i}`, envelopeId, amountCents })),
});

function suggestionFrom(answer: AssignmentSuggestion | null) {
  const store = {
    checkSuggestionForPayee: vi.fn(async () => answer),
    createRule: vi.fn(async () => undefined as never),
    dismissSuggestion: vi.fn(async () => undefined),
  };
  return { store, suggestion: usePayeeSuggestion(store) };
}

describe('the rule offer after a save', () => {
  it.each<[string, AssignmentSuggestion | null, ReturnType<typeof saved>, string | null]>([
    // A dozen imported rows sit in Expense; one of them was just moved to Groceries.
    ['offers nothing for the envelope the row was moved out of', offer('expense', 12), saved(['groceries', -4200]), null],
    ['offers the envelope the save chose', offer('groceries', 3), saved(['groceries', -4200]), 'groceries'],
    ['offers an envelope among a split save', offer('household', 4), saved(['groceries', -3000], ['household', -1200]), 'household'],
    ['offers nothing when the server has nothing', null, saved(['groceries', -4200]), null],
  ])('%s', async (_n, answer, row, shown) => {
    const { store, suggestion } = suggestionFrom(answer);
    await suggestion.check(row);
    expect(store.checkSuggestionForPayee).toHaveBeenCalledWith('FRESHWAY MARKET #412');
    expect(suggestion.suggestion?.envelopeId ?? null).toBe(shown);
  });

  it('a later save with no fitting offer takes the earlier notice away', async () => {
    const { store, suggestion } = suggestionFrom(offer('groceries', 3));
    await suggestion.check(saved(['groceries', -4200]));
    expect(suggestion.suggestion).not.toBeNull();
    store.checkSuggestionForPayee.mockResolvedValueOnce(offer('expense', 12));
    await suggestion.check(saved(['dining', -4200]));
    expect(suggestion.suggestion).toBeNull();
  });

  it('names the envelope chosen in the notice', () => {
    const { body } = render(AssignmentSuggestionToast, { props: { suggestion: offer('groceries', 3), envelopeName: 'Groceries' } });
    const text = body.replace(/<!--[^>]*-->/g, '').replace(/\s+/g, ' ');
    expect(text).toContain("You've assigned <strong>FRESHWAY MARKET #412</strong> to <strong>Groceries</strong> 3 times. Always do this?");
  });
});
