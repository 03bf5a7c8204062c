// Chart colours: a base tone for actual amounts and a lighter one for budgeted amounts.
import type { ExpenseColor, IncomeColor } from '../stores/settings.svelte';

export interface PaletteColor {
  base: string;
  budgeted: string;
}

const expense: Record<ExpenseColor, PaletteColor> = {
  red: { base: '#d33', budgeted: '#e8a3a3' },
  orange: { base: '#E69F00', budgeted: '#f5d38c' },
};

const income: Record<IncomeColor, PaletteColor> = {
  green: { base: '#3aa76d', budgeted: '#8fd4b0' },
  blue: { base: '#3a7bd9', budgeted: '#a8c8f0' },
};

export function colorPalette(expenseColor: ExpenseColor, incomeColor: IncomeColor): { expense: PaletteColor; income: PaletteColor } {
  return { expense: expense[expenseColor] ?? expense.red, income: income[incomeColor] ?? income.green };
}
