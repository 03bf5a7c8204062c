import { afterEach, describe, expect, it, vi } from 'vitest';
import { cardWidth, placeCard, spotlightOf, type Placement } from './tourPlacement';
import { TourStore, tourSteps } from '../stores/tour.svelte';

const rect = (left: number, top: number, width: number, height: number) => ({ left, top, width, height });

describe('the tour card', () => {
  it('is 340 px wide, or the window less 24 px in a narrow one', () => {
    expect([cardWidth(1280), cardWidth(364), cardWidth(300)]).toEqual([340, 340, 276]);
    expect(spotlightOf(rect(100, 50, 20, 10))).toEqual(rect(94, 44, 32, 22));
  });

  // Window 1000 by 800 unless given; spotlights as drawn (margin already added).
  it.each<[string, ReturnType<typeof rect>, Placement, number, number, { top: number; left: number }]>([
    ['below a top-bar item', rect(400, 10, 100, 30), 'bottom', 1000, 800, { top: 52, left: 400 }],
    ['below, slid left to stay inside', rect(900, 10, 80, 30), 'bottom', 1000, 800, { top: 52, left: 648 }],
    ['right of the sidebar, top kept clear of the edge', rect(0, 0, 220, 300), 'right', 1000, 800, { top: 12, left: 232 }],
    ['left of the content pane', rect(400, 60, 600, 740), 'left', 1000, 800, { top: 60, left: 48 }],
    ['the content pane with no room left: the next side that fits (top)', rect(300, 300, 700, 500), 'left', 1000, 800, { top: 68, left: 300 }],
    ['no side fits: over the target', rect(0, 0, 1000, 800), 'bottom', 1000, 800, { top: 12, left: 12 }],
    ['a 300 px window: over the target, kept inside', rect(100, 200, 150, 150), 'right', 300, 400, { top: 168, left: 12 }],
    ['a 300 px window: below, at the edge gap', rect(200, 10, 60, 30), 'bottom', 300, 600, { top: 52, left: 12 }],
  ])('%s', (_, spot, placement, W, H, want) => {
    expect(placeCard(spot, placement, W, H)).toEqual(want);
  });

  // The accounts of a sidebar with nine of them in a 1366 by 640 window: the
  // card as measured (252 px) ends 12 px above the window's bottom edge, where
  // the assumed 220 px would have put its buttons below it.
  it.each([
    ['beside the target, lifted by its measured height', rect(0, 400, 232, 180), 'right', 252, { top: 376, left: 244 }],
    ['above a wide target when a taller card no longer fits below', rect(300, 330, 1000, 30), 'bottom', 290, { top: 28, left: 300 }],
    ['taller than the window: its top stays in view', rect(0, 100, 232, 180), 'right', 700, { top: 12, left: 244 }],
  ] as const)('%s', (_, spot, placement, h, want) => {
    const at = placeCard(spot, placement, 1366, 640, h);
    expect(at).toEqual(want);
    if (h < 640) expect(at.top + h).toBeLessThanOrEqual(640 - 12);
  });
});

describe('the tour store', () => {
  afterEach(() => vi.unstubAllGlobals());
  const storage = (seen: string | null, fail = false) => {
    const saved: Record<string, string> = {};
    vi.stubGlobal('localStorage', {
      getItem: () => {
        if (fail) throw new Error('denied');
        return seen;
      },
      setItem: (k: string, v: string) => {
        if (fail) throw new Error('denied');
        saved[k] = v;
      },
    });
    return saved;
  };

  it('has thirteen steps from the welcome to the end', () => {
    expect(tourSteps.map((s) => s.id)).toEqual(['welcome', 'nav', 'accounts', 'envelopes', 'stuff', 'summary', 'import', 'budget', 'reports', 'reconciliation', 'books', 'help', 'done']);
  });

  it.each([
    ['true', false, true],
    ['false', false, false],
    [null, false, false],
    ['true', true, false],
  ])('a stored %s (storage failing: %s) reads as seen %s', (stored, fail, seen) => {
    storage(stored, fail);
    expect(new TourStore().seen).toBe(seen);
  });

  it('starts by itself only when unseen, and any stop marks it seen', () => {
    const saved = storage(null);
    const t = new TourStore();
    t.maybeAutoStart();
    expect([t.active, t.step?.id]).toEqual([true, 'welcome']);
    t.next();
    t.stop();
    expect([t.active, t.seen, saved['zorv.tourSeen']]).toEqual([false, true, 'true']);
    t.maybeAutoStart();
    expect(t.active).toBe(false);
    t.start();
    expect([t.active, t.stepIndex]).toEqual([true, 0]);
  });

  it('passes over missing steps in the direction of travel, and finishes after the last', () => {
    storage(null, true);
    const t = new TourStore();
    t.start();
    const missing = new Set(['accounts', 'envelopes', 'stuff', 'import']);
    const move = (how: 'next' | 'back') => {
      t[how]();
      while (t.step && missing.has(t.step.id)) t.skipMissing();
    };
    move('next');
    move('next');
    expect(t.step?.id).toBe('summary');
    move('back');
    expect(t.step?.id).toBe('nav');
    move('back');
    move('back');
    expect([t.step?.id, t.isFirst]).toEqual(['welcome', true]);
    t.stepIndex = 12;
    expect(t.isLast).toBe(true);
    t.next();
    expect([t.active, t.seen]).toEqual([false, true]);
  });
});
