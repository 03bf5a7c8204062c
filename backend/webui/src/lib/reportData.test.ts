const zone = process.env.TZ;
process.env.TZ = 'America/Los_Angeles';

import { afterAll, describe, expect, it } from 'vitest';
import type { AccountReportRow, EnvelopeReportRow } from '../api/reports';
import { breakdownSlices, groupRows, groupTotals, incomeVsExpense, monthLabel, trendSeries } from './reportData';

// The test files after this one in the same worker run in the zone they started in.
afterAll(() => (zone === undefined ? delete process.env.TZ : (process.env.TZ = zone)));

const acct = (period: string, accountId: string, institution: string | undefined, incomeCents: number, expenseCents: number): AccountReportRow => ({
  period,
  accountId,
  accountName: accountId.toUpperCase(),
  ...(institution ? { institution } : {}),
  incomeCents,
  expenseCents,
});
const env = (period: string, envelopeId: string, stackId: string | undefined, expenseCents: number, incomeCents = 0): EnvelopeReportRow => ({
  period,
  envelopeId,
  envelopeName: envelopeId,
  ...(stackId ? { stackId, stackName: 'Stack ' + stackId } : {}),
  incomeCents,
  expenseCents,
});

describe('report grouping', () => {
  const byAccount = [acct('2025-01-01', 'a', 'Bank', 500, 100), acct('2025-01-01', 'b', undefined, 0, 50), acct('2025-02-01', 'a', 'Bank', 0, 20)];
  const byEnvelope = [env('2025-01-01', 'food', 's1', 80), env('2025-01-01', 'misc', undefined, 70), env('2025-02-01', 'food', 's1', 20)];

  it.each([
    ['account', [['a', 'A', 500, 120, 380], ['b', 'B', 0, 50, -50]]],
    ['institution', [['Bank', 'Bank', 500, 120, 380], ['__none__', 'No institution', 0, 50, -50]]],
    ['envelope', [['food', 'food', 0, 100, -100], ['misc', 'misc', 0, 70, -70]]],
    ['stack', [['s1', 'Stack s1', 0, 100, -100], ['__none__', 'Ungrouped', 0, 70, -70]]],
  ] as const)('by %s sums every period per group', (groupBy, expected) => {
    const totals = groupTotals(groupRows(groupBy, byAccount, byEnvelope));
    expect(totals.map((t) => [t.groupId, t.groupLabel, t.incomeCents, t.expenseCents, t.netCents])).toEqual(expected);
  });

  it('income against expense per month, in month order, over every account', () => {
    const rows = [acct('2025-02-01', 'a', undefined, 0, 20), ...byAccount.slice(0, 2)];
    expect(incomeVsExpense(rows)).toEqual([
      { period: '2025-01-01', incomeCents: 500, expenseCents: 150 },
      { period: '2025-02-01', incomeCents: 0, expenseCents: 20 },
    ]);
    expect(monthLabel('2025-02-01', 'en-US')).toBe('Feb 2025');
  });
});

describe('doughnut and trend', () => {
  // Ten groups spending 100, 200, ... 1000, and one that only earned.
  const rows = Array.from({ length: 10 }, (_, i) => env(i % 2 ? '2025-02-01' : '2025-01-01', 'e' + (i + 1), undefined, (i + 1) * 100));
  rows.push(env('2025-01-01', 'pay', undefined, 0, 5000));
  const grouped = groupRows('envelope', [], rows);
  const totals = groupTotals(grouped);

  it('shows eight slices, largest first, and "Other" with the rest', () => {
    const slices = breakdownSlices(totals);
    expect(slices.map((s) => [s.label, s.cents])).toEqual([
      ['e10', 1000],
      ['e9', 900],
      ['e8', 800],
      ['e7', 700],
      ['e6', 600],
      ['e5', 500],
      ['e4', 400],
      ['e3', 300],
      ['Other', 300],
    ]);
    expect(totals).toHaveLength(11);
  });

  it('draws five lines and sums every other spending group into "Other" per period', () => {
    const trend = trendSeries(grouped, totals);
    expect(trend.periods).toEqual(['2025-01-01', '2025-02-01']);
    expect(trend.lines.map((l) => [l.label, l.cents])).toEqual([
      ['e10', [0, 1000]],
      ['e9', [900, 0]],
      ['e8', [0, 800]],
      ['e7', [700, 0]],
      ['e6', [0, 600]],
      ['Other', [100 + 300 + 500, 200 + 400]],
    ]);
  });

  it('has no "Other" line with five or fewer spending groups', () => {
    const few = groupRows('envelope', [], rows.slice(0, 3));
    expect(trendSeries(few, groupTotals(few)).lines.map((l) => l.label)).toEqual(['e3', 'e2', 'e1']);
  });
});
