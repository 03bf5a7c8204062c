// One page-wide slot for the view that wants dropped files instead of the
// layout's own import (the receipt viewer while it is open).

export type FileDropHandler = (files: File[]) => void;

let slot: FileDropHandler | undefined;

/** Fills the slot; the returned function empties it only if it still holds this handler. */
export function registerFileDrop(handler: FileDropHandler): () => void {
  slot = handler;
  return () => {
    if (slot === handler) slot = undefined;
  };
}

export function fileDropHandler(): FileDropHandler | undefined {
  return slot;
}
