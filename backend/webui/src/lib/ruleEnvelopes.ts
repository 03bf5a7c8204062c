// The envelope choices of an assignment rule.
import type { Envelope } from '../api/records';
import { byName } from '../stores/records';

export interface EnvelopeChoice {
  value: string;
  label: string;
}

/** The non-archived envelopes by name; a rule's own envelope stays first when it is archived. */
export function ruleEnvelopeChoices(envelopes: readonly Envelope[], current?: string): EnvelopeChoice[] {
  const open = envelopes
    .filter((e) => !e.isArchived)
    .sort((a, b) => byName(a.name, b.name))
    .map((e) => ({ value: e.id, label: e.name }));
  const own = current ? envelopes.find((e) => e.id === current && e.isArchived) : undefined;
  return own ? [{ value: own.id, label: own.name }, ...open] : open;
}
