// The words of a sign-in refused because its address waits after several
// wrong passwords (whoever typed them), with the seconds still to wait.
import { ApiError } from './api';

/** The wait a refused sign-in names, or undefined for any other failure. */
export function signinPause(err: unknown): { started: boolean; seconds: number } | undefined {
  if (!(err instanceof ApiError)) return undefined;
  if (err.code !== 'signin_paused' && err.code !== 'wrong_password_paused') return undefined;
  return { started: err.code === 'wrong_password_paused', seconds: err.retryAfterSeconds ?? 60 };
}

/** `started`: this attempt's wrong password began the wait. */
export function signinPauseWords(started: boolean, seconds: number): string {
  const why = started
    ? 'Wrong email or password. After several wrong passwords, sign-ins to this account are now paused.'
    : 'Sign-ins to this account are paused after several wrong passwords.';
  if (seconds <= 0) return why + ' You can try again now.';
  return `${why} Try again in ${seconds} second${seconds === 1 ? '' : 's'}.`;
}
