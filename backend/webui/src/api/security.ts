// The /security calls of the signed-in user.
import { api } from '../lib/api';

export interface SessionEntry {
  id: string;
  createdAt: string;
  lastSeenAt: string;
  ip?: string;
  userAgent?: string;
  current: boolean;
}

export interface RememberedBrowser {
  id: string;
  createdAt: string;
  lastUsedAt: string;
  expiresAt: string;
  ip?: string;
  userAgent?: string;
}

export interface FactorState {
  totp: boolean;
  email: boolean;
  emailAvailable: boolean;
  recoveryCodesLeft: number;
  required: boolean;
  totpNeedsReenrolment?: boolean;
}

export interface SigninEntry {
  at: string;
  outcome: string;
  ip?: string;
  userAgent?: string;
}

export interface EmailChange {
  newEmail: string;
  expiresAt: string;
  emailSent?: boolean;
  emailError?: string;
}

type RecoveryCodes = { recoveryCodes: string[] } | undefined;

export const securityApi = {
  listSessions: () => api.get<SessionEntry[]>('/security/sessions'),
  signOutEverywhereElse: () => api.delete<void>('/security/sessions/others'),
  changePassword: (current: string, next: string) => api.post<void>('/security/password', { current, new: next }),
  listRemembered: () => api.get<RememberedBrowser[]>('/security/remembered'),
  forgetRemembered: (id: string) => api.delete<void>('/security/remembered/' + encodeURIComponent(id)),
  factors: () => api.get<FactorState>('/security/factors'),
  beginTotp: () => api.post<{ secret: string; uri: string }>('/security/factors/totp/begin'),
  confirmTotp: (code: string) => api.post<RecoveryCodes>('/security/factors/totp/confirm', { code }),
  beginEmail: () => api.post<void>('/security/factors/email/begin'),
  confirmEmail: (code: string) => api.post<RecoveryCodes>('/security/factors/email/confirm', { code }),
  dismissEnrolmentPrompt: () => api.post<void>('/security/factors/prompt/dismiss'),
  removeFactor: (kind: string, password: string) => api.deleteWithBody<void>('/security/factors/' + encodeURIComponent(kind), { password }),
  replaceRecoveryCodes: (password: string) => api.post<{ recoveryCodes: string[] }>('/security/recovery-codes', { password }),
  mySignins: () => api.get<SigninEntry[]>('/security/signins'),
  startEmailChange: (newEmail: string, currentPassword: string) => api.post<EmailChange>('/security/email', { newEmail, currentPassword }),
  outstandingEmailChange: () => api.get<EmailChange>('/security/email'),
  cancelEmailChange: () => api.delete<void>('/security/email'),
};

/** The text of the downloadable recovery-code file. */
export function recoveryCodeFile(email: string, codes: string[]): string {
  return ['Zorvane recovery codes for ' + email, 'Each works once. Keep them somewhere safe.', '', ...codes].join('\n') + '\n';
}

export const recoveryCodeFileName = 'zorvane-recovery-codes.txt';
