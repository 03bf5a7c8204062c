import { describe, expect, it } from 'vitest';
import { iconAddress } from './records';

describe('icon addresses', () => {
  it.each([
    ['accounts', { id: 'a1', hasFavicon: true, faviconFetchedAt: '2026-01-02T03:04:05Z' }, '/api/accounts/a1/favicon?v=2026-01-02T03%3A04%3A05Z'],
    ['stacks', { id: 's/1', hasFavicon: true, faviconFetchedAt: 'x&y=1' }, '/api/stacks/s%2F1/favicon?v=x%26y%3D1'],
    ['envelopes', { id: 'e1', hasFavicon: true }, '/api/envelopes/e1/favicon?v='],
    ['institutions', { id: 'i1', hasFavicon: true, faviconFetchedAt: null }, '/api/institutions/i1/favicon?v='],
    ['accounts', { id: 'a1', hasFavicon: false, faviconFetchedAt: '2026' }, undefined],
    ['accounts', undefined, undefined],
  ] as const)('%s %o', (kind, record, expected) => {
    expect(iconAddress(kind, record)).toBe(expected);
  });
});
