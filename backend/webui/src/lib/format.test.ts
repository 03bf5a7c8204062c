import { describe, expect, it, vi } from 'vitest';
import { amountClass, amountInputClass, formatMoney, parseMoney } from './money';
import { formatDate } from './date';
import { safeFileName } from './files';
import { accountLabel } from './accountLabel';
import { registerFileDrop, fileDropHandler } from './fileDropTarget';
import { dialogOverlay } from './dialogOverlay';
import { sortAriaValue, sortIndicator, sortRowsBy, toggleSort, useSortableTable } from './sortableTable.svelte';

describe('money', () => {
  // [typed or pasted, the browser's language, whole cents or null when refused]
  it.each([
    ['1,234.56', 'en-US', 123456],
    ['1,234.56', 'de-DE', 123456],
    ['1.234,56', 'de-DE', 123456],
    ['1.234,56', 'en-US', 123456],
    ['-12,50', 'en-US', -1250],
    ['-12,50', 'de-DE', -1250],
    ['-120,00', 'de-DE', -12000],
    ['-0.5', 'en-US', -50],
    ['42,4', 'en-US', 4240],
    ['12', 'en-US', 1200],
    ['  42.1 ', 'en-US', 4210],
    ['-0', 'en-US', 0],
    ['00012', 'en-US', 1200],
    ['1,234', 'en-US', 123400],
    ['1.234', 'de-DE', 123400],
    ['1,234,567', 'en-US', 123456700],
    ['1.234.567,8', 'de-DE', 123456780],
    ['1 000', 'en-US', 100000],
    ['1 234,56', 'fr-FR', 123456],
    ['1’234.50', 'de-CH', 123450],
    ['1,23,456.78', 'en-IN', 12345678],
    // Pastes: currency signs and codes, other minus signs, parentheses.
    ['$42.40', 'en-US', 4240],
    ['-$42.40', 'en-US', -4240],
    ['$-42.40', 'en-US', -4240],
    ['−42.40', 'en-US', -4240],
    ['42.40-', 'en-US', -4240],
    ['(42.40)', 'en-US', -4240],
    ['($1,234.56)', 'en-US', -123456],
    ['-21,40 $', 'de-DE', -2140],
    ['USD 42.40', 'en-US', 4240],
    ['42.40 usd', 'en-US', 4240],
    ['US$5', 'en-US', 500],
    ['+7', 'en-US', 700],
    // Refused: never read as another amount.
    ['1.234', 'en-US', null],
    ['12,345', 'de-DE', null],
    ['1.005', 'en-US', null],
    ['1,2,3', 'en-US', null],
    ['1,234,56', 'en-US', null],
    ['1,23,456.78', 'en-US', null],
    ['12 50', 'en-US', null],
    ['12.', 'en-US', null],
    ['.5', 'en-US', null],
    ['12a', 'en-US', null],
    ['€12', 'en-US', null],
    ['--1', 'en-US', null],
    ['-(5)', 'en-US', null],
    ['-5-', 'en-US', null],
    ['$$5', 'en-US', null],
    ['1.2.3,45,6', 'de-DE', null],
    ['12345678901234', 'en-US', null],
    ['-', 'en-US', null],
    ['', 'en-US', null],
  ])('parseMoney(%j) in %s = %s', (text, locale, want) => {
    expect(parseMoney(text, locale)).toBe(want);
  });

  it.each([
    [-1, 'amount-negative'],
    [0, ''],
    [1, 'amount-positive'],
  ])('amountClass(%d) = %j', (cents, want) => {
    expect(amountClass(cents)).toBe(want);
  });

  it.each([
    ['-3.50', 'amount-negative'],
    ['0.00', ''],
    ['1,000', 'amount-positive'],
    ['', ''],
    ['abc', 'amount-unread'],
  ])('amountInputClass(%j) = %j', (text, want) => {
    expect(amountInputClass(text)).toBe(want);
  });

  it('formats cents as currency in the locale', () => {
    const dollars = new Intl.NumberFormat(undefined, { style: 'currency', currency: 'USD' });
    const euros = new Intl.NumberFormat(undefined, { style: 'currency', currency: 'EUR' });
    expect(formatMoney(123456)).toBe(dollars.format(1234.56));
    expect(formatMoney(-5)).toBe(dollars.format(-0.05));
    expect(formatMoney(250, 'EUR')).toBe(euros.format(2.5));
  });
});

describe('dates', () => {
  it.each([
    ['2025-03-07', 'MM/DD/YYYY', '03/07/2025'],
    ['2025-03-07', 'DD/MM/YYYY', '07/03/2025'],
    ['2025-03-07', 'YYYY/MM/DD', '2025/03/07'],
    ['2025-03-07', 'something else', '2025/03/07'],
    ['2025-03-07T10:00:00Z', 'MM/DD/YYYY', '03/07/2025'],
    ['', 'MM/DD/YYYY', ''],
    ['7 March', 'MM/DD/YYYY', '7 March'],
    ['2025-3-07', 'DD/MM/YYYY', '2025-3-07'],
    ['25-03-07', 'DD/MM/YYYY', '25-03-07'],
  ])('formatDate(%j) with %s = %j', (value, format, want) => {
    expect(formatDate(value, format)).toBe(want);
  });
});

