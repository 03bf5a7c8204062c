import { describe, expect, it } from 'vitest';
import { holdMs, longPressRules, slopPx, type Point } from './longPress';

// A press driven by a clock that moves only when told.
function press() {
  let now = 0;
  let pending: { at: number; run: () => void } | null = null;
  const opened: Point[] = [];
  let menuTakes = true;
  const rules = longPressRules(
    (at) => (opened.push(at), menuTakes),
    {
      now: () => now,
      later: (run, ms) => {
        const timer = { at: now + ms, run };
        pending = timer;
        return () => {
          if (pending === timer) pending = null;
        };
      },
    },
  );
  const wait = (ms: number) => {
    now += ms;
    const timer = pending;
    if (timer && timer.at <= now) {
      pending = null;
      timer.run();
    }
  };
  return {
    rules,
    opened,
    wait,
    nothingTakes: () => (menuTakes = false),
  };
}

const p = (x: number, y: number): Point => ({ x, y });

describe('long press', () => {
  it('opens the menu once at the finger after the hold, and stops the click that would follow', () => {
    const t = press();
    t.rules.down(p(40, 300), 1);
    t.wait(holdMs - 1);
    expect(t.opened).toEqual([]);
    t.rules.move(p(43, 302)); // a finger is never quite still
    t.wait(1);
    expect(t.opened).toEqual([p(43, 302)]);
    // The browser's own right-click for the same press, during it or just after, is dropped.
    expect(t.rules.browserMenu()).toBe(true);
    t.wait(400);
    expect(t.rules.up()).toBe(true);
    t.wait(100);
    expect(t.rules.browserMenu()).toBe(true);
    expect(t.opened).toHaveLength(1);
    // A right-click long after, as a mouse's, goes through.
    t.wait(5000);
    expect(t.rules.browserMenu()).toBe(false);
  });

  it.each<[string, (t: ReturnType<typeof press>) => void]>([
    ['a tap', (t) => t.wait(120)],
    ['a scroll starting on the record', (t) => (t.wait(100), t.rules.move(p(40, 300 - slopPx - 1)), t.wait(holdMs))],
    ['a second finger (a pinch)', (t) => (t.wait(100), t.rules.down(p(90, 340), 2), t.wait(holdMs))],
    ['a scroll of the page, or the browser taking the touch', (t) => (t.wait(100), t.rules.cancel(), t.wait(holdMs))],
  ])('opens nothing and leaves the click alone: %s', (_n, gesture) => {
    const t = press();
    t.rules.down(p(40, 300), 1);
    gesture(t);
    expect(t.opened).toEqual([]);
    expect(t.rules.up()).toBe(false);
  });

  it("lets the browser's own right-click open the menu when it comes first, and sends none of its own", () => {
    const t = press();
    t.rules.down(p(40, 300), 1);
    t.wait(450);
    expect(t.rules.browserMenu()).toBe(false);
    t.wait(holdMs);
    expect(t.opened).toEqual([]);
    expect(t.rules.up()).toBe(true);
  });

  it('leaves the click alone when nothing under the finger has a menu', () => {
    const t = press();
    t.nothingTakes();
    t.rules.down(p(40, 300), 1);
    t.wait(holdMs);
    expect(t.opened).toHaveLength(1);
    expect(t.rules.up()).toBe(false);
    expect(t.rules.browserMenu()).toBe(false);
  });
});
