// Usage: `const win = useWindowedRows(() => rows.length);` then in the table body
// `<tbody use:win.attach>` draw `win.padTop`/`win.padBottom` spacer rows around
// `rows.slice(win.start, win.end)`, each drawn row marked `data-win-row={index}`.
//
// Only the rows near the viewport of the nearest scrolling ancestor are drawn;
// the two spacers stand in for the rest. Each drawn row's height is measured
// and kept; the rows not measured yet share what is left of the list's height,
// which is fixed when the list is first measured and again only when its
// length changes. So the scroll height holds while scrolling (a row taller
// than guessed makes the unmeasured ones a little shorter, not the list
// longer), and the scroll position at the bottom is the last row's.

import { tick } from 'svelte';

export interface WindowRange {
  /** First row drawn. */
  start: number;
  /** One past the last row drawn. */
  end: number;
  /** Height in pixels standing in for the rows before `start`. */
  padTop: number;
  /** Height in pixels standing in for the rows from `end` on. */
  padBottom: number;
}

/**
 * The top of every row and, last, the list's height: `count` rows whose
 * heights are `measured` where known, the others sharing what `total` leaves
 * (each at least `least` high; the list grows past `total` only then).
 */
export function rowOffsets(count: number, measured: ReadonlyMap<number, number>, total: number, least: number): Float64Array {
  let known = 0;
  let knownCount = 0;
  for (const [i, h] of measured) {
    if (i < count) {
      known += h;
      knownCount++;
    }
  }
  const unknown = count - knownCount;
  const share = unknown > 0 ? Math.max(least, (total - known) / unknown) : 0;
  const tops = new Float64Array(count + 1);
  for (let i = 0; i < count; i++) tops[i + 1] = tops[i] + (measured.get(i) ?? share);
  return tops;
}

/** The last row whose top is at or above `y` (0 for none). */
function rowAt(tops: ArrayLike<number>, y: number): number {
  let lo = 0;
  let hi = tops.length - 2;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (tops[mid] <= y) lo = mid;
    else hi = mid - 1;
  }
  return Math.max(0, lo);
}

/**
 * The rows to draw when the list's top lies `offset` pixels below the top of a
 * viewport `viewport` pixels high (negative once scrolled past), the rows'
 * tops being `tops` (with the list's height last, as `rowOffsets` gives), with
 * `overscan` extra rows on each side.
 */
export function windowRange(tops: ArrayLike<number>, offset: number, viewport: number, overscan: number): WindowRange {
  const count = tops.length - 1;
  if (count <= 0) return { start: 0, end: 0, padTop: 0, padBottom: 0 };
  const height = tops[count];
  const top = Math.max(0, -offset);
  const bottom = Math.max(0, viewport - offset);
  const below = rowAt(tops, bottom);
  let start = top >= height ? count : rowAt(tops, top) - overscan;
  // One past the last row that starts above the viewport's bottom.
  let end = bottom >= height ? count : (tops[below] >= bottom ? below : below + 1) + overscan;
  start = Math.min(Math.max(0, start), count);
  end = Math.min(Math.max(start, end), count);
  // Scrolled past the list entirely: keep a few of its last rows drawn, so a
  // list that shrank under the viewport is not left blank.
  if (start === end && start === count) start = Math.max(0, count - Math.max(1, overscan));
  return { start, end, padTop: tops[start], padBottom: height - tops[end] };
}

/**
 * The scroll position that brings a row whose top is `rowTop` into a viewport
 * `viewport` high, given the scroll position `listTop` at which the list's top
 * meets the viewport's top; `center` puts the row in the middle, `start` at the top.
 */
export function scrollTopForRow(rowTop: number, rowHeight: number, listTop: number, viewport: number, align: 'center' | 'start' = 'center'): number {
  const target = align === 'center' ? listTop + rowTop - (viewport - rowHeight) / 2 : listTop + rowTop;
  return Math.max(0, Math.round(target));
}

/**
 * The height of each drawn row of `body`, by its `data-win-row` index: the
 * row's own height and that of the rows after it that belong to no index (an
 * error line under a row), up to the next marked row or a spacer.
 */
function drawnHeights(body: HTMLElement): Map<number, number> {
  const out = new Map<number, number>();
  let index = -1;
  let height = 0;
  for (const el of body.children) {
    const mark = (el as HTMLElement).dataset.winRow;
    if (mark !== undefined) {
      if (index >= 0) out.set(index, height);
      index = Number(mark);
      height = el.getBoundingClientRect().height;
    } else if (index >= 0) {
      if (el.getAttribute('aria-hidden') === 'true') {
        out.set(index, height);
        index = -1;
      } else height += el.getBoundingClientRect().height;
    }
  }
  if (index >= 0) out.set(index, height);
  return out;
}