describe('sorting', () => {
  const label = (r: { label: unknown }) => r.label;
  const rows = (...labels: unknown[]) => labels.map((l, i) => ({ label: l, i }));

  it.each([
    ['digit runs by value, case ignored', ['a10', 'a9', 'A1'], 'asc', ['A1', 'a9', 'a10']],
    ['accents ignored', ['Éclair', 'eclair', 'Apple', 'ecl'], 'asc', ['Apple', 'ecl', 'Éclair', 'eclair']],
    ['numbers as numbers', [10, 9, 100, -1], 'asc', [-1, 9, 10, 100]],
    ['descending reverses', [10, 9, 100], 'desc', [100, 10, 9]],
    ['a number beside a text compares as text', [10, '9', 'b'], 'asc', ['9', 10, 'b']],
  ] as const)('%s', (_name, labels, dir, want) => {
    expect(sortRowsBy(rows(...labels), { sortKey: 'label', sortDir: dir }, label).map((r) => r.label)).toEqual(want);
  });

  it('keeps the order of equal values and never changes the given list', () => {
    const given = rows('b', 'A', 'a', 'B');
    const before = [...given];
    const asc = sortRowsBy(given, { sortKey: 'label', sortDir: 'asc' }, label).map((r) => r.i);
    const desc = sortRowsBy(given, { sortKey: 'label', sortDir: 'desc' }, label).map((r) => r.i);
    expect(asc).toEqual([1, 2, 0, 3]);
    expect(desc).toEqual([0, 3, 1, 2]);
    expect(given).toEqual(before);
  });

  it('toggling, indicators and accessibility values', () => {
    let s = toggleSort({ sortKey: 'name', sortDir: 'asc' }, 'name');
    expect(s).toEqual({ sortKey: 'name', sortDir: 'desc' });
    expect([sortIndicator(s, 'name'), sortAriaValue(s, 'name')]).toEqual([' ▼', 'descending']);
    s = toggleSort(s, 'amount');
    expect(s).toEqual({ sortKey: 'amount', sortDir: 'asc' });
    expect([sortIndicator(s, 'amount'), sortAriaValue(s, 'amount')]).toEqual([' ▲', 'ascending']);
    expect([sortIndicator(s, 'name'), sortAriaValue(s, 'name')]).toEqual(['', 'none']);
  });

  it('useSortableTable follows the rows it is given and the key chosen', () => {
    let list = rows('b', 'c', 'a');
    const t = useSortableTable(() => list, label, 'label', 'desc');
    expect(t.sortedRows.map((r) => r.label)).toEqual(['c', 'b', 'a']);
    t.sortBy('label');
    expect([t.sortKey, t.sortDir, t.indicator('label'), t.ariaSort('label')]).toEqual(['label', 'asc', ' ▲', 'ascending']);
    list = rows('z', 'y');
    expect(t.sortedRows.map((r) => r.label)).toEqual(['y', 'z']);
  });
});

describe('small helpers', () => {
  it.each([
    ['a/b:c.csv', 'abc.csv'],
    [' "Book" <2026> | *?.json ', 'Book 2026  .json'],
    ['C:\\Users\\x', 'CUsersx'],
  ])('safeFileName(%j) = %j', (name, want) => {
    expect(safeFileName(name)).toBe(want);
  });

  it('account labels', () => {
    expect(accountLabel('Checking', 'First Bank')).toBe('Checking - First Bank');
    expect(accountLabel('Cash', '')).toBe('Cash');
    expect(accountLabel('Cash')).toBe('Cash');
  });

  it('a released drop registration empties the slot only while it still holds that handler', () => {
    const first = vi.fn();
    const second = vi.fn();
    const releaseFirst = registerFileDrop(first);
    const releaseSecond = registerFileDrop(second);
    releaseFirst();
    expect(fileDropHandler()).toBe(second);
    releaseSecond();
    expect(fileDropHandler()).toBeUndefined();
  });

  it('a backdrop closes only on a press and a click both on itself', () => {
    const close = vi.fn();
    const h = dialogOverlay(close);
    const backdrop = {};
    const box = {};
    const ev = (target: object) => ({ target, currentTarget: backdrop }) as unknown as MouseEvent;
    h.onmousedown(ev(box));
    h.onclick(ev(backdrop)); // text selection that ended outside the box
    expect(close).not.toHaveBeenCalled();
    h.onclick(ev(backdrop)); // the press was forgotten after the click
    expect(close).not.toHaveBeenCalled();
    h.onmousedown(ev(backdrop));
    h.onclick(ev(box));
    expect(close).not.toHaveBeenCalled();
    h.onmousedown(ev(backdrop));
    h.onclick(ev(backdrop));
    expect(close).toHaveBeenCalledTimes(1);
  });
});
