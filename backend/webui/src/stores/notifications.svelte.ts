// Reminders as the signed-in user sees them: their own preferences, and the
// household's upcoming reminders and recent e-mail deliveries.
import {
  notificationsApi,
  type NotificationPreferences,
  type NotificationsCalls,
  type ReminderDelivery,
  type ScheduledReminder,
} from '../api/notifications';

export class NotificationsStore {
  preferences = $state<NotificationPreferences | null>(null);
  schedule = $state<ScheduledReminder[]>([]);
  deliveries = $state<ReminderDelivery[]>([]);

  constructor(private readonly calls: NotificationsCalls = notificationsApi) {}

  async fetchPreferences(): Promise<NotificationPreferences> {
    const p = await this.calls.preferences();
    this.preferences = p;
    return p;
  }

  async savePreferences(showOnSignin: boolean, emailEnabled: boolean): Promise<NotificationPreferences> {
    const p = await this.calls.savePreferences(showOnSignin, emailEnabled);
    this.preferences = p;
    return p;
  }

  async fetchSchedule(): Promise<void> {
    this.schedule = (await this.calls.schedule()) ?? [];
  }

  async fetchDeliveries(): Promise<void> {
    this.deliveries = (await this.calls.deliveries()) ?? [];
  }
}

let instance: NotificationsStore | undefined;

export function useNotifications(): NotificationsStore {
  return (instance ??= new NotificationsStore());
}
