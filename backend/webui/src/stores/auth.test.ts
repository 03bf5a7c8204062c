import { describe, expect, it, vi } from 'vitest';
import { ApiError } from '../lib/api';
import { AuthStore, SessionNotKeptError, type AuthApi } from './auth.svelte';
import type { AuthConfig, User } from '../api/auth';

const config: AuthConfig = { passwordEnabled: true, oidcEnabled: false, setupRequired: false, appMode: 'server', version: '1', siteUrl: '' };
const user: User = { id: 'u1', email: 'ann@example.com', role: 'admin', mustChangePassword: false, secondFactorRequired: false, enrolmentSuggested: false };

function calls(over: Partial<AuthApi> = {}): AuthApi {
  return {
    getConfig: vi.fn(async () => config),
    me: vi.fn(async () => user),
    login: vi.fn(async () => user),
    loginCode: vi.fn(async () => user),
    setup: vi.fn(async () => user),
    logout: vi.fn(async () => undefined),
    ...over,
  };
}

describe('auth store', () => {
  it('bootstraps once; a 401 from me means nobody is signed in', async () => {
    const c = calls({ me: vi.fn(async () => Promise.reject(new ApiError(401, 'not authenticated', {}))) });
    const s = new AuthStore(c);
    await s.bootstrap();
    await s.bootstrap();
    expect(c.getConfig).toHaveBeenCalledTimes(1);
    expect(s.initialized).toBe(true);
    expect(s.user).toBeNull();
    expect([s.isAdmin, s.mustChangePassword, s.secondFactorRequired, s.enrolmentSuggested]).toEqual([false, false, false, false]);
  });

  it('a failed bootstrap stays uninitialised and is tried again', async () => {
    const me = vi.fn().mockRejectedValueOnce(new ApiError(500, 'Something went wrong', {})).mockResolvedValue(user);
    const s = new AuthStore(calls({ me }));
    await expect(s.bootstrap()).rejects.toBeInstanceOf(ApiError);
    expect(s.initialized).toBe(false);
    await s.bootstrap();
    expect(s.initialized).toBe(true);
    expect(s.isAdmin).toBe(true);
  });

  it('login answers the challenge of a 401 and rethrows any other failure', async () => {
    const challenge = { needsSecondFactor: true, methods: ['totp'], emailSent: false, expiresAt: 'x' };
    const login = vi
      .fn()
      .mockRejectedValueOnce(new ApiError(401, 'Unauthorized', challenge))
      .mockRejectedValueOnce(new ApiError(401, 'invalid credentials', { error: 'invalid credentials' }))
      .mockResolvedValueOnce(user);
    const s = new AuthStore(calls({ login }));
    expect(await s.login({ email: 'a', password: 'b' })).toEqual(challenge);
    expect(s.user).toBeNull();
    await expect(s.login({ email: 'a', password: 'b' })).rejects.toThrow('invalid credentials');
    expect(await s.login({ email: 'a', password: 'b' })).toBeNull();
    expect(s.user).toEqual(user);
  });

  it('set-up reads the configuration again; sign-out and session end forget the user', async () => {
    const getConfig = vi.fn().mockResolvedValueOnce({ ...config, setupRequired: true }).mockResolvedValueOnce(config);
    const s = new AuthStore(calls({ getConfig, me: vi.fn().mockRejectedValueOnce(new ApiError(401, '', {})).mockResolvedValue(user) }));
    await s.bootstrap();
    expect(s.setupRequired).toBe(true);
    await s.setup({ email: 'ann@example.com', password: 'x' });
    expect(s.setupRequired).toBe(false);
    expect(s.user).toEqual(user);
    await s.logout();
    expect(s.user).toBeNull();
    s.user = user;
    s.sessionEnded();
    expect(s.user).toBeNull();
  });

  // A browser that refused the session cookie is signed out at the next request.
  it.each([
    ['login', (s: AuthStore) => s.login({ email: 'a', password: 'b' })],
    ['the code step', (s: AuthStore) => s.loginWithCode('123456', false)],
    ['set-up', (s: AuthStore) => s.setup({ email: 'a', password: 'b' })],
  ])('%s that the next request does not carry says so and leaves nobody signed in', async (_, act) => {
    const s = new AuthStore(calls({ me: vi.fn(async () => Promise.reject(new ApiError(401, 'not authenticated', {}))) }));
    await expect(act(s)).rejects.toBeInstanceOf(SessionNotKeptError);
    expect(s.user).toBeNull();
  });

  it('a check that fails for another reason keeps the sign-in', async () => {
    const s = new AuthStore(calls({ me: vi.fn(async () => Promise.reject(new ApiError(429, 'Too many requests', {}))) }));
    expect(await s.login({ email: 'a', password: 'b' })).toBeNull();
    expect(s.user).toEqual(user);
  });
});
