// Payee rules that pick an envelope for a transaction, and the rules the
// server suggests from what users already categorised by hand.
import { api, ApiError } from '../lib/api';

export interface AssignmentRule {
  id: string;
  pattern: string;
  envelopeId: string;
  envelopeName?: string;
  createdAt?: string;
  updatedAt?: string;
  version: number;
}

export interface AssignmentSuggestion {
  payeeKey: string;
  samplePayee: string;
  envelopeId: string;
  occurrences: number;
}

const seg = encodeURIComponent;

export const assignmentRulesApi = {
  list: () => api.get<AssignmentRule[]>('/assignment-rules'),
  suggestions: () => api.get<AssignmentSuggestion[]>('/assignment-rules/suggestions'),
  create: (pattern: string, envelopeId: string) => api.post<AssignmentRule>('/assignment-rules', { pattern, envelopeId }),
  update: (id: string, body: { pattern: string; envelopeId: string; version: number }) => api.put<AssignmentRule>(`/assignment-rules/${seg(id)}`, body),
  delete: (id: string, version: number) => api.delete<void>(`/assignment-rules/${seg(id)}?version=${version}`),
  suggestionForPayee: (payee: string) => api.get<AssignmentSuggestion>(`/assignment-rules/suggestions/for-payee?payee=${seg(payee)}`),
  dismiss: (payeeKey: string, envelopeId: string) => api.post<void>('/assignment-rules/dismissals', { payeeKey, envelopeId }),
};

export type AssignmentRulesCalls = typeof assignmentRulesApi;

/** The envelope of the longest rule pattern found in the payee (the earlier rule on a tie), letter case ignored. */
export function matchRules(rules: readonly Pick<AssignmentRule, 'pattern' | 'envelopeId'>[], payee: string): string | null {
  if (!payee) return null;
  const p = payee.toLowerCase();
  let best: Pick<AssignmentRule, 'pattern' | 'envelopeId'> | null = null;
  for (const r of rules) {
    if (p.includes(r.pattern.toLowerCase()) && (!best || r.pattern.length > best.pattern.length)) best = r;
  }
  return best ? best.envelopeId : null;
}

export class AssignmentRulesStore {
  rules = $state<AssignmentRule[]>([]);
  suggestions = $state<AssignmentSuggestion[]>([]);
  loaded = $state(false);

  constructor(private readonly calls: AssignmentRulesCalls = assignmentRulesApi) {}

  async fetchRules(): Promise<void> {
    this.rules = (await this.calls.list()) ?? [];
    this.loaded = true;
  }

  async fetchSuggestions(): Promise<void> {
    this.suggestions = (await this.calls.suggestions()) ?? [];
  }

  async createRule(pattern: string, envelopeId: string): Promise<AssignmentRule> {
    const rule = await this.calls.create(pattern, envelopeId);
    this.rules = [...this.rules, rule];
    this.suggestions = this.suggestions.filter((s) => s.envelopeId !== envelopeId);
    return rule;
  }

  async updateRule(id: string, pattern: string, envelopeId: string): Promise<AssignmentRule> {
    const version = this.rules.find((r) => r.id === id)?.version ?? 0;
    const rule = await this.calls.update(id, { pattern, envelopeId, version });
    this.rules = this.rules.map((r) => (r.id === id ? rule : r));
    const p = pattern.toLowerCase();
    this.suggestions = this.suggestions.filter((s) => !s.samplePayee.toLowerCase().includes(p));
    return rule;
  }

  async deleteRule(id: string): Promise<void> {
    const version = this.rules.find((r) => r.id === id)?.version ?? 0;
    await this.calls.delete(id, version);
    this.rules = this.rules.filter((r) => r.id !== id);
  }

  matchLocal(payee: string): string | null {
    return matchRules(this.rules, payee);
  }

  async checkSuggestionForPayee(payee: string): Promise<AssignmentSuggestion | null> {
    if (!payee) return null;
    try {
      return (await this.calls.suggestionForPayee(payee)) ?? null;
    } catch (err) {
      if (err instanceof ApiError && err.status === 404) return null;
      throw err;
    }
  }

  async dismissSuggestion(payeeKey: string, envelopeId: string): Promise<void> {
    await this.calls.dismiss(payeeKey, envelopeId);
  }
}

let instance: AssignmentRulesStore | undefined;

export function useAssignmentRules(): AssignmentRulesStore {
  return (instance ??= new AssignmentRulesStore());
}
