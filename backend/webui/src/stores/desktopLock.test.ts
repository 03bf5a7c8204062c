import { describe, expect, it, vi } from 'vitest';
import { ApiError } from '../lib/api';
import { DesktopLockStore, type DesktopApi } from './desktopLock.svelte';

function calls(over: Partial<DesktopApi> = {}): DesktopApi {
  return {
    lockStatus: vi.fn(async () => ({ passphraseSet: true, unlocked: false })),
    unlock: vi.fn(async () => undefined),
    setPassphrase: vi.fn(async () => undefined),
    removePassphrase: vi.fn(async () => undefined),
    emailSettings: vi.fn(async () => ({ configured: true, passphraseSet: true, passwordSet: true })),
    ...over,
  };
}

const notFound = () => Promise.reject(new ApiError(404, 'not found', { error: 'not found' }));

describe('desktop lock store', () => {
  it('a desktop with a passphrase starts locked; unlocking opens it', async () => {
    const s = new DesktopLockStore(calls());
    expect(await s.check()).toEqual({ passphraseSet: true, unlocked: false });
    expect([s.checked, s.locked]).toEqual([true, true]);
    await s.unlock('pass');
    expect(s.locked).toBe(false);
  });

  it('in server mode the lock does not apply, not even for the e-mail settings', async () => {
    const s = new DesktopLockStore(calls({ lockStatus: vi.fn(notFound), emailSettings: vi.fn(notFound) }));
    expect(await s.check()).toBeNull();
    expect([s.applicable, s.unlocked, s.checked, s.locked]).toEqual([false, true, true, false]);
    s.emailSettings = { configured: true, passphraseSet: false, passwordSet: false };
    await s.fetchEmailSettings();
    expect([s.applicable, s.emailSettings]).toEqual([false, null]);
  });

  it('other failures propagate and leave the defaults, checked', async () => {
    const s = new DesktopLockStore(calls({ lockStatus: vi.fn(() => Promise.reject(new TypeError('Failed to fetch'))) }));
    await expect(s.check()).rejects.toBeInstanceOf(TypeError);
    expect([s.applicable, s.unlocked, s.checked, s.locked]).toEqual([false, true, true, false]);
  });

  it('an unreadable settings file is named until it reads again and the passphrase opens it', async () => {
    const message = 'the settings file /home/u/desktop-settings.json cannot be read: Is a directory';
    let unreadable = true;
    const s = new DesktopLockStore(
      calls({
        lockStatus: vi.fn(async () => (unreadable ? { passphraseSet: true, unlocked: false, unreadable: message } : { passphraseSet: true, unlocked: false })),
        unlock: vi.fn(async () => {
          if (unreadable) throw new ApiError(409, message, { error: message });
        }),
      }),
    );
    await s.check();
    expect([s.locked, s.unreadable]).toEqual([true, message]);
    await expect(s.unlock('pass')).rejects.toThrow(message);
    expect([s.locked, s.unreadable]).toEqual([true, message]);
    unreadable = false;
    await s.unlock('pass');
    expect([s.locked, s.unreadable]).toEqual([false, '']);
  });

  it('a 423 locks at once; removing the passphrase unlocks and forgets the e-mail settings', async () => {
    const s = new DesktopLockStore(calls());
    await s.fetchEmailSettings();
    s.markLocked();
    expect(s.locked).toBe(true);
    await s.removePassphrase('pass');
    expect([s.locked, s.passphraseSet, s.emailSettings]).toEqual([false, false, null]);
    await s.setPassphrase('new', '');
    expect([s.passphraseSet, s.unlocked]).toEqual([true, true]);
  });
});
