// The pairing dialog's countdown: the time a code has left, in minutes and
// seconds, the seconds rounded up so that a fresh five-minute code reads 5:00.

/** "m:ss" of what is left from `now` until `expiresAt` (milliseconds), never below 0:00. */
export function countdownText(expiresAt: number, now: number): string {
  const seconds = Math.ceil(Math.max(0, expiresAt - now) / 1000);
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}
