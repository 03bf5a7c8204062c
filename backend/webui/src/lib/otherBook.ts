// A reminder opens its account in the book that is open, while the server
// lists the reminders of every book of the household. When that account is
// in another book, the page it lands on names that book instead of saying
// the account was not found.
import { booksApi, type BooksCalls } from '../api/records';
import { useNotifications, type NotificationsStore } from '../stores/notifications.svelte';

/** For an account this book does not have: the text naming the book a waiting reminder places it in, if any. */
export async function otherBookText(
  accountId: string,
  notifications: NotificationsStore = useNotifications(),
  books: Pick<BooksCalls, 'list'> = booksApi,
): Promise<string | null> {
  try {
    if (!notifications.loaded) await notifications.fetch();
    const reminder = notifications.items.find((r) => r.accountId === accountId);
    if (!reminder) return null;
    const book = (await books.list())?.find((b) => b.id === reminder.bookId);
    if (!book || book.isActive) return null;
    return `This account is in the book "${book.name}", not in the book open now. Switch to "${book.name}" to see it.`;
  } catch {
    return null;
  }
}
