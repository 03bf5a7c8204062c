import { beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError, recentErrors, recordError, resetApiClientForTests } from './api';
import { isReportableError, ringEntryFor } from './reportable';
import { reportUnhandled, setCrashReporterHook } from './errorHooks';

beforeEach(() => {
  resetApiClientForTests();
  setCrashReporterHook(undefined);
});

describe('reportable failures', () => {
  it.each([
    ['a validation message without a code', new ApiError(400, 'name is required', { error: 'name is required' }), false],
    ['an internal error', new ApiError(500, 'Something went wrong', { error: 'Something went wrong', code: 'internal_error' }), true],
    ['an unreadable statement', new ApiError(422, 'x', { code: 'unreadable_statement' }), true],
    ['a conflict with another code', new ApiError(409, 'x', { code: 'version_conflict' }), false],
    ['no answer (a ring entry with status 0)', { status: 0, code: 'network_error' }, true],
    ['status 0 alone', { status: 0 }, true],
    ['a failed fetch', new TypeError('Failed to fetch'), true],
    ['a plain error', new Error('boom'), false],
    ['nothing', undefined, false],
    ['a text', 'internal_error', false],
  ])('%s → %s', (_name, value, want) => {
    expect(isReportableError(value)).toBe(want);
  });

  it('finds the newest ring entry for a message, compared after scrubbing', () => {
    recordError('could not mail ann@example.com', undefined, 400, 'first');
    recordError('could not mail ann@example.com', undefined, 500, 'internal_error');
    recordError('something else', undefined, 0, 'network_error');
    expect(ringEntryFor('could not mail ann@example.com')?.code).toBe('internal_error');
    expect(ringEntryFor('nothing like it')).toBeUndefined();
  });
});

describe('uncaught failures', () => {
  it('are recorded by name and message, reach the crash hook, and survive a hook that throws', () => {
    const hook = vi.fn(() => {
      throw new Error('reporter broke');
    });
    setCrashReporterHook(hook);
    reportUnhandled(new RangeError('bad length'));
    reportUnhandled('just text');
    reportUnhandled(null);
    reportUnhandled({ reason: 1 });
    expect(recentErrors().map((e) => [e.message, e.code])).toEqual([
      ['RangeError: bad length', 'unhandled_error'],
      ['string: just text', 'unhandled_error'],
      ['null: null', 'unhandled_error'],
      ['Object: [object Object]', 'unhandled_error'],
    ]);
    expect(hook).toHaveBeenCalledTimes(4);
  });
});
