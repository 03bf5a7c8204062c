// The server's public configuration and the signed-in user. The navigation
// guard decides everything from this store; nothing of it is kept in the
// browser (the session is the server's cookie).
import { ApiError } from '../lib/api';
import { authApi, type AuthConfig, type Credentials, type SecondFactorChallenge, type User } from '../api/auth';

export type AuthApi = Pick<typeof authApi, 'getConfig' | 'me' | 'login' | 'loginCode' | 'setup' | 'logout'>;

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
    this.config = await this.calls.getConfig();
    await this.refresh();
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

  /** Signs in with a password; answers the second-factor challenge when one is asked for. */
  async login(credentials: Credentials): Promise<SecondFactorChallenge | null> {
    try {
      this.user = await this.calls.login(credentials);
      return null;
    } catch (err) {
      if (err instanceof ApiError && err.status === 401 && isChallenge(err.body)) return err.body;
      throw err;
    }
  }

  async loginWithCode(code: string, remember: boolean): Promise<void> {
    this.user = await this.calls.loginCode(code, remember);
  }

  async setup(credentials: Credentials): Promise<void> {
    this.user = await this.calls.setup(credentials);
    this.config = await this.calls.getConfig();
  }

  async logout(): Promise<void> {
    await this.calls.logout();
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
