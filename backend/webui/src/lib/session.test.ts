import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from './api';
import { formatCountdown, sessionDeadline, startSessionPoll, warningStep, type PollEnvironment } from './session';

describe('session deadline', () => {
  it.each([
    // A browser clock five minutes ahead still places the end by the server's clock.
    ['browser 5 min ahead', '10:30', '12:00', '10:00', '10:05', '10:35', false],
    ['browser in step', '10:30', '12:00', '10:00', '10:00', '10:30', false],
    ['absolute end first', '10:30', '10:20', '10:00', '10:00', '10:20', true],
    ['both at once counts as absolute', '10:30', '10:30', '10:00', '10:00', '10:30', true],
  ])('%s', (_name, idle, absolute, now, received, wantAt, wantAbsolute) => {
    const t = (hm: string) => `2026-03-01T${hm}:00Z`;
    const d = sessionDeadline({ record: { idleExpiresAt: t(idle), expiresAt: t(absolute), now: t(now) }, receivedAt: Date.parse(t(received)) });
    expect(new Date(d.at).toISOString()).toBe(new Date(t(wantAt)).toISOString());
    expect(d.absolute).toBe(wantAbsolute);
  });

  it.each([
    [120_000, '2:00'],
    [119_001, '2:00'],
    [61_000, '1:01'],
    [9_000, '0:09'],
    [1, '0:01'],
    [0, '0:00'],
    [-5_000, '0:00'],
    [3_600_000, '60:00'],
  ])('%d ms left reads %s', (ms, want) => {
    expect(formatCountdown(ms)).toBe(want);
  });
});

describe('session-end warning', () => {
  const t = (hm: string) => Date.parse(`2026-03-01T${hm}Z`);
  const state = (idle: string, absolute: string, now: string, received: string) => ({
    record: { idleExpiresAt: `2026-03-01T${idle}Z`, expiresAt: `2026-03-01T${absolute}Z`, now: `2026-03-01T${now}Z` },
    receivedAt: t(received),
  });

  it.each([
    // The browser clock runs five minutes ahead: the warning still comes two minutes before the server's end.
    ['far from the end: wait for the lead', state('10:30:00', '12:00:00', '10:00:00', '10:05:00'), '10:05:00', { kind: 'wait', ms: 28 * 60_000 }],
    ['two minutes before: show', state('10:30:00', '12:00:00', '10:00:00', '10:05:00'), '10:33:00', { kind: 'show' }],
    ['within a second of the lead: show', state('10:30:00', '12:00:00', '10:00:00', '10:00:00'), '10:27:59.500', { kind: 'show' }],
    ['just over a second before the lead: wait', state('10:30:00', '12:00:00', '10:00:00', '10:00:00'), '10:27:58.900', { kind: 'wait', ms: 1_100 }],
    ['after staying signed in the end moves, and so does the warning', state('11:00:00', '12:00:00', '10:29:00', '10:29:00'), '10:29:00', { kind: 'wait', ms: 29 * 60_000 }],
  ] as const)('%s', (_name, s, now, want) => {
    expect(warningStep(sessionDeadline(s), t(now), undefined)).toEqual(want);
  });

  it('an acknowledged absolute end stays closed; a new deadline shows again', () => {
    const d = sessionDeadline(state('10:30:00', '10:20:00', '10:00:00', '10:00:00'));
    expect(d.absolute).toBe(true);
    expect(warningStep(d, t('10:19:00'), d.at)).toEqual({ kind: 'acknowledged' });
    expect(warningStep(d, t('10:19:00'), d.at - 1000)).toEqual({ kind: 'show' });
    const idle = sessionDeadline(state('10:20:00', '12:00:00', '10:00:00', '10:00:00'));
    expect(warningStep(idle, t('10:19:00'), idle.at)).toEqual({ kind: 'show' });
  });
});

describe('session poll', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function environment(session: PollEnvironment['session']) {
    const win = new EventTarget();
    const doc = Object.assign(new EventTarget(), { visibilityState: 'visible' as DocumentVisibilityState });
    const env: PollEnvironment = { session, now: () => 42, window: win as unknown as Window, document: doc as unknown as Document };
    return { env, win, doc };
  }
  const record = { idleExpiresAt: 'a', expiresAt: 'b', now: 'c' };

  it('polls at once, every minute and on focus, one at a time, and stops cleanly', async () => {
    let release: () => void = () => {};
    const session = vi.fn(() => new Promise<typeof record>((resolve) => (release = () => resolve(record))));
    const { env, win } = environment(session);
    const states: unknown[] = [];
    const stop = startSessionPoll(() => {}, (s) => states.push(s), env);
    expect(session).toHaveBeenCalledTimes(1);
    win.dispatchEvent(new Event('focus'));
    expect(session).toHaveBeenCalledTimes(1); // dropped: one is in flight
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(states).toEqual([{ record, receivedAt: 42 }]);
    win.dispatchEvent(new Event('focus'));
    expect(session).toHaveBeenCalledTimes(2);
    release();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(session).toHaveBeenCalledTimes(3);
    stop();
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(states).toHaveLength(2); // the answer after stop is ignored
    win.dispatchEvent(new Event('focus'));
    await vi.advanceTimersByTimeAsync(120_000);
    expect(session).toHaveBeenCalledTimes(3);
  });

  it('a 401 ends the session; other failures wait for the next poll', async () => {
    const session = vi
      .fn()
      .mockRejectedValueOnce(new TypeError('Failed to fetch'))
      .mockRejectedValueOnce(new ApiError(500, 'x', {}))
      .mockRejectedValueOnce(new ApiError(401, 'not authenticated', {}));
    const { env, doc } = environment(session);
    const ended = vi.fn();
    const stop = startSessionPoll(ended, () => {}, env);
    await vi.advanceTimersByTimeAsync(0);
    doc.dispatchEvent(new Event('visibilitychange'));
    await vi.advanceTimersByTimeAsync(0);
    expect(ended).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(ended).toHaveBeenCalledTimes(1);
    stop();
  });
});
