// The /auth calls.
import { api, apiBase } from '../lib/api';

export interface User {
  id: string;
  email: string;
  role: 'admin' | 'user' | string;
  mustChangePassword: boolean;
  secondFactorRequired: boolean;
  signInMethod?: string;
  enrolmentSuggested: boolean;
}

export interface FeedbackSettings {
  reportsEnabled: boolean;
  crashReportsEnabled: boolean;
  crashDsn: string;
  reportDsn: string;
  phoneCrashDsn: string;
  contact: string;
}

export interface AuthConfig {
  passwordEnabled: boolean;
  oidcEnabled: boolean;
  oidcDisplayName?: string;
  setupRequired: boolean;
  appMode: 'server' | 'desktop' | string;
  passwordMinLength?: number;
  version: string;
  siteUrl: string;
  installKind?: string;
  feedback?: FeedbackSettings;
}

/** The body of the 401 that asks for a second factor after the password. */
export interface SecondFactorChallenge {
  needsSecondFactor: true;
  methods: string[];
  emailSent: boolean;
  emailError?: string;
  expiresAt: string;
}

export interface SessionRecord {
  idleExpiresAt: string;
  expiresAt: string;
  now: string;
}

export interface Credentials {
  email: string;
  password: string;
}

export const authApi = {
  getConfig: () => api.get<AuthConfig>('/auth/config'),
  setup: (c: Credentials) => api.post<User>('/auth/setup', c),
  login: (c: Credentials) => api.post<User>('/auth/login', c),
  loginCode: (code: string, remember: boolean) => api.post<User>('/auth/login/code', { code, remember }),
  resendLoginCode: () => api.post<void>('/auth/login/code/resend'),
  logout: () => api.post<void>('/auth/logout'),
  me: () => api.get<User>('/auth/me'),
  session: () => api.get<SessionRecord | undefined>('/auth/session'),
  extendSession: () => api.post<SessionRecord | undefined>('/auth/session/extend'),
  /**
   * The single sign-on start; the server brings the browser back to `redirect` (a path of this site).
   * A sign-on from an invitation's page takes its `invitation` token along.
   */
  oidcLoginUrl: (redirect = '/', invitation = '') => {
    const query = new URLSearchParams();
    if (redirect !== '/') query.set('redirect', redirect);
    if (invitation) query.set('invitation', invitation);
    const q = query.toString();
    return apiBase + '/auth/oidc/login' + (q ? '?' + q : '');
  },
  confirmEmailChange: (token: string) => api.post<{ email: string }>('/auth/email-changes/accept', { token }),
  lookupInvitation: (token: string) => api.get<{ email: string }>('/auth/invitations/' + encodeURIComponent(token)),
  acceptInvitation: (token: string, password: string) => api.post<User>('/auth/invitations/accept', { token, password }),
};

/** The shortest password the set-up and password pages accept. */
export function passwordMinLength(config: AuthConfig | null | undefined): number {
  return config?.passwordMinLength ?? 12;
}

export function passwordHint(min: number): string {
  return 'At least ' + min + ' characters, and not a commonly used password.';
}
