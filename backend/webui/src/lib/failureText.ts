import { ApiError, isUnanswered, outageText, unansweredText } from './api';

/** The server's message for a failed answer, the app's words for none, else the fallback text (never the browser's "Failed to fetch"). */
export function failureText(err: unknown, fallback: string): string {
  if (isUnanswered(err)) return unansweredText(err);
  return err instanceof ApiError && err.message ? err.message : fallback;
}

/** What a dialog following a job says when its last read of the job failed because the server could not answer; '' otherwise. */
export function jobOutageText(err: unknown): string {
  const outage = outageText(err);
  return outage ? `${outage}: the progress shown is from before. Asking again…` : '';
}
