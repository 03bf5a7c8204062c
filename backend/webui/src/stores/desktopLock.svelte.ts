// The desktop passphrase lock and the desktop e-mail settings. In server mode
// the lock routes do not exist: a 404 marks the lock as not applicable.
import { ApiError } from '../lib/api';
import { desktopApi, type EmailSettings, type LockStatus } from '../api/desktop';

export type DesktopApi = Pick<typeof desktopApi, 'lockStatus' | 'unlock' | 'setPassphrase' | 'removePassphrase' | 'emailSettings'>;

const notFound = (err: unknown) => err instanceof ApiError && err.status === 404;

export class DesktopLockStore {
  applicable = $state(false);
  passphraseSet = $state(false);
  unlocked = $state(true);
  emailSettings = $state<EmailSettings | null>(null);
  checked = $state(false);
  /** Which settings file cannot be read and why; empty while it reads. */
  unreadable = $state('');

  constructor(private readonly calls: DesktopApi = desktopApi) {}

  /** True while the lock screen must cover the window. */
  get locked(): boolean {
    return this.applicable && this.passphraseSet && !this.unlocked;
  }

  async check(): Promise<LockStatus | null> {
    try {
      const status = await this.calls.lockStatus();
      this.applicable = true;
      this.passphraseSet = status.passphraseSet;
      this.unlocked = status.unlocked;
      this.unreadable = status.unreadable ?? '';
      return status;
    } catch (err) {
      if (!notFound(err)) throw err;
      this.applicable = false;
      this.unlocked = true;
      return null;
    } finally {
      this.checked = true;
    }
  }

  /** Any 423 answer: the lock is closed, whatever was on screen. */
  markLocked(): void {
    this.applicable = true;
    this.passphraseSet = true;
    this.unlocked = false;
  }

  async unlock(passphrase: string): Promise<void> {
    try {
      await this.calls.unlock(passphrase);
    } catch (err) {
      // The file may have become unreadable, or readable again, since the last look.
      if (err instanceof ApiError && err.status === 409) await this.check().catch(() => undefined);
      throw err;
    }
    this.unlocked = true;
    this.passphraseSet = true;
    this.unreadable = '';
  }

  async setPassphrase(passphrase: string, currentPassphrase?: string): Promise<void> {
    await this.calls.setPassphrase(passphrase, currentPassphrase);
    this.passphraseSet = true;
    this.unlocked = true;
  }

  async removePassphrase(passphrase: string): Promise<void> {
    await this.calls.removePassphrase(passphrase);
    this.passphraseSet = false;
    this.unlocked = true;
    this.emailSettings = null;
  }

  async fetchEmailSettings(): Promise<void> {
    try {
      this.emailSettings = await this.calls.emailSettings();
      this.applicable = true;
    } catch (err) {
      if (!notFound(err)) throw err;
      this.applicable = false;
      this.emailSettings = null;
    }
  }
}

let instance: DesktopLockStore | undefined;

export function useDesktopLock(): DesktopLockStore {
  return (instance ??= new DesktopLockStore());
}
