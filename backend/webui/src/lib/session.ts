// The session poll (server mode) and the arithmetic of the session-end
// warning: when the session ends on the browser's clock, and how the
// countdown reads.
import { ApiError } from './api';
import { authApi, type SessionRecord } from '../api/auth';

export const pollIntervalMs = 60_000;
export const warningLeadMs = 120_000;

/** A session record with the browser time it arrived at. */
export interface SessionState {
  record: SessionRecord;
  receivedAt: number;
}

export interface SessionDeadline {
  /** Browser time of the end. */
  at: number;
  /** The session ends for good, not for inactivity. */
  absolute: boolean;
}

/** The end of the session on the browser's clock, corrected by the server's `now`. */
export function sessionDeadline(state: SessionState): SessionDeadline {
  const idle = Date.parse(state.record.idleExpiresAt);
  const absolute = Date.parse(state.record.expiresAt);
  const skew = state.receivedAt - Date.parse(state.record.now);
  return { at: Math.min(idle, absolute) + skew, absolute: absolute <= idle };
}

/** "M:SS" of the time left, never below zero. */
export function formatCountdown(remainingMs: number): string {
  const seconds = Math.max(0, Math.ceil(remainingMs / 1000));
  return Math.floor(seconds / 60) + ':' + String(seconds % 60).padStart(2, '0');
}

export interface PollEnvironment {
  session(): Promise<SessionRecord | undefined>;
  now(): number;
  window: Pick<Window, 'addEventListener' | 'removeEventListener'>;
  document: Pick<Document, 'addEventListener' | 'removeEventListener' | 'visibilityState'>;
}

function browserEnvironment(): PollEnvironment {
  return { session: authApi.session, now: Date.now, window, document };
}

/**
 * Polls the session state at once, every minute, and when the page becomes
 * visible or the window gains focus; one poll at a time. A 401 calls `ended`,
 * other failures wait for the next poll. Returns the stop function.
 */
export function startSessionPoll(
  ended: () => void,
  state: (s: SessionState) => void,
  env: PollEnvironment = browserEnvironment(),
): () => void {
  let inFlight = false;
  let stopped = false;
  const poll = async () => {
    if (inFlight || stopped) return;
    inFlight = true;
    try {
      const record = await env.session();
      if (!stopped && record) state({ record, receivedAt: env.now() });
    } catch (err) {
      if (!stopped && err instanceof ApiError && err.status === 401) ended();
    } finally {
      inFlight = false;
    }
  };
  const onVisible = () => {
    if (env.document.visibilityState === 'visible') void poll();
  };
  const onFocus = () => void poll();
  const timer = setInterval(() => void poll(), pollIntervalMs);
  env.document.addEventListener('visibilitychange', onVisible);
  env.window.addEventListener('focus', onFocus);
  void poll();
  return () => {
    stopped = true;
    clearInterval(timer);
    env.document.removeEventListener('visibilitychange', onVisible);
    env.window.removeEventListener('focus', onFocus);
  };
}

/** What the warning does with a deadline: wait until the lead time, show, or stay closed (acknowledged). */
export type WarningStep = { kind: 'wait'; ms: number } | { kind: 'show' } | { kind: 'acknowledged' };

export function warningStep(deadline: SessionDeadline, now: number, acknowledgedAt: number | undefined): WarningStep {
  const lead = deadline.at - warningLeadMs - now;
  if (lead > 1_000) return { kind: 'wait', ms: lead };
  if (deadline.absolute && acknowledgedAt === deadline.at) return { kind: 'acknowledged' };
  return { kind: 'show' };
}
