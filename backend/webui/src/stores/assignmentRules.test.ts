import { describe, expect, it, vi } from 'vitest';
import { ApiError } from '../lib/api';
import { AssignmentRulesStore, matchRules, type AssignmentRulesCalls } from './assignmentRules.svelte';

describe('assignment rules', () => {
  const rules = [
    { pattern: 'coffee', envelopeId: 'short' },
    { pattern: 'Coffee Hut', envelopeId: 'long' },
    { pattern: 'HUT', envelopeId: 'tie-first' },
    { pattern: 'hut', envelopeId: 'tie-second' },
  ];
  it.each([
    ['THE COFFEE HUT #4', 'long'],
    ['coffee bar', 'short'],
    ['Pizza Hut', 'tie-first'],
    ['', null],
    ['Groceries', null],
  ])('matchRules(%j) = %j', (payee, expected) => expect(matchRules(rules, payee)).toBe(expected));

  it('reads a 404 as no suggestion and asks nothing for an empty payee, but raises other failures', async () => {
    const suggestionForPayee = vi.fn(async (payee: string) => {
      if (payee === 'gone') throw new ApiError(404, 'no suggestion for this payee', {});
      throw new ApiError(500, 'down', {});
    });
    const store = new AssignmentRulesStore({ suggestionForPayee } as unknown as AssignmentRulesCalls);
    expect(await store.checkSuggestionForPayee('')).toBeNull();
    expect(suggestionForPayee).not.toHaveBeenCalled();
    expect(await store.checkSuggestionForPayee('gone')).toBeNull();
    await expect(store.checkSuggestionForPayee('other')).rejects.toThrow('down');
  });
});
