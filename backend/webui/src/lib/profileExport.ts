// The export choice over the saved import profiles: which of each list are
// chosen, and the select-all box over both lists.

export type SelectAllState = 'all' | 'some' | 'none';

/** The select-all box: checked with at least one profile and every one chosen, mixed when only some are. */
export function selectAllState(total: number, chosen: number): SelectAllState {
  if (total > 0 && chosen === total) return 'all';
  return chosen > 0 ? 'some' : 'none';
}

/** The chosen profiles of a list, in the list's order. */
export function chosenProfiles<P extends { id: string }>(list: readonly P[], chosen: ReadonlySet<string>): P[] {
  return list.filter((p) => chosen.has(p.id));
}
