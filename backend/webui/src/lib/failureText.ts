import { ApiError } from './api';

/** The server's message for a failed answer, else the fallback text. */
export function failureText(err: unknown, fallback: string): string {
  return err instanceof ApiError && err.message ? err.message : fallback;
}
