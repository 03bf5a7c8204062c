// Which failures are worth a bug report, and which ring entry backs a message.
import { recentErrors, type ErrorRingEntry } from './api';
import { scrub } from './scrub';

export const reportableCodes: ReadonlySet<string> = new Set([
  'internal_error',
  'network_error',
  'unhandled_error',
  'unreadable_statement',
  'page_unrenderable',
]);

/** A reportable code, no answer from the server (status 0), or a runtime type error. */
export function isReportableError(value: unknown): boolean {
  if (value instanceof TypeError) return true;
  if (typeof value !== 'object' || value === null) return false;
  const { code, status } = value as { code?: unknown; status?: unknown };
  return (typeof code === 'string' && reportableCodes.has(code)) || status === 0;
}

/** The newest ring entry recorded for this message, compared after scrubbing as the ring stores it. */
export function ringEntryFor(message: string): ErrorRingEntry | undefined {
  const stored = scrub(message).text.slice(0, 300);
  return recentErrors()
    .reverse()
    .find((e) => e.message === stored);
}
