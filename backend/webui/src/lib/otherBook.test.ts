import { describe, expect, it, vi } from 'vitest';
import type { NotificationsCalls, Reminder } from '../api/notifications';
import { NotificationsStore } from '../stores/notifications.svelte';
import { otherBookText } from './otherBook';

const reminder = (accountId: string, bookId: string) => ({ id: 'n-' + accountId, kind: 'statement_reminder', accountId, bookId }) as Reminder;
const books = {
  list: vi.fn(async () => [
    { id: 'home', name: 'Home', isActive: true },
    { id: 'cabin', name: 'Cabin', isActive: false },
  ]),
};

function store(items: Reminder[]) {
  return new NotificationsStore({ list: vi.fn(async () => items) } as unknown as NotificationsCalls);
}

describe('an account of another book', () => {
  it.each([
    ['a reminder of another book', [reminder('a1', 'cabin')], 'This account is in the book "Cabin", not in the book open now. Switch to "Cabin" to see it.'],
    ['a reminder of the book open', [reminder('a1', 'home')], null],
    ['a book no longer listed', [reminder('a1', 'gone')], null],
    ['no reminder of that account', [reminder('a2', 'cabin')], null],
  ])('%s', async (_, items, text) => {
    expect(await otherBookText('a1', store(items), books)).toBe(text);
  });
});
