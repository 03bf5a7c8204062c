// A finger held still on a record opens the menu its right-click opens: the
// press sends the element a `contextmenu` event at the finger. Phones whose
// browser turns a long press into a right-click of its own (Android's) then
// send two for one press; the second is dropped, so the menu opens once. A
// press that moves past a few pixels (a scroll), gains a second finger, or is
// cancelled by the browser opens nothing, and a press that opened a menu does
// not end in a click, so taps and scrolls behave as before.

/** How long a finger is held before the menu opens, and how far it may move meanwhile. */
export const holdMs = 500;
export const slopPx = 10;
// A browser's own right-click for a press may follow the press's end by a moment.
const afterEndMs = 600;

export interface Point {
  x: number;
  y: number;
}

export interface PressClock {
  now(): number;
  later(run: () => void, ms: number): () => void;
}

/**
 * The press's rules without a page: `open` sends the right-click at a point
 * and answers whether a menu took it (its default was prevented).
 */
export function longPressRules(open: (at: Point) => boolean, clock: PressClock) {
  let start: Point | null = null;
  let at: Point = { x: 0, y: 0 };
  let stopTimer: (() => void) | null = null;
  // Whether the press now held, or the one that just ended, opened a menu.
  let opened = false;
  let endedAt = -Infinity;

  const stop = () => {
    stopTimer?.();
    stopTimer = null;
    start = null;
  };

  return {
    /** A finger went down; `fingers` is how many are on the screen now. */
    down(point: Point, fingers: number) {
      stop();
      opened = false;
      endedAt = -Infinity;
      if (fingers !== 1) return;
      start = at = point;
      stopTimer = clock.later(() => {
        stopTimer = null;
        if (start) opened = open(at);
      }, holdMs);
    },
    move(point: Point) {
      if (!start) return;
      at = point;
      if (Math.hypot(point.x - start.x, point.y - start.y) > slopPx) stop();
    },
    /** The page scrolled, or the browser took the touch over. */
    cancel: stop,
    /** The finger lifted; answers whether the click that would follow is to be stopped. */
    up(): boolean {
      stop();
      endedAt = clock.now();
      return opened;
    },
    /** The browser's own right-click: answers whether it is dropped as the second of a press. */
    browserMenu(): boolean {
      const pressing = start !== null || clock.now() - endedAt <= afterEndMs;
      if (!pressing) return false;
      if (opened) return true;
      // The browser came first: it opens the menu, the press's own is not sent.
      stopTimer?.();
      stopTimer = null;
      opened = true;
      return false;
    },
  };
}

const editable = (el: Element | null) => !!el?.closest('input, textarea, select, [contenteditable]:not([contenteditable="false"])');

/**
 * The action on an element whose descendants have right-click menus: a long
 * press on one opens its menu. Text fields keep the browser's own long press.
 */
export function longPress(node: HTMLElement) {
  let target: Element | null = null;
  let sending = false;
  const rules = longPressRules(
    (at) => {
      if (!target?.isConnected) return false;
      const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, composed: true, clientX: at.x, clientY: at.y, button: 2, view: window });
      sending = true;
      try {
        return !target.dispatchEvent(e);
      } finally {
        sending = false;
      }
    },
    {
      now: () => performance.now(),
      later: (run, ms) => {
        const id = setTimeout(run, ms);
        return () => clearTimeout(id);
      },
    },
  );
  const point = (t: Touch): Point => ({ x: t.clientX, y: t.clientY });

  const onStart = (e: TouchEvent) => {
    target = e.target instanceof Element && !editable(e.target) ? e.target : null;
    rules.down(point(e.touches[0]), target ? e.touches.length : 0);
  };
  const onMove = (e: TouchEvent) => rules.move(point(e.touches[0]));
  const onEnd = (e: TouchEvent) => {
    if (e.touches.length > 0) return rules.cancel();
    if (rules.up() && e.cancelable) e.preventDefault();
  };
  const onMenu = (e: MouseEvent) => {
    if (sending) return;
    if (rules.browserMenu()) {
      e.preventDefault();
      e.stopPropagation();
    }
  };
  // A scroll of the element or of what holds it: the finger is moving the page.
  const onScroll = (e: Event) => {
    const scrolled = e.target instanceof Node ? e.target : document;
    if (scrolled === document || scrolled.contains(node) || node.contains(scrolled)) rules.cancel();
  };

  node.addEventListener('touchstart', onStart, { passive: true });
  node.addEventListener('touchmove', onMove, { passive: true });
  node.addEventListener('touchend', onEnd);
  node.addEventListener('touchcancel', rules.cancel);
  node.addEventListener('contextmenu', onMenu, true);
  window.addEventListener('scroll', onScroll, { capture: true, passive: true });
  return {
    destroy() {
      rules.cancel();
      node.removeEventListener('touchstart', onStart);
      node.removeEventListener('touchmove', onMove);
      node.removeEventListener('touchend', onEnd);
      node.removeEventListener('touchcancel', rules.cancel);
      node.removeEventListener('contextmenu', onMenu, true);
      window.removeEventListener('scroll', onScroll, true);
    },
  };
}
