// The drag data of register rows dropped onto sidebar envelopes: a JSON array
// of ids under a type of its own. Anything unreadable reads as no ids.

export const transactionDragType = 'application/x-zorv-transaction-ids';
export const allocationDragType = 'application/x-zorv-allocation-ids';

function write(e: DragEvent, type: string, ids: readonly string[]) {
  if (!e.dataTransfer) return;
  e.dataTransfer.setData(type, JSON.stringify(ids));
  e.dataTransfer.effectAllowed = 'move';
}

/** The text elements of the JSON array in `raw`; anything else gives none. */
export function parseDragIds(raw: string | null | undefined): string[] {
  if (!raw) return [];
  try {
    const v: unknown = JSON.parse(raw);
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

export const setTransactionDrag = (e: DragEvent, ids: readonly string[]) => write(e, transactionDragType, ids);
export const setAllocationDrag = (e: DragEvent, ids: readonly string[]) => write(e, allocationDragType, ids);
export const readTransactionDrag = (e: DragEvent) => parseDragIds(e.dataTransfer?.getData(transactionDragType));
export const readAllocationDrag = (e: DragEvent) => parseDragIds(e.dataTransfer?.getData(allocationDragType));
