// List rules shared by the record stores.

/** The list with the record of the same id replaced; a record not in the list is not added. */
export function replaceIn<T extends { id: string }>(list: readonly T[], next: T): T[] {
  return list.map((r) => (r.id === next.id ? next : r));
}

/** Like replaceIn, but a record not in the list is appended. */
export function upsertIn<T extends { id: string }>(list: readonly T[], next: T): T[] {
  return list.some((r) => r.id === next.id) ? replaceIn(list, next) : [...list, next];
}

const collator = new Intl.Collator(undefined, { sensitivity: 'base' });

/** Name order everywhere: a locale comparison that ignores case and accents. */
export function byName(a: string, b: string): number {
  return collator.compare(a, b);
}
