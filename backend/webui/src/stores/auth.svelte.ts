// The server's public configuration and the signed-in user. The navigation
// guard decides everything from this store; nothing of it is kept in the
// browser (the session is the server's cookie). Signing out also forgets the
// forms this browser kept of the person's when a session ended.
import { ApiError } from '../lib/api';
import { forgetDrafts } from '../lib/formDrafts';
import { authApi, type AuthConfig, type Credentials, type SecondFactorChallenge, type User } from '../api/auth';

export type AuthApi = Pick<typeof authApi, 'getConfig' | 'me' | 'login' | 'loginCode' | 'setup' | 'logout'>;

/**
 * The sign-in answered with a session, but the next request came without it:
 * the browser refused the cookie. The server marks it Secure by default, and a
 * browser keeps such a cookie only from an HTTPS page (or the loopback address).
 */
export class SessionNotKeptError extends Error {
  constructor() {
    super(
      'You signed in, but this browser did not keep the session cookie, so you are still signed out. ' +
        'The server sends that cookie only over HTTPS: open Zorvane at its https:// address, or, on a trusted home network, ' +
        'start the server with SESSION_COOKIE_SECURE=false.',
    );
    this.name = 'SessionNotKeptError';
  }
}

function isChallenge(body: unknown): body is SecondFactorChallenge {
  return typeof body === 'object' && body !== null && (body as Record<string, unknown>)['needsSecondFactor'] === true;
}

export class AuthStore {
  user = $state<User | null>(null);
  config = $state<AuthConfig | null>(null);
  initialized = $state(false);

  constructor(private readonly calls: AuthApi = authApi) {}

  get setupRequired(): boolean {
    return this.config?.setupRequired === true;
  }
  get isDesktop(): boolean {
    return this.config?.appMode === 'desktop';
  }
  get isAdmin(): boolean {
    return this.user?.role === 'admin';
  }
  get mustChangePassword(): boolean {
    return this.user?.mustChangePassword === true;
  }
  get secondFactorRequired(): boolean {
    return this.user?.secondFactorRequired === true;
  }
  get enrolmentSuggested(): boolean {
    return this.user?.enrolmentSuggested === true;
  }

  /** Loads the configuration and the user once per page load; a failure leaves it to be tried again. */
  async bootstrap(): Promise<void> {
    if (this.initialized) return;
    // Both questions at once: on a slow link the first page waits for one round trip, not two.
    const [config] = await Promise.all([this.calls.getConfig(), this.refresh()]);
    this.config = config;
    this.initialized = true;
  }

  async refresh(): Promise<void> {
    try {
      this.user = await this.calls.me();
    } catch (err) {
      if (err instanceof ApiError && err.status === 401) this.user = null;
      else throw err;
    }
  }

  /**
   * Asks for the user again right after a sign-in: a 401 means the browser
   * dropped the new session cookie. Other failures say nothing about the
   * cookie and are left to the next page.
   */
  private async confirmSession(): Promise<void> {
    try {
      await this.calls.me();
    } catch (err) {
      if (!(err instanceof ApiError && err.status === 401)) return;
      this.user = null;
      throw new SessionNotKeptError();
    }
  }

  /** Signs in with a password; answers the second-factor challenge when one is asked for. */
  async login(credentials: Credentials): Promise<SecondFactorChallenge | null> {
    let user: User;
    try {
      user = await this.calls.login(credentials);
    } catch (err) {
      if (err instanceof ApiError && err.status === 401 && isChallenge(err.body)) return err.body;
      throw err;
    }
    this.user = user;
    await this.confirmSession();
    return null;
  }

  async loginWithCode(code: string, remember: boolean): Promise<void> {
    this.user = await this.calls.loginCode(code, remember);
    await this.confirmSession();
  }

  async setup(credentials: Credentials): Promise<void> {
    this.user = await this.calls.setup(credentials);
    this.config = await this.calls.getConfig();
    await this.confirmSession();
  }

  /** Signs out; what this browser kept of the person's forms goes too. */
  async logout(): Promise<void> {
    await this.calls.logout();
    if (this.user) forgetDrafts(this.user.id);
    this.user = null;
  }

  /** The session ended on the server: forget the user without asking. */
  sessionEnded(): void {
    this.user = null;
  }
}

let instance: AuthStore | undefined;

export function useAuth(): AuthStore {
  return (instance ??= new AuthStore());
}
