import { describe, expect, it } from 'vitest';
import { MeasuredTops, rowOffsets, scrollTopForRow, windowRange } from './windowedRows.svelte';

/** The tops of `count` rows `height` high, the list's height last. */
const even = (count: number, height: number) => rowOffsets(count, [], count * height, 1);

/** Measured heights by row index as the windowed body keeps them (0: not measured), `length` entries. */
function heights(measured: Map<number, number>, length: number): Float64Array {
  const out = new Float64Array(length);
  for (const [i, h] of measured) out[i] = h;
  return out;
}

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
    expect(windowRange(even(1000, 20), offset, 200, 2)).toEqual(expected);
  });

  it('draws far fewer rows than the list holds and keeps its full height', () => {
    const tops = even(2000, 20);
    for (const offset of [0, -1234, -20_000, -39_800]) {
      const r = windowRange(tops, offset, 800, 12);
      expect(r.end - r.start).toBeLessThan(70);
      expect(r.padTop + (tops.at(r.end)! - tops.at(r.start)!) + r.padBottom).toBe(2000 * 20);
    }
  });

  it('draws nothing for an empty list and clamps a short one', () => {
    expect(windowRange(even(0, 20), 0, 200, 2)).toEqual({ start: 0, end: 0, padTop: 0, padBottom: 0 });
    expect(windowRange(even(3, 20), -30, 200, 2)).toEqual({ start: 0, end: 3, padTop: 0, padBottom: 0 });
  });

  it('scrolled to the bottom of rows of mixed heights, draws the last row', () => {
    const measured = new Map([...Array(50)].map((_, i) => [i, i % 7 === 3 ? 100 : 34]));
    const tops = rowOffsets(10_000, heights(measured, 10_000), 10_000 * 44, 10);
    const r = windowRange(tops, -(tops.at(10_000)! - 600), 600, 12);
    expect(r.end).toBe(10_000);
    expect(r.padBottom).toBe(0);
  });
});

describe('rowOffsets', () => {
  // 100 rows, the list 4,000 px high.
  it.each([
    ['nothing measured: every row alike', new Map(), 4000, { row5: 200, height: 4000 }],
    ['taller rows measured: the others shrink, the list holds', new Map([[0, 100], [1, 100]]), 4000, { row5: 2 * 100 + 3 * (3800 / 98), height: 4000 }],
    ['shorter rows measured: the others grow, the list holds', new Map([[3, 10]]), 4000, { row5: 4 * (3990 / 99) + 10, height: 4000 }],
    ['measured past what the list allows: the others keep the least, the list grows', new Map([[0, 3990]]), 4000, { row5: 3990 + 4 * 5, height: 3990 + 99 * 5 }],
    ['a row beyond the list is not counted', new Map([[100, 500]]), 4000, { row5: 200, height: 4000 }],
  ])('%s', (_name, measured, total, expected) => {
    const tops = rowOffsets(100, heights(measured, 101), total, 5);
    expect(tops.at(5)!).toBeCloseTo(expected.row5, 6);
    expect(tops.at(100)!).toBeCloseTo(expected.height, 6);
  });

  it('a row measured again counts once, at its new height; every top agrees with the sum of the rows above it', () => {
    const tops = new MeasuredTops(1000, 1000 * 20, 5);
    for (const [i, h] of [[10, 50], [500, 8], [10, 30], [999, 20], [0, 40]]) tops.set(i, h);
    expect(tops.measuredCount).toBe(4);
    const share = (1000 * 20 - (30 + 8 + 20 + 40)) / 996;
    let top = 0;
    for (let i = 0; i <= 1000; i++) {
      expect(tops.at(i)).toBeCloseTo(top, 6);
      top += tops.height(i) || share;
    }
    expect(tops.at(1000)).toBeCloseTo(1000 * 20, 6);
  });

  it('every row measured: the list is their sum, whatever the height it was given', () => {
    const measured = new Map([...Array(10)].map((_, i) => [i, 30 + i]));
    expect(rowOffsets(10, heights(measured, 10), 1, 5).at(10)).toBe(345);
  });
});

describe('scrollTopForRow', () => {
  // A 200 px viewport, 20 px rows.
  it.each([
    ['centred', 100 * 20, 300, 'center', 300 + 100 * 20 - 90],
    ['at the top', 100 * 20, 300, 'start', 300 + 100 * 20],
    ['first row of a list lower down', 0, 300, 'center', 210],
    ['near the top: never above zero', 2 * 20, 0, 'center', 0],
  ] as const)('%s', (_name, rowTop, listTop, align, expected) => {
    expect(scrollTopForRow(rowTop, 20, listTop, 200, align)).toBe(expected);
  });

  it('brings the row inside the drawn window', () => {
    const tops = even(2000, 20);
    const top = scrollTopForRow(tops.at(1500)!, 20, 0, 600);
    const r = windowRange(tops, -top, 600, 0);
    expect(1500).toBeGreaterThanOrEqual(r.start);
    expect(1500).toBeLessThan(r.end);
  });
});
