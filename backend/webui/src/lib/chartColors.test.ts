import { describe, expect, it } from 'vitest';
import { axisOptions, isDarkTheme, plainOptions } from './chartColors.svelte';

describe('chart colours follow the theme', () => {
  it.each([
    ['light', false, false],
    ['light', true, false],
    ['dark', false, true],
    ['system', true, true],
    ['system', false, false],
  ] as const)('theme %s, browser prefers dark %s: dark %s', (theme, prefers, dark) => {
    expect(isDarkTheme(theme, prefers)).toBe(dark);
  });

  it.each([
    [false, 'rgba(0, 0, 0, 0.1)', 'rgba(60, 60, 60, 0.85)'],
    [true, 'rgba(255, 255, 255, 0.14)', 'rgba(235, 235, 235, 0.75)'],
  ])('dark %s colours grid, borders, ticks and legend', (dark, grid, text) => {
    const o = axisOptions(dark);
    for (const axis of [o.scales.x, o.scales.y]) expect(axis).toEqual({ grid: { color: grid }, border: { color: grid }, ticks: { color: text } });
    expect(o.plugins.legend.labels.color).toBe(text);
    expect(plainOptions(dark)).toEqual({ responsive: true, maintainAspectRatio: false, plugins: { legend: { labels: { color: text } } } });
  });
});
