// West of Greenwich a date read as UTC midnight names the day before.
const zone = process.env.TZ;
process.env.TZ = 'America/Los_Angeles';

import { afterAll, describe, expect, it } from 'vitest';
import { badgeText, bellTitle, dueDateOf, dueLine, isOverdue, reminderTarget } from './reminders';

afterAll(() => (zone === undefined ? delete process.env.TZ : (process.env.TZ = zone)));

describe('the bell', () => {
  it.each([
    [0, '', 'Notifications'],
    [1, '1', 'Notifications (1 waiting)'],
    [99, '99', 'Notifications (99 waiting)'],
    [100, '99+', 'Notifications (100 waiting)'],
    [120, '99+', 'Notifications (120 waiting)'],
  ])('%i waiting: badge %j, title %j', (count, badge, title) => {
    expect(badgeText(count)).toBe(badge);
    expect(bellTitle(count)).toBe(title);
  });
});

describe('due dates', () => {
  // A quarter past midnight, local time, on 10 March 2026.
  const now = new Date(2026, 2, 10, 0, 15);
  it.each([
    ['2026-03-09', true],
    ['2026-03-10', false],
    ['2026-03-11', false],
    ['2025-12-31', true],
  ])('%s is overdue: %s', (due, overdue) => {
    expect(isOverdue(due, now)).toBe(overdue);
  });

  it('are local calendar dates, with missing parts counting as 1970, 1 and 1', () => {
    expect(dueLine({ kind: 'payment_reminder', dueDate: '2026-03-01' }, 'en-US')).toBe('Payment due March 1, 2026');
    expect(dueLine({ kind: 'statement_reminder', dueDate: '2026-12-31' }, 'en-US')).toBe('Statement expected December 31, 2026');
    expect(dueDateOf('2026').toDateString()).toBe(new Date(2026, 0, 1).toDateString());
    expect(dueDateOf('').toDateString()).toBe(new Date(1970, 0, 1).toDateString());
  });
});

it('a statement reminder opens the reconciliation page, a payment reminder the register', () => {
  expect(reminderTarget({ kind: 'statement_reminder', accountId: 'a/1' })).toMatchObject({ name: 'account-reconcile', href: '/accounts/a%2F1/reconcile' });
  expect(reminderTarget({ kind: 'payment_reminder', accountId: 'a1' })).toMatchObject({ name: 'account-register', href: '/accounts/a1', params: { id: 'a1' } });
});
