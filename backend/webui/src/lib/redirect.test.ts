import { describe, expect, it } from 'vitest';
import { signInTarget } from './redirect';

describe('the target after signing in', () => {
  const origin = 'https://books.example.org';
  it.each([
    ['/budget', '/budget'],
    ['/reports?from=2026-01-01#top', '/reports?from=2026-01-01#top'],
    ['/', '/'],
    [undefined, '/'],
    ['', '/'],
    ['budget', '/'],
    ['//evil.example/x', '/'],
    ['/\\evil.example', '/'],
    ['/\\/evil.example', '/'],
    ['/\t/evil.example', '/'],
    ['/\n/evil.example', '/'],
    ['https://evil.example/', '/'],
    ['javascript:alert(1)', '/'],
    ['/%2F%2Fevil.example', '/%2F%2Fevil.example'],
    ['/accounts/../settings', '/settings'],
  ])('%j → %j', (redirect, want) => {
    const got = signInTarget(redirect, origin);
    expect(got).toBe(want);
    expect(new URL(got, origin).origin).toBe(origin);
  });
});
