import { describe, expect, it } from 'vitest';
import { scrollTopForIndex, windowRange } from './windowedRows.svelte';

describe('windowRange', () => {
  // 1,000 rows of 20 px in a 200 px viewport, 2 rows of overscan.
  it.each([
    ['list top in view', 0, { start: 0, end: 12, padTop: 0, padBottom: 988 * 20 }],
    ['list starts below the viewport: only the overscan', 500, { start: 0, end: 2, padTop: 0, padBottom: 998 * 20 }],
    ['list starts partly down', 100, { start: 0, end: 7, padTop: 0, padBottom: 993 * 20 }],
    ['scrolled into the middle', -10_000, { start: 498, end: 512, padTop: 498 * 20, padBottom: 488 * 20 }],
    ['half a row scrolled', -10_010, { start: 498, end: 513, padTop: 498 * 20, padBottom: 487 * 20 }],
    ['scrolled to the end', -(1000 * 20 - 200), { start: 988, end: 1000, padTop: 988 * 20, padBottom: 0 }],
    ['scrolled past the end', -50_000, { start: 998, end: 1000, padTop: 998 * 20, padBottom: 0 }],
  ])('%s', (_name, offset, expected) => {
    expect(windowRange(1000, offset, 200, 20, 2)).toEqual(expected);
  });

  it('draws far fewer rows than the list holds and keeps its full height', () => {
    for (const offset of [0, -1234, -20_000, -39_800]) {
      const r = windowRange(2000, offset, 800, 20, 12);
      expect(r.end - r.start).toBeLessThan(70);
      expect(r.padTop + (r.end - r.start) * 20 + r.padBottom).toBe(2000 * 20);
    }
  });

  it('draws nothing for an empty list and clamps a short one', () => {
    expect(windowRange(0, 0, 200, 20, 2)).toEqual({ start: 0, end: 0, padTop: 0, padBottom: 0 });
    expect(windowRange(3, -30, 200, 20, 2)).toEqual({ start: 0, end: 3, padTop: 0, padBottom: 0 });
  });
});

describe('scrollTopForIndex', () => {
  // A 200 px viewport, 20 px rows.
  it.each([
    ['centred', 100, 300, 'center', 300 + 100 * 20 - 90],
    ['at the top', 100, 300, 'start', 300 + 100 * 20],
    ['first row of a list lower down', 0, 300, 'center', 210],
    ['near the top: never above zero', 2, 0, 'center', 0],
  ] as const)('%s', (_name, index, listTop, align, expected) => {
    expect(scrollTopForIndex(index, listTop, 200, 20, align)).toBe(expected);
  });

  it('brings the row inside the drawn window', () => {
    const top = scrollTopForIndex(1500, 0, 600, 20);
    const r = windowRange(2000, -top, 600, 20, 0);
    expect(1500).toBeGreaterThanOrEqual(r.start);
    expect(1500).toBeLessThan(r.end);
  });
});