export interface WindowedRowsOptions {
  /** Height assumed until a drawn row has been measured. */
  rowHeight?: number;
  /** Rows drawn beyond each edge of the viewport. */
  overscan?: number;
}

function scrollParent(node: HTMLElement): HTMLElement | null {
  for (let el = node.parentElement; el; el = el.parentElement) {
    const overflowY = getComputedStyle(el).overflowY;
    if ((overflowY === 'auto' || overflowY === 'scroll') && el !== document.body) return el;
  }
  return null;
}

export function useWindowedRows(count: () => number, options: WindowedRowsOptions = {}) {
  const overscan = options.overscan ?? 12;
  // The height a row not measured yet is taken to have when the list's height
  // is set: the option's until rows have been measured, then their average.
  let guess = options.rowHeight ?? 36;
  // Measured heights by row index, the list's height, and the length both are for.
  let measured = new Map<number, number>();
  let total = 0;
  let measuredFor = -1;
  let version = $state(0);
  // Where the list's top is, relative to the viewport's top, and how tall the viewport is.
  let offset = $state(0);
  let viewport = $state(typeof window === 'undefined' ? 800 : window.innerHeight);
  let body: HTMLElement | null = null;
  let scroller: HTMLElement | null = null;

  const tops = $derived.by(() => {
    void version;
    const n = count();
    if (n !== measuredFor) {
      // A list of another length (rows added, removed or filtered): its rows
      // are other rows, so what was measured no longer holds.
      measured = new Map();
      measuredFor = n;
      total = n * guess;
    }
    return rowOffsets(n, measured, total, guess / 4);
  });
  const range = $derived(windowRange(tops, offset, viewport, overscan));

  function viewportTop(): number {
    return scroller ? scroller.getBoundingClientRect().top : 0;
  }

  function measure() {
    if (!body) return;
    const n = count();
    const first = measured.size === 0;
    let changed = false;
    void tops; // settles the list's length before the rows are taken in
    for (const [i, h] of drawnHeights(body)) {
      if (i >= n || h <= 0 || Math.abs((measured.get(i) ?? -1) - h) < 0.5) continue;
      measured.set(i, h);
      changed = true;
    }
    if (changed && first) {
      // The first rows measured set the guess, and the list's height with it.
      let sum = 0;
      for (const h of measured.values()) sum += h;
      guess = sum / measured.size;
      total = sum + (n - measured.size) * guess;
    }
    if (changed) version++;
    offset = body.getBoundingClientRect().top - viewportTop();
    viewport = scroller ? scroller.clientHeight : window.innerHeight;
  }

  function scrollTarget(): { top: number; set(top: number): void } {
    if (scroller) {
      const el = scroller;
      return { top: el.scrollTop, set: (top) => (el.scrollTop = top) };
    }
    return { top: window.scrollY, set: (top) => window.scrollTo(0, top) };
  }

  return {
    get start() {
      return range.start;
    },
    get end() {
      return range.end;
    },
    get padTop() {
      return range.padTop;
    },
    get padBottom() {
      return range.padBottom;
    },
    /** Attach to the element holding the rows, with `use:win.attach`. */
    attach(node: HTMLElement) {
      body = node;
      scroller = scrollParent(node);
      const target: EventTarget = scroller ?? window;
      let frame = 0;
      const onScroll = () => {
        if (frame) return;
        frame = requestAnimationFrame(() => {
          frame = 0;
          measure();
        });
      };
      target.addEventListener('scroll', onScroll, { passive: true });
      window.addEventListener('resize', onScroll);
      const resize = new ResizeObserver(onScroll);
      resize.observe(node);
      if (scroller) resize.observe(scroller);
      measure();
      return {
        destroy() {
          if (frame) cancelAnimationFrame(frame);
          target.removeEventListener('scroll', onScroll);
          window.removeEventListener('resize', onScroll);
          resize.disconnect();
          body = null;
          scroller = null;
        },
      };
    },
    /**
     * Scrolls so that row `index` is drawn and in view, then waits for it to
     * render; the caller may then find the row's element and align it exactly.
     */
    async scrollToIndex(index: number, align: 'center' | 'start' = 'center') {
      if (!body) return;
      measure();
      const target = scrollTarget();
      const listTop = target.top + offset;
      const i = Math.min(Math.max(0, index), tops.length - 2);
      target.set(scrollTopForRow(tops[i], tops[i + 1] - tops[i], listTop, viewport, align));
      measure();
      await tick();
    },
  };
}
