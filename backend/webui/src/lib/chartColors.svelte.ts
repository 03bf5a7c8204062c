// The colours and options of every chart: income and expense tones from the
// display settings, axis and legend colours from the light or dark theme, and
// the report calls the chart pages share. Nothing here loads the chart code.
import { useSettings, type Theme } from '../stores/settings.svelte';
import { colorPalette } from './colorPalette';
import type { ChartColors } from './budgetChart';

export { reportsApi, timeBuckets } from '../api/reports';

/** The colour of the i-th group of a report chart. */
export const groupColorCycle = ['#3a7bd9', '#d9a441', '#3aa76d', '#d33', '#8e44ad', '#16a085', '#e67e22', '#2c3e50'] as const;

export function groupColor(i: number): string {
  return groupColorCycle[i % groupColorCycle.length] as string;
}

export function isDarkTheme(theme: Theme, prefersDark: boolean): boolean {
  return theme === 'dark' || (theme === 'system' && prefersDark);
}

export function themeColors(dark: boolean): { grid: string; text: string } {
  return dark ? { grid: 'rgba(255, 255, 255, 0.14)', text: 'rgba(235, 235, 235, 0.75)' } : { grid: 'rgba(0, 0, 0, 0.1)', text: 'rgba(60, 60, 60, 0.85)' };
}

export function plainOptions(dark: boolean) {
  const { text } = themeColors(dark);
  return {
    responsive: true,
    maintainAspectRatio: false,
    plugins: { legend: { labels: { color: text } } },
  };
}

export function axisOptions(dark: boolean) {
  const { grid, text } = themeColors(dark);
  const axis = { grid: { color: grid }, border: { color: grid }, ticks: { color: text } };
  return { ...plainOptions(dark), scales: { x: { ...axis }, y: { ...axis } } };
}

class ChartTheme {
  #prefersDark = $state(false);

  constructor() {
    if (typeof window === 'undefined' || !window.matchMedia) return;
    const query = window.matchMedia('(prefers-color-scheme: dark)');
    this.#prefersDark = query.matches;
    query.addEventListener('change', (e) => (this.#prefersDark = e.matches));
  }

  get dark(): boolean {
    return isDarkTheme(useSettings().theme, this.#prefersDark);
  }

  get colors(): ChartColors {
    const s = useSettings();
    const p = colorPalette(s.expenseColor, s.incomeColor);
    return { income: p.income.base, incomeBudgeted: p.income.budgeted, expense: p.expense.base, expenseBudgeted: p.expense.budgeted };
  }
}

let theme: ChartTheme | undefined;

/** The chart colours of the display settings; read in a reactive context, they follow changes. */
export function chartColors(): ChartColors {
  return (theme ??= new ChartTheme()).colors;
}

/** Whether charts draw for the dark theme now; follows the settings and the browser's preference. */
export function chartsDark(): boolean {
  return (theme ??= new ChartTheme()).dark;
}
