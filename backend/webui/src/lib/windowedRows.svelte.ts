// Usage: `const win = useWindowedRows(() => rows.length);` then in the table body
// `<tbody use:win.attach>` draw `win.padTop`/`win.padBottom` spacer rows around `rows.slice(win.start, win.end)`.
//
// Only the rows near the viewport of the nearest scrolling ancestor are drawn;
// the two spacers keep the scroll height of the whole list. Row height is
// measured from the rows drawn (an open editor row only nudges the average).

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
 * The rows to draw when the list's top lies `offset` pixels below the top of a
 * viewport `viewport` pixels high (negative once scrolled past), every row
 * `rowHeight` high, with `overscan` extra rows on each side.
 */
export function windowRange(count: number, offset: number, viewport: number, rowHeight: number, overscan: number): WindowRange {
  if (count <= 0) return { start: 0, end: 0, padTop: 0, padBottom: 0 };
  const h = rowHeight > 0 ? rowHeight : 1;
  const top = Math.max(0, -offset);
  const bottom = Math.max(0, viewport - offset);
  let start = Math.floor(top / h) - overscan;
  let end = Math.ceil(bottom / h) + overscan;
  start = Math.min(Math.max(0, start), count);
  end = Math.min(Math.max(start, end), count);
  // Scrolled past the list entirely: keep a few of its last rows drawn, so a
  // list that shrank under the viewport is not left blank.
  if (start === end && start === count) start = Math.max(0, count - Math.max(1, overscan));
  return { start, end, padTop: start * h, padBottom: (count - end) * h };
}

/**
 * The scroll position that brings row `index` into a viewport `viewport` high,
 * given the scroll position `listTop` at which the list's top meets the
 * viewport's top; `center` puts the row in the middle, `start` at the top.
 */
export function scrollTopForIndex(index: number, listTop: number, viewport: number, rowHeight: number, align: 'center' | 'start' = 'center'): number {
  const rowTop = listTop + index * rowHeight;
  const target = align === 'center' ? rowTop - (viewport - rowHeight) / 2 : rowTop;
  return Math.max(0, Math.round(target));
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
  let rowHeight = $state(options.rowHeight ?? 36);
  // Where the list's top is, relative to the viewport's top, and how tall the viewport is.
  let offset = $state(0);
  let viewport = $state(typeof window === 'undefined' ? 800 : window.innerHeight);
  let body: HTMLElement | null = null;
  let scroller: HTMLElement | null = null;

  const range = $derived(windowRange(count(), offset, viewport, rowHeight, overscan));

  function viewportTop(): number {
    return scroller ? scroller.getBoundingClientRect().top : 0;
  }

  function measure() {
    if (!body) return;
    offset = body.getBoundingClientRect().top - viewportTop();
    viewport = scroller ? scroller.clientHeight : window.innerHeight;
    const drawn = range.end - range.start;
    if (drawn > 0) {
      const height = body.getBoundingClientRect().height - range.padTop - range.padBottom;
      const average = height / drawn;
      if (average > 4 && Math.abs(average - rowHeight) > 0.5) rowHeight = average;
    }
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
    get rowHeight() {
      return rowHeight;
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
      target.set(scrollTopForIndex(index, listTop, viewport, rowHeight, align));
      measure();
      await tick();
    },
  };
}
