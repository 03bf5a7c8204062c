import { ApiError, outageText } from './api';

/** The server's message for a failed answer, else the fallback text. */
export function failureText(err: unknown, fallback: string): string {
  return err instanceof ApiError && err.message ? err.message : fallback;
}

/** What a dialog following a job says when its last read of the job failed because the server could not answer; '' otherwise. */
export function jobOutageText(err: unknown): string {
  const outage = outageText(err);
  return outage ? `${outage}: the progress shown is from before. Asking again…` : '';
}
