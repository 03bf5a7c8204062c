// Money is integer cents everywhere; these turn it into text and back.

const formatters = new Map<string, Intl.NumberFormat>();

/** The amount in the browser's locale as currency (one formatter per currency, kept for the page). */
export function formatMoney(cents: number, currency = 'USD'): string {
  let f = formatters.get(currency);
  if (!f) {
    f = new Intl.NumberFormat(undefined, { style: 'currency', currency });
    formatters.set(currency, f);
  }
  return f.format(cents / 100);
}

const moneyText = /^-?\d+(?:\.\d{1,2})?$/;

/** Whole cents of a typed amount ("1,234.56", "-0.5"), or null when it is not exactly that. */
export function parseMoney(text: string): number | null {
  const t = text.replace(/,/g, '').trim();
  if (!moneyText.test(t)) return null;
  return Math.round(Number(t) * 100) || 0;
}

export function amountClass(cents: number): '' | 'amount-negative' | 'amount-positive' {
  if (cents < 0) return 'amount-negative';
  if (cents > 0) return 'amount-positive';
  return '';
}

export function amountInputClass(text: string): '' | 'amount-negative' | 'amount-positive' {
  const cents = parseMoney(text);
  return cents === null ? '' : amountClass(cents);
}
