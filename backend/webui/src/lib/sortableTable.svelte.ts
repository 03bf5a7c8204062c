// Sorting of table rows by a column: numbers as numbers, everything else by a
// locale comparison that ignores case and accents and reads digit runs as
// numbers. The sort is stable and never changes the given list.

export type SortDir = 'asc' | 'desc';
export interface SortState {
  sortKey: string;
  sortDir: SortDir;
}
export type SortValue<Row> = (row: Row, key: string) => unknown;

const collator = new Intl.Collator(undefined, { sensitivity: 'base', numeric: true });

export function compareSortValues(a: unknown, b: unknown): number {
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  return collator.compare(String(a ?? ''), String(b ?? ''));
}

/** The same key reverses the direction; another key sorts by it, ascending. */
export function toggleSort(state: SortState, key: string): SortState {
  if (state.sortKey === key) return { sortKey: key, sortDir: state.sortDir === 'asc' ? 'desc' : 'asc' };
  return { sortKey: key, sortDir: 'asc' };
}

export function sortIndicator(state: SortState, key: string): '' | ' ▲' | ' ▼' {
  if (state.sortKey !== key) return '';
  return state.sortDir === 'asc' ? ' ▲' : ' ▼';
}

export function sortAriaValue(state: SortState, key: string): 'ascending' | 'descending' | 'none' {
  if (state.sortKey !== key) return 'none';
  return state.sortDir === 'asc' ? 'ascending' : 'descending';
}

export function sortRowsBy<Row>(rows: readonly Row[], state: SortState, value: SortValue<Row>): Row[] {
  const sign = state.sortDir === 'desc' ? -1 : 1;
  return [...rows].sort((a, b) => sign * compareSortValues(value(a, state.sortKey), value(b, state.sortKey)));
}

/**
 * Sort state for a component: `rows` is read on every use, so a reactive
 * list stays sorted as it changes.
 */
export function useSortableTable<Row>(rows: () => readonly Row[], value: SortValue<Row>, firstKey: string, firstDir: SortDir = 'asc') {
  let state = $state<SortState>({ sortKey: firstKey, sortDir: firstDir });
  const sorted = $derived(sortRowsBy(rows(), state, value));
  return {
    get sortKey() {
      return state.sortKey;
    },
    get sortDir() {
      return state.sortDir;
    },
    get sortedRows() {
      return sorted;
    },
    sortBy(key: string) {
      state = toggleSort(state, key);
    },
    indicator: (key: string) => sortIndicator(state, key),
    ariaSort: (key: string) => sortAriaValue(state, key),
  };
}
