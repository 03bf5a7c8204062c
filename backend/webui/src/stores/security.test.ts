import { describe, expect, it, vi } from 'vitest';
import { ApiError } from '../lib/api';
import { recoveryCodeFile } from '../api/security';
import { SecurityStore, type SecurityApi } from './security.svelte';

const session = (id: string, current = false) => ({ id, createdAt: 't', lastSeenAt: 't', current });
const browser = (id: string) => ({ id, createdAt: 't', lastUsedAt: 't', expiresAt: 't' });
const factors = { totp: true, email: false, emailAvailable: false, recoveryCodesLeft: 10, required: false };
const fail = () => Promise.reject(new ApiError(500, 'Something went wrong', {}));

function calls(over: Partial<SecurityApi> = {}): SecurityApi {
  return {
    listSessions: vi.fn(async () => [session('a', true), session('b')]),
    listRemembered: vi.fn(async () => [browser('r1'), browser('r2')]),
    factors: vi.fn(async () => factors),
    mySignins: vi.fn(async () => [{ at: 't', outcome: 'success' }]),
    signOutEverywhereElse: vi.fn(async () => undefined),
    changePassword: vi.fn(async () => undefined),
    forgetRemembered: vi.fn(async () => undefined),
    ...over,
  };
}

describe('security store', () => {
  it('fetchAll waits for every fetch and ignores the ones that fail', async () => {
    const s = new SecurityStore(calls({ listRemembered: vi.fn(fail) }));
    const running = s.fetchAll();
    expect(s.loading).toBe(true);
    await running;
    expect(s.loading).toBe(false);
    expect(s.sessions.map((x) => x.id)).toEqual(['a', 'b']);
    expect(s.remembered).toEqual([]);
    expect(s.factors).toEqual(factors);
    expect(s.signins).toHaveLength(1);
  });

  it('after signing out elsewhere the lists are read again; a failed re-read is ignored', async () => {
    const listSessions = vi.fn().mockResolvedValueOnce([session('a', true)]);
    const s = new SecurityStore(calls({ listSessions, listRemembered: vi.fn(fail) }));
    await s.signOutEverywhereElse();
    expect(s.sessions.map((x) => x.id)).toEqual(['a']);
  });

  it('a password change that fails is reported; one that succeeds survives a failed refresh', async () => {
    const changePassword = vi.fn().mockRejectedValueOnce(new ApiError(400, 'current password is wrong', { code: 'password_wrong' })).mockResolvedValueOnce(undefined);
    const s = new SecurityStore(calls({ changePassword, listSessions: vi.fn(fail) }));
    await expect(s.changePassword('old', 'new')).rejects.toMatchObject({ code: 'password_wrong' });
    await expect(s.changePassword('old', 'new')).resolves.toBeUndefined();
  });

  it('forgetting a browser drops only that entry', async () => {
    const s = new SecurityStore(calls());
    await s.fetchRemembered();
    await s.forgetRemembered('r1');
    expect(s.remembered.map((r) => r.id)).toEqual(['r2']);
  });

  it('the recovery-code file', () => {
    expect(recoveryCodeFile('ann@example.com', ['abcde-23456', 'fghij-7234k'])).toBe(
      'Zorvane recovery codes for ann@example.com\nEach works once. Keep them somewhere safe.\n\nabcde-23456\nfghij-7234k\n',
    );
  });
});
