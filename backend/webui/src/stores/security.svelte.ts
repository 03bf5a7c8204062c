// The signed-in user's sessions, remembered browsers, second factors and
// sign-in history.
import { securityApi, type FactorState, type RememberedBrowser, type SessionEntry, type SigninEntry } from '../api/security';

export type SecurityApi = Pick<
  typeof securityApi,
  'listSessions' | 'listRemembered' | 'factors' | 'mySignins' | 'signOutEverywhereElse' | 'changePassword' | 'forgetRemembered'
>;

export class SecurityStore {
  sessions = $state<SessionEntry[]>([]);
  remembered = $state<RememberedBrowser[]>([]);
  factors = $state<FactorState | null>(null);
  signins = $state<SigninEntry[]>([]);
  loading = $state(false);

  constructor(private readonly calls: SecurityApi = securityApi) {}

  async fetchSessions(): Promise<void> {
    this.sessions = await this.calls.listSessions();
  }
  async fetchRemembered(): Promise<void> {
    this.remembered = await this.calls.listRemembered();
  }
  async fetchFactors(): Promise<void> {
    this.factors = await this.calls.factors();
  }
  async fetchSignins(): Promise<void> {
    this.signins = await this.calls.mySignins();
  }

  async fetchAll(): Promise<void> {
    this.loading = true;
    await Promise.allSettled([this.fetchSessions(), this.fetchRemembered(), this.fetchFactors(), this.fetchSignins()]);
    this.loading = false;
  }

  async signOutEverywhereElse(): Promise<void> {
    await this.calls.signOutEverywhereElse();
    await Promise.allSettled([this.fetchSessions(), this.fetchRemembered()]);
  }

  async changePassword(current: string, next: string): Promise<void> {
    await this.calls.changePassword(current, next);
    await this.fetchSessions().catch(() => {});
  }

  async forgetRemembered(id: string): Promise<void> {
    await this.calls.forgetRemembered(id);
    this.remembered = this.remembered.filter((r) => r.id !== id);
  }
}

let instance: SecurityStore | undefined;

export function useSecurity(): SecurityStore {
  return (instance ??= new SecurityStore());
}
