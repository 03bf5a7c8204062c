// The one navigation guard: it decides where a visitor may go from the
// server's public configuration and the signed-in user.

import type { GuardResult, RouteLocation } from './router';

export interface GuardConfig {
  setupRequired: boolean;
  appMode: 'server' | 'desktop' | string;
}

export interface GuardUser {
  mustChangePassword?: boolean;
  secondFactorRequired?: boolean;
  enrolmentSuggested?: boolean;
}

/** What the guard needs of the auth store. */
export interface GuardAuth {
  /** Loads the configuration and the user once per page load; throws on failure. */
  bootstrap(): Promise<void>;
  config(): GuardConfig;
  user(): GuardUser | null;
}

// A refused single sign-on's code follows the visitor between the set-up and
// sign-in pages, whichever the server sent the browser to.
function ssoQuery(to: RouteLocation): { query?: Record<string, string> } {
  const code = to.query['sso'];
  return code ? { query: { sso: code } } : {};
}

export function makeGuard(auth: GuardAuth) {
  return async (to: RouteLocation): Promise<GuardResult> => {
    await auth.bootstrap();
    const name = to.name;
    if (name === 'accept-invitation' || name === 'confirm-email-change') return true;
    const config = auth.config();
    if (config.setupRequired) return name === 'setup' ? true : { name: 'setup', ...ssoQuery(to) };
    const user = auth.user();
    if (name === 'setup') return user ? { name: 'dashboard' } : { name: 'login', ...ssoQuery(to) };
    if (config.appMode === 'desktop') return name === 'login' ? { name: 'dashboard' } : true;
    if (to.meta['requiresAuth'] && !user) return { name: 'login' };
    // A refused sign-on's words are shown even in a browser signed in as
    // someone else: it may have been another person signing on from here.
    if (name === 'login' && to.query['sso']) return true;
    if (name === 'login' && user) return { name: 'dashboard' };
    // A factor the server requires comes first: until one is enrolled the
    // server refuses every route but enrolment, the password change included.
    if (user?.secondFactorRequired) return name === 'enrol-second-factor' ? true : { name: 'enrol-second-factor' };
    if (user?.mustChangePassword) return name === 'change-password' ? true : { name: 'change-password' };
    if (user?.enrolmentSuggested && name !== 'enrol-second-factor') return { name: 'enrol-second-factor' };
    return true;
  };
}
