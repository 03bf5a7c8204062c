// Reminders as the signed-in user sees them: the waiting ones behind the bell,
// their own preferences, and the household's upcoming reminders and recent
// e-mail deliveries.
import {
  notificationsApi,
  type NotificationPreferences,
  type NotificationsCalls,
  type Reminder,
  type ReminderDelivery,
  type ScheduledReminder,
} from '../api/notifications';
import { ApiError } from '../lib/api';
import { SharedRead } from '../lib/sharedRead';

export class NotificationsStore {
  /** The waiting reminders, in the server's order. */
  items = $state<Reminder[]>([]);
  /** True once `items` came from the server. */
  loaded = $state(false);
  preferences = $state<NotificationPreferences | null>(null);
  schedule = $state<ScheduledReminder[]>([]);
  deliveries = $state<ReminderDelivery[]>([]);
  // The panel opens by itself at most once per page load.
  #presented = false;

  constructor(private readonly calls: NotificationsCalls = notificationsApi) {}

  /** The bell's number is the list held, never a separate count. */
  get unreadCount(): number {
    return this.items.length;
  }
  get hasUnread(): boolean {
    return this.items.length > 0;
  }

  async fetch(): Promise<void> {
    this.items = (await this.calls.list()) ?? [];
    this.loaded = true;
  }

  /** Fetches the list only when the server's count says it changed. Never fails. */
  async refreshCount(): Promise<void> {
    try {
      const { count } = await this.calls.unreadCount();
      if (this.loaded && count === this.items.length) return;
      await this.fetch();
    } catch {
      // A failed poll leaves the bell as it was.
    }
  }

  /** Gone from the list at once; a failed request is not retried (the next fetch brings it back). */
  async dismiss(id: string): Promise<void> {
    this.items = this.items.filter((r) => r.id !== id);
    await this.calls.dismiss(id).catch(() => undefined);
  }

  async dismissAll(): Promise<void> {
    this.items = [];
    await this.calls.dismissAll().catch(() => undefined);
  }

  /**
   * Whether the panel should open by itself: once per page load, when the
   * user asked for it and reminders wait. A failed answer of the server
   * counts as no; other failures reach the caller.
   */
  async loadForPresentation(): Promise<boolean> {
    if (this.#presented) return false;
    this.#presented = true;
    try {
      const prefs = await this.ensurePreferences();
      await this.fetch();
      return prefs.showOnSignin && this.items.length > 0;
    } catch (err) {
      if (err instanceof ApiError) return false;
      throw err;
    }
  }

  #firstPreferences = new SharedRead(() => this.fetchPreferences());

  /** The preferences held, else this page load's one read of them (the layout's and the settings page's). */
  ensurePreferences(): Promise<NotificationPreferences> {
    return this.preferences ? Promise.resolve(this.preferences) : this.#firstPreferences.get();
  }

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
