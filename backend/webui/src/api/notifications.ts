// The calls of reminders: the waiting reminders of the signed-in user, their
// reminder preferences, and the household's reminder schedule and e-mail
// deliveries.
import { api } from '../lib/api';

/** A waiting reminder; the server lists those of every book of the household. */
export interface Reminder {
  id: string;
  kind: 'statement_reminder' | 'payment_reminder' | string;
  dueDate: string;
  createdAt: string;
  accountId: string;
  accountName: string;
  accountInstitution?: string;
  accountType: string;
  accountHasFavicon: boolean;
  accountFaviconFetchedAt?: string;
  bookId: string;
}

export interface NotificationPreferences {
  showOnSignin: boolean;
  emailEnabled: boolean;
  emailAvailable: boolean;
  emailUnavailableReason?: string;
}

export interface ScheduledReminder {
  accountId: string;
  accountName: string;
  bookId?: string;
  kind: string;
  day: number;
  nextDueDate: string;
}

export interface ReminderDelivery {
  notificationId: string;
  accountName: string;
  recipientEmail: string;
  attemptedAt: string;
  succeeded: boolean;
  error?: string;
}

export const notificationsApi = {
  list: () => api.get<Reminder[]>('/notifications'),
  // A poll, not the user's doing: it must not keep the session alive.
  unreadCount: () => api.getBackground<{ count: number }>('/notifications/unread-count'),
  dismiss: (id: string) => api.post<void>(`/notifications/${encodeURIComponent(id)}/dismiss`),
  dismissAll: () => api.post<{ dismissed: number }>('/notifications/dismiss-all'),
  preferences: () => api.get<NotificationPreferences>('/notifications/preferences'),
  savePreferences: (showOnSignin: boolean, emailEnabled: boolean) =>
    api.put<NotificationPreferences>('/notifications/preferences', { showOnSignin, emailEnabled }),
  schedule: () => api.get<ScheduledReminder[]>('/notifications/schedule'),
  deliveries: () => api.get<ReminderDelivery[]>('/notifications/deliveries'),
};

export type NotificationsCalls = typeof notificationsApi;
