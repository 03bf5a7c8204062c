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

/** How a locale writes amounts: its decimal mark, whether it groups digits the Indian way, and its signs for the book's currency. */
interface MoneyStyle {
  decimal: string;
  indianGroups: boolean;
  signs: string[];
}

const styles = new Map<string, MoneyStyle>();

function styleOf(locale: string | undefined, currency: string): MoneyStyle {
  const key = (locale ?? '') + '|' + currency;
  let s = styles.get(key);
  if (!s) {
    const plain = new Intl.NumberFormat(locale);
    const decimal = plain.formatToParts(1.5).find((p) => p.type === 'decimal')?.value ?? '.';
    const grouped = plain.formatToParts(1234567).filter((p) => p.type === 'integer').map((p) => p.value.length);
    const symbol = new Intl.NumberFormat(locale, { style: 'currency', currency }).formatToParts(1).find((p) => p.type === 'currency')?.value;
    const signs = [currency, ...(symbol ? [symbol] : []), ...(currency === 'USD' ? ['US$', '$'] : [])];
    s = {
      decimal: decimal === ',' ? ',' : '.',
      indianGroups: grouped.join(',') === '2,2,3',
      // Longest first, so "US$" is taken whole rather than as "$" after "US".
      signs: [...new Set(signs.map((x) => x.normalize('NFKC').toUpperCase()))].sort((a, b) => b.length - a.length),
    };
    styles.set(key, s);
  }
  return s;
}

const groupMarks = new Set(['.', ',', ' ', "'", '\u2019']);
const maxWholeDigits = 13;

/** The digits between group marks are whole thousands (or the Indian lakh groups where the locale writes them). */
function groupsThousands(groups: string[], indian: boolean): boolean {
  if (groups.some((g) => !/^\d+$/.test(g))) return false;
  const [first, ...rest] = groups;
  if (first.length > 3) return false;
  if (rest.every((g) => g.length === 3)) return true;
  if (!indian || rest[rest.length - 1].length !== 3) return false;
  return first.length <= 2 && rest.slice(0, -1).every((g) => g.length === 2);
}

/** Whole cents of the digits and marks of an amount without sign or currency, or null. */
function readNumber(t: string, style: MoneyStyle): number | null {
  if (!/^\d/.test(t) || !/\d$/.test(t)) return null;
  const marks = [...t].filter((c) => !/\d/.test(c));
  if (marks.some((c) => !groupMarks.has(c))) return null;
  let whole = t;
  let fraction = '';
  const lastAt = Math.max(t.lastIndexOf('.'), t.lastIndexOf(','));
  if (lastAt >= 0) {
    const mark = t[lastAt];
    const after = t.length - lastAt - 1;
    const once = marks.filter((c) => c === mark).length === 1;
    const otherMark = marks.some((c) => c !== mark && (c === '.' || c === ','));
    // The last point or comma is the decimal mark when it stands once and
    // keeps one or two digits, or when the other one groups before it; three
    // digits after a lone mark are a thousands group unless the browser's
    // language writes its decimals with that mark (then they are refused as
    // three decimals, never read as another amount).
    const decimal = once && (after <= 2 || otherMark || mark === style.decimal);
    if (decimal) {
      if (after > 2) return null;
      whole = t.slice(0, lastAt);
      fraction = t.slice(lastAt + 1);
    }
  }
  const wholeMarks = [...whole].filter((c) => !/\d/.test(c));
  if (wholeMarks.length > 0) {
    const group = wholeMarks[0];
    if (wholeMarks.some((c) => c !== group)) return null;
    if (!groupsThousands(whole.split(group), style.indianGroups)) return null;
    whole = whole.split(group).join('');
  }
  whole = whole.replace(/^0+(?=\d)/, '');
  if (whole.length > maxWholeDigits) return null;
  return Number(whole) * 100 + Number(fraction.padEnd(2, '0'));
}

/**
 * Whole cents of an amount as people type and paste it, or null when it is
 * not one. The decimal mark is a point or a comma (the browser's language
 * decides only a lone mark followed by three digits); group marks (point,
 * comma, space, apostrophe) count only where they group thousands. A minus
 * (also the Unicode one) before or after the number, or parentheses, make it
 * negative; the book's currency sign or code may stand on either side.
 * Anything else (another currency, letters, three decimals, "12.", ".5") is
 * refused.
 */
export function parseMoney(text: string, locale?: string, currency = 'USD'): number | null {
  const style = styleOf(locale, currency);
  let t = text
    .normalize('NFKC')
    .replace(/[\u2212\u2012\u2013\uFE63\uFF0D]/g, '-')
    .replace(/\s+/g, ' ')
    .trim()
    .toUpperCase();
  let signs = 0;
  let negative = false;
  if (t.startsWith('(') && t.endsWith(')')) {
    t = t.slice(1, -1).trim();
    negative = true;
    signs++;
  }
  let currencyTaken = false;
  const takeCurrency = (fromEnd: boolean) => {
    if (currencyTaken) return false;
    const sign = style.signs.find((s) => (fromEnd ? t.endsWith(s) : t.startsWith(s)));
    if (!sign) return false;
    t = (fromEnd ? t.slice(0, -sign.length) : t.slice(sign.length)).trim();
    currencyTaken = true;
    return true;
  };
  const takeSign = (fromEnd: boolean) => {
    const c = fromEnd ? t[t.length - 1] : t[0];
    if (c !== '-' && (fromEnd || c !== '+')) return false;
    t = (fromEnd ? t.slice(0, -1) : t.slice(1)).trim();
    if (c === '-') negative = true;
    signs++;
    return true;
  };
  while (t && (takeSign(false) || takeCurrency(false)));
  while (t && (takeSign(true) || takeCurrency(true)));
  if (signs > 1 || !t) return null;
  const cents = readNumber(t, style);
  if (cents === null) return null;
  return negative && cents !== 0 ? -cents : cents;
}

/** What a money field's text reads as: nothing typed, an amount, or text that is not one. */
export type MoneyReading = { kind: 'empty' } | { kind: 'amount'; cents: number } | { kind: 'unread' };

export function readMoneyField(text: string, locale?: string): MoneyReading {
  if (text.trim() === '') return { kind: 'empty' };
  const cents = parseMoney(text, locale);
  return cents === null ? { kind: 'unread' } : { kind: 'amount', cents };
}

export function amountClass(cents: number): '' | 'amount-negative' | 'amount-positive' {
  if (cents < 0) return 'amount-negative';
  if (cents > 0) return 'amount-positive';
  return '';
}

export function amountInputClass(text: string): '' | 'amount-negative' | 'amount-positive' | 'amount-unread' {
  const r = readMoneyField(text);
  return r.kind === 'amount' ? amountClass(r.cents) : r.kind === 'unread' ? 'amount-unread' : '';
}
