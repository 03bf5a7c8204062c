// How the bell and the panel show waiting reminders: the badge and title of
// the bell, the due line of a reminder and the page each one opens.
import type { Reminder } from '../api/notifications';

/** The badge's text: the count, or "99+" above 99; none at 0. */
export function badgeText(count: number): string {
  if (count <= 0) return '';
  return count > 99 ? '99+' : String(count);
}

/** The bell's title and accessible name, always with the full count. */
export function bellTitle(count: number): string {
  return count > 0 ? `Notifications (${count} waiting)` : 'Notifications';
}

/**
 * A due date as a local calendar date, read from its parts (missing parts
 * count as 1970, 1 and 1), never as a UTC time that would name the day before
 * west of Greenwich.
 */
export function dueDateOf(text: string): Date {
  const [y, m, d] = text.split('-').map((p) => Number.parseInt(p, 10));
  return new Date(Number.isFinite(y) ? y : 1970, (Number.isFinite(m) ? m : 1) - 1, Number.isFinite(d) ? d : 1);
}

/** Due before today (local midnight): its line takes the warning colour. */
export function isOverdue(dueDate: string, now: Date = new Date()): boolean {
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  return dueDateOf(dueDate).getTime() < today.getTime();
}

/** "Payment due" or "Statement expected", then the date with the month's full name. */
export function dueLine(r: Pick<Reminder, 'kind' | 'dueDate'>, locale?: string): string {
  const what = r.kind === 'payment_reminder' ? 'Payment due' : 'Statement expected';
  const when = dueDateOf(r.dueDate).toLocaleDateString(locale, { month: 'long', day: 'numeric', year: 'numeric' });
  return `${what} ${when}`;
}

export interface ReminderTarget {
  name: 'account-reconcile' | 'account-register';
  params: { id: string };
  href: string;
  title: string;
}

/** A statement reminder opens the account's reconciliation page, a payment reminder its register. */
export function reminderTarget(r: Pick<Reminder, 'kind' | 'accountId'>): ReminderTarget {
  const account = `/accounts/${encodeURIComponent(r.accountId)}`;
  if (r.kind === 'payment_reminder') {
    return { name: 'account-register', params: { id: r.accountId }, href: account, title: "Open this account's transactions" };
  }
  return { name: 'account-reconcile', params: { id: r.accountId }, href: `${account}/reconcile`, title: "Open this account's reconciliation page" };
}
