import { describe, expect, it, vi } from 'vitest';
import type { NotificationPreferences, NotificationsCalls, Reminder } from '../api/notifications';
import { ApiError } from '../lib/api';
import { NotificationsStore } from './notifications.svelte';

const reminder = (id: string): Reminder => ({
  id,
  kind: 'statement_reminder',
  dueDate: '2026-03-01',
  createdAt: '2026-03-01T06:00:00Z',
  accountId: 'acc-' + id,
  accountName: 'Card',
  accountType: 'credit_card',
  accountHasFavicon: false,
  bookId: 'book-1',
});
const prefs = (showOnSignin: boolean): NotificationPreferences => ({ showOnSignin, emailEnabled: false, emailAvailable: false });

function calls(list: Reminder[], over: Partial<NotificationsCalls> = {}) {
  const base = {
    list: vi.fn(async () => list),
    unreadCount: vi.fn(async () => ({ count: list.length })),
    dismiss: vi.fn(async () => undefined),
    dismissAll: vi.fn(async () => ({ dismissed: list.length })),
    preferences: vi.fn(async () => prefs(true)),
    savePreferences: vi.fn(async (showOnSignin: boolean) => prefs(showOnSignin)),
    schedule: vi.fn(async () => []),
    deliveries: vi.fn(async () => []),
  } satisfies NotificationsCalls;
  return Object.assign(base, over) as typeof base;
}

describe('the count poll', () => {
  it('fetches the list first, then only when the count differs from the list held', async () => {
    const c = calls([reminder('a'), reminder('b')]);
    const s = new NotificationsStore(c);
    await s.refreshCount();
    expect(c.list).toHaveBeenCalledTimes(1);
    expect(s.unreadCount).toBe(2);
    await s.refreshCount();
    expect(c.list).toHaveBeenCalledTimes(1);
    c.unreadCount.mockResolvedValueOnce({ count: 3 });
    await s.refreshCount();
    expect(c.list).toHaveBeenCalledTimes(2);
  });

  it('swallows failures and leaves the list as it was', async () => {
    const c = calls([reminder('a')]);
    const s = new NotificationsStore(c);
    await s.fetch();
    c.unreadCount.mockRejectedValueOnce(new TypeError('Failed to fetch'));
    await expect(s.refreshCount()).resolves.toBeUndefined();
    c.unreadCount.mockResolvedValueOnce({ count: 0 });
    c.list.mockRejectedValueOnce(new ApiError(500, 'boom', {}));
    await expect(s.refreshCount()).resolves.toBeUndefined();
    expect(s.items.map((r) => r.id)).toEqual(['a']);
  });
});

describe('dismissing', () => {
  it('removes at once, and a failed request does not bring the reminder back', async () => {
    const c = calls([reminder('a'), reminder('b')], { dismiss: vi.fn(() => Promise.reject(new ApiError(500, 'boom', {}))) });
    const s = new NotificationsStore(c);
    await s.fetch();
    const done = s.dismiss('a');
    expect(s.items.map((r) => r.id)).toEqual(['b']);
    await done;
    expect(s.items.map((r) => r.id)).toEqual(['b']);
    await s.dismissAll();
    expect([s.hasUnread, c.dismissAll.mock.calls.length]).toEqual([false, 1]);
  });
});

describe('opening the panel by itself', () => {
  it.each([
    ['asked for, with reminders', prefs(true), [reminder('a')], true],
    ['asked for, nothing waiting', prefs(true), [], false],
    ['not asked for', prefs(false), [reminder('a')], false],
  ])('%s: %s', async (_, p, list, open) => {
    const s = new NotificationsStore(calls(list, { preferences: vi.fn(async () => p) }));
    expect(await s.loadForPresentation()).toBe(open);
    expect(s.loaded).toBe(true);
  });

  it('is tried once per page load', async () => {
    const c = calls([reminder('a')]);
    const s = new NotificationsStore(c);
    expect(await s.loadForPresentation()).toBe(true);
    expect(await s.loadForPresentation()).toBe(false);
    expect(c.list).toHaveBeenCalledTimes(1);
  });

  it('uses the preferences already read', async () => {
    const c = calls([reminder('a')]);
    const s = new NotificationsStore(c);
    await s.fetchPreferences();
    await s.loadForPresentation();
    expect(c.preferences).toHaveBeenCalledTimes(1);
  });

  it('answers no to a failed answer of the server, and passes other failures on', async () => {
    const refused = new NotificationsStore(calls([], { preferences: vi.fn(() => Promise.reject(new ApiError(500, 'boom', {}))) }));
    expect(await refused.loadForPresentation()).toBe(false);
    const offline = new NotificationsStore(calls([], { list: vi.fn(() => Promise.reject(new TypeError('Failed to fetch'))) }));
    await expect(offline.loadForPresentation()).rejects.toBeInstanceOf(TypeError);
  });
});

describe('one page load', () => {
  it('reads the preferences once for the layout and the settings page, and again after a failure', async () => {
    const c = calls([]);
    const s = new NotificationsStore(c);
    await Promise.all([s.loadForPresentation(), s.ensurePreferences()]);
    await s.ensurePreferences();
    expect(c.preferences).toHaveBeenCalledTimes(1);

    const failing = calls([], { preferences: vi.fn().mockRejectedValueOnce(new ApiError(500, 'down', null)).mockResolvedValue(prefs(false)) });
    const t = new NotificationsStore(failing);
    await expect(t.ensurePreferences()).rejects.toThrow('down');
    expect(await t.ensurePreferences()).toEqual(prefs(false));
  });
});
