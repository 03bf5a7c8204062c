// The calls of reminders: the signed-in user's reminder preferences, and the
// household's reminder schedule and e-mail deliveries.
import { api } from '../lib/api';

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
  preferences: () => api.get<NotificationPreferences>('/notifications/preferences'),
  savePreferences: (showOnSignin: boolean, emailEnabled: boolean) =>
    api.put<NotificationPreferences>('/notifications/preferences', { showOnSignin, emailEnabled }),
  schedule: () => api.get<ScheduledReminder[]>('/notifications/schedule'),
  deliveries: () => api.get<ReminderDelivery[]>('/notifications/deliveries'),
};

export type NotificationsCalls = typeof notificationsApi;
