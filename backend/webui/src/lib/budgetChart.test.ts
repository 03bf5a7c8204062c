// Runs west of Greenwich: a calendar date read as UTC midnight would land on
// the day before here, so every date below must be read from its parts.
const zone = process.env.TZ;
process.env.TZ = 'America/Los_Angeles';

import { afterAll, describe, expect, it } from 'vitest';
import type { Envelope, Stack } from '../api/records';
import { chartKind, chartSelection, periodLabel, stackEnvelopeIds, statistics, historyTiles } from './budgetChart';
import type { Bucket } from '../api/budgets';

// The test files after this one in the same worker run in the zone they started in.
afterAll(() => (zone === undefined ? delete process.env.TZ : (process.env.TZ = zone)));

const expense = (period: string, cents: number) => ({ period, incomeCents: 0, expenseCents: cents });

describe('budget statistics', () => {
  it('runs west of UTC', () => {
    expect(new Date(2025, 0, 1).getTimezoneOffset()).toBeGreaterThan(0);
  });

  type Case = {
    name: string;
    bucket: Bucket;
    from: string;
    to: string;
    today: string;
    rows: ReturnType<typeof expense>[];
    min: [number, string] | null;
    max: [number, string] | null;
    averages: (number | null)[];
  };
  const cases: Case[] = [
    {
      name: 'to today leaves the current month out',
      bucket: 'month',
      from: '2025-01-01',
      to: '2025-06-15',
      today: '2025-06-15',
      rows: [expense('2025-05-01', 300), expense('2025-06-01', 900)],
      min: [300, 'May 2025'],
      max: [300, 'May 2025'],
      averages: [300, 150, 100, null, null, null],
    },
    {
      name: 'to in a past month counts that month',
      bucket: 'month',
      from: '2025-01-01',
      to: '2025-06-30',
      today: '2025-08-02',
      rows: [expense('2025-05-01', 300), expense('2025-06-01', 900)],
      min: [300, 'May 2025'],
      max: [900, 'Jun 2025'],
      averages: [900, 600, 400, 200, null, null],
    },
    {
      name: 'one month of 300 among the last three averages 100; a year is too short for 24',
      bucket: 'month',
      from: '2024-06-15',
      to: '2025-06-15',
      today: '2025-06-15',
      rows: [expense('2025-04-01', 300)],
      min: [300, 'Apr 2025'],
      max: [300, 'Apr 2025'],
      averages: [0, 150, 100, 50, 25, null],
    },
    {
      // Weeks start on Monday: the Monday of a Thursday's week belongs to it,
      // both for today (left out) and for From (counted).
      name: 'weekly buckets with to on a Thursday',
      bucket: 'week',
      from: '2026-12-03',
      to: '2026-12-17',
      today: '2026-12-17',
      rows: [expense('2026-11-30', 100), expense('2026-12-07', 200), expense('2026-12-14', 700)],
      min: [100, 'Week of 11/30'],
      max: [200, 'Week of 12/7'],
      averages: [200, 150, null, null, null],
    },
    {
      name: 'a range inside the current bucket has nothing to count',
      bucket: 'year',
      from: '2026-02-01',
      to: '2026-12-17',
      today: '2026-12-17',
      rows: [expense('2026-01-01', 100)],
      min: null,
      max: null,
      averages: [null, null, null, null, null],
    },
  ];

  it.each(cases)('$name', (c) => {
    const s = statistics(c.rows, { from: c.from, to: c.to, bucket: c.bucket }, c.today).expense;
    const shown = (x: { cents: number; period: string } | null) => (x ? [x.cents, periodLabel(x.period, c.bucket, 'en-US')] : null);
    expect(shown(s.min)).toEqual(c.min);
    expect(shown(s.max)).toEqual(c.max);
    expect(s.averages).toEqual(c.averages);
  });

  it('keeps income and expense apart', () => {
    const s = statistics([{ period: '2025-05-01', incomeCents: 1000, expenseCents: 0 }], { from: '2025-01-01', to: '2025-06-01', bucket: 'month' }, '2025-06-10');
    expect(s.income.max?.cents).toBe(1000);
    expect(s.expense.max).toBeNull();
  });

  it("averages the form's history over every bucket of the window", () => {
    const range = { from: '2025-01-01', to: '2025-06-15', bucket: 'month' as const };
    expect(historyTiles([expense('2025-02-01', 100), expense('2025-04-01', 400)], range, '2025-06-15', 'expense')).toEqual({ min: 100, max: 400, avg: 100 });
    expect(historyTiles([], range, '2025-06-15', 'income')).toEqual({ min: null, max: null, avg: null });
    expect(historyTiles([], { ...range, from: '2025-06-02' }, '2025-06-15', 'expense')).toBeNull();
  });
});

describe('period labels', () => {
  it.each([
    ['day', '2025-01-05', 'Jan 5'],
    ['week', '2025-01-06', 'Week of 1/6'],
    ['month', '2025-04-01', 'Apr 2025'],
    ['year', '2025-01-01', '2025'],
  ] as const)('%s %s reads %s', (bucket, period, label) => {
    expect(periodLabel(period, bucket, 'en-US')).toBe(label);
  });
});

describe('chart kind', () => {
  const stack = (id: string): Stack => ({ id, name: id, sortOrder: 0, hasFavicon: false, version: 1 });
  const env = (id: string, stackId: string, more: Partial<Envelope> = {}): Envelope => ({
    id,
    stackId,
    name: id,
    balanceCents: 0,
    isArchived: false,
    isEmpty: true,
    hasFavicon: false,
    version: 1,
    ...more,
  });
  const stacks = [stack('sys'), stack('home'), stack('old')];
  const envelopes = [
    env('income', 'sys', { systemKind: 'income' }),
    env('expense', 'sys', { systemKind: 'expense' }),
    env('rent', 'home'),
    env('gone', 'old', { isArchived: true }),
  ];

  it.each([
    ['the whole book', '', undefined, 'both'],
    ['the Income envelope', 'income', undefined, 'income'],
    ['another envelope', 'rent', undefined, 'expense'],
    ['the stack holding Income', 'stack:sys', undefined, 'both'],
    ['another stack', 'stack:home', undefined, 'expense'],
    ['an archived envelope, which is not offered', 'gone', undefined, 'both'],
    ['the focused envelope over the stored choice', 'stack:sys', 'rent', 'expense'],
  ] as const)('%s', (_, value, focused, kind) => {
    expect(chartKind(chartSelection(value, focused, stacks, envelopes), envelopes)).toBe(kind);
  });

  it('a stack of archived envelopes has none to chart', () => {
    expect(stackEnvelopeIds(stack('old'), envelopes)).toEqual([]);
  });
});
