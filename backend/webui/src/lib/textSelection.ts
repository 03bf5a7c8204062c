// Where the page's text selection lies in a block of text, as character
// offsets of that block's text.

/** The selection's [start, end) in `block`'s text when it lies wholly inside the block and is not collapsed; else null. */
export function selectionIn(block: HTMLElement | undefined): { start: number; end: number } | null {
  const sel = window.getSelection();
  if (!block || !sel || sel.rangeCount === 0 || sel.isCollapsed) return null;
  const r = sel.getRangeAt(0);
  if (!block.contains(r.startContainer) || !block.contains(r.endContainer)) return null;
  const before = document.createRange();
  before.setStart(block, 0);
  before.setEnd(r.startContainer, r.startOffset);
  const start = before.toString().length;
  return { start, end: start + r.toString().length };
}
