import { afterEach, describe, expect, it } from 'vitest';
import { monthsBefore, today } from './calendar';
import { datedFileName } from './files';

const zone = process.env.TZ;
afterEach(() => {
  if (zone === undefined) delete process.env.TZ;
  else process.env.TZ = zone;
});

describe('today', () => {
  // The browser's own date, where UTC's is another day.
  it.each([
    ['Australia/Sydney', '2026-02-28T21:30:00Z', '2026-03-01'], // 08:30 on 1 March
    ['America/Los_Angeles', '2026-02-01T02:00:00Z', '2026-01-31'], // 18:00 on 31 January
    ['Pacific/Kiritimati', '2026-12-31T10:30:00Z', '2027-01-01'], // UTC+14
    ['UTC', '2026-02-28T21:30:00Z', '2026-02-28'],
  ])('in %s at %s is %s', (tz, at, want) => {
    process.env.TZ = tz;
    const now = new Date(at);
    expect(today(now)).toBe(want);
    expect(datedFileName('book', '.json', now)).toBe(`book-${want}.json`);
  });

  it('counts months back from the local date', () => {
    process.env.TZ = 'Australia/Sydney';
    expect(monthsBefore(6, new Date('2026-02-28T21:30:00Z'))).toBe('2025-09-01');
  });
});
