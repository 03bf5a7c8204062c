// The calls of a desktop installation: the passphrase lock and the local
// e-mail settings. A server installation answers 404 to all of them.
import { api } from '../lib/api';

export interface LockStatus {
  passphraseSet: boolean;
  unlocked: boolean;
  /** Present when the settings file exists but cannot be read: which file, and why. */
  unreadable?: string;
}

export interface EmailSettings {
  configured: boolean;
  passphraseSet: boolean;
  host?: string;
  port?: number;
  username?: string;
  fromAddress?: string;
  passwordSet: boolean;
}

export const desktopApi = {
  lockStatus: () => api.get<LockStatus>('/desktop/lock-status'),
  unlock: (passphrase: string) => api.post<void>('/desktop/unlock', { passphrase }),
  /** `currentPassphrase` only when one is set: the server refuses it otherwise. */
  setPassphrase: (passphrase: string, currentPassphrase?: string) => api.post<void>('/desktop/passphrase', { passphrase, currentPassphrase }),
  removePassphrase: (passphrase: string) => api.deleteWithBody<void>('/desktop/passphrase', { passphrase }),
  emailSettings: () => api.get<EmailSettings>('/settings/email'),
  saveEmailSettings: (form: unknown) => api.put<EmailSettings>('/settings/email', form),
  removeEmailSettings: () => api.delete<void>('/settings/email'),
  testEmail: () => api.post<void>('/settings/email/test'),
};
