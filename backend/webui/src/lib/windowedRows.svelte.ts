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

/** The top of each row by index, and at `length - 1` the list's height (an array qualifies). */
export interface RowTops {
  readonly length: number;
  at(index: number): number | undefined;
}

/**
 * The tops of `count` rows whose heights are measured one by one (`set`), the
 * rows not measured yet sharing what `total` leaves (each at least `least`
 * high; the list grows past `total` only then). Scrolling measures a few rows
 * per step of lists of tens of thousands, so the measured heights, and how
 * many rows have one, are kept as prefix sums in two Fenwick trees: a top is
 * worked out in a few steps instead of walking the list.
 */
export class MeasuredTops implements RowTops {
  readonly length: number;
  /** How many rows have a height. */
  measuredCount = 0;
  private known = 0;
  private readonly heights: Float64Array;
  private readonly sums: Float64Array;
  private readonly counts: Int32Array;

  constructor(
    readonly count: number,
    public total: number,
    public least: number,
  ) {
    this.length = count + 1;
    this.heights = new Float64Array(count);
    this.sums = new Float64Array(count + 1);
    this.counts = new Int32Array(count + 1);
  }

  /** The measured height of row `index` (0: not measured). */
  height(index: number): number {
    return this.heights[index] ?? 0;
  }

  /** Row `index` is `height` high (above 0); rows beyond the list are ignored. */
  set(index: number, height: number) {
    if (index < 0 || index >= this.count || !(height > 0)) return;
    const before = this.heights[index];
    this.heights[index] = height;
    this.known += height - before;
    const counted = before > 0 ? 0 : 1;
    this.measuredCount += counted;
    for (let i = index + 1; i <= this.count; i += i & -i) {
      this.sums[i] += height - before;
      this.counts[i] += counted;
    }
  }

  at(index: number): number | undefined {
    if (index < 0 || index > this.count || !Number.isInteger(index)) return undefined;
    let sum = 0;
    let measured = 0;
    for (let i = index; i > 0; i -= i & -i) {
      sum += this.sums[i];
      measured += this.counts[i];
    }
    const unknown = this.count - this.measuredCount;
    const share = unknown > 0 ? Math.max(this.least, (this.total - this.known) / unknown) : 0;
    return sum + (index - measured) * share;
  }
}

/** The tops of `count` rows measured as `measured` (an entry above 0, by row index) where known; see `MeasuredTops`. */
export function rowOffsets(count: number, measured: ArrayLike<number>, total: number, least: number): MeasuredTops {
  const tops = new MeasuredTops(count, total, least);
  for (let i = 0; i < Math.min(count, measured.length); i++) tops.set(i, measured[i]);
  return tops;
}

/** The last row whose top is at or above `y` (0 for none). */
function rowAt(tops: RowTops, y: number): number {
  let lo = 0;
  let hi = tops.length - 2;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (tops.at(mid)! <= y) lo = mid;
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
export function windowRange(tops: RowTops, offset: number, viewport: number, overscan: number): WindowRange {
  const count = tops.length - 1;
  if (count <= 0) return { start: 0, end: 0, padTop: 0, padBottom: 0 };
  const height = tops.at(count)!;
  const top = Math.max(0, -offset);
  const bottom = Math.max(0, viewport - offset);
  const below = rowAt(tops, bottom);
  let start = top >= height ? count : rowAt(tops, top) - overscan;
  // One past the last row that starts above the viewport's bottom.
  let end = bottom >= height ? count : (tops.at(below)! >= bottom ? below : below + 1) + overscan;
  start = Math.min(Math.max(0, start), count);
  end = Math.min(Math.max(start, end), count);
  // Scrolled past the list entirely: keep a few of its last rows drawn, so a
  // list that shrank under the viewport is not left blank.
  if (start === end && start === count) start = Math.max(0, count - Math.max(1, overscan));
  return { start, end, padTop: tops.at(start)!, padBottom: height - tops.at(end)! };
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
  for (let el = body.firstElementChild; el; el = el.nextElementSibling) {
    const mark = el.getAttribute('data-win-row');
    if (mark !== null) {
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
  // The rows' tops with the heights measured so far, for a list of the
  // length `measuredFor`; `version` counts the changes to them.
  let tops = new MeasuredTops(0, 0, guess / 4);
  let measuredFor = -1;
  let version = $state(0);
  // Where the list's top is, relative to the viewport's top, and how tall the viewport is.
  let offset = $state(0);
  let viewport = $state(typeof window === 'undefined' ? 800 : window.innerHeight);
  let body: HTMLElement | null = null;
  let scroller: HTMLElement | null = null;

  const current = $derived.by(() => {
    void version;
    const n = count();
    if (n !== measuredFor) {
      // A list of another length (rows added, removed or filtered): its rows
      // are other rows, so what was measured no longer holds.
      tops = new MeasuredTops(n, n * guess, guess / 4);
      measuredFor = n;
    }
    return tops;
  });
  // The same `tops` changes in place as rows are measured: `version` says when.
  const range = $derived.by(() => (void version, windowRange(current, offset, viewport, overscan)));

  function viewportTop(): number {
    return scroller ? scroller.getBoundingClientRect().top : 0;
  }

  function measure() {
    if (!body) return;
    const n = count();
    void current; // settles the list's length before the rows are taken in
    const first = tops.measuredCount === 0;
    let changed = false;
    let sum = 0;
    for (const [i, h] of drawnHeights(body)) {
      if (i >= n || h <= 0 || Math.abs(tops.height(i) - h) < 0.5) continue;
      tops.set(i, h);
      sum += h;
      changed = true;
    }
    if (changed && first) {
      // The first rows measured set the guess, and the list's height with it.
      guess = sum / tops.measuredCount;
      tops.total = sum + (n - tops.measuredCount) * guess;
      tops.least = guess / 4;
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
      const i = Math.min(Math.max(0, index), current.length - 2);
      const rowTop = current.at(i)!;
      target.set(scrollTopForRow(rowTop, current.at(i + 1)! - rowTop, listTop, viewport, align));
      measure();
      await tick();
    },
  };
}
