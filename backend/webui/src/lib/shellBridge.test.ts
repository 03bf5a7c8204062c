import { describe, expect, it } from 'vitest';
import { afterCheck, cardShown, downloadLink, offerOf, primaryAction, shellBridge, type OfferState, type ShellUpdate } from './shellBridge';

const update = (version: string, more: Partial<ShellUpdate> = {}): ShellUpdate => ({ version, downloadAndInstall: async () => undefined, ...more });
const offer = (version: string, important = false) => offerOf(update(version, { manifest: { important } }));

it('outside the shell, and without a window at all, there is no bridge', () => {
  expect(shellBridge()).toBeUndefined();
});

describe('the download link', () => {
  it.each([
    ['https://example.test', 'https://example.test/download'],
    ['https://example.test/', 'https://example.test/download'],
    ['https://example.test//', 'https://example.test/download'],
    ['https://example.test/app///', 'https://example.test/app/download'],
    ['', undefined],
    ['///', undefined],
    [undefined, undefined],
  ])('%j → %j', (site, link) => {
    expect(downloadLink(site)).toBe(link);
  });
});

describe('the offer of a release', () => {
  it('cuts the notes at 2,000 characters; an absent text is empty', () => {
    expect(offerOf(update('1.0.4', { notes: 'x'.repeat(5000) })).notes).toHaveLength(2000);
    expect(offerOf(update('1.0.4', { notes: 'short' })).notes).toBe('short');
    expect(offerOf(update('1.0.4', { notes: null })).notes).toBe('');
  });

  it.each([[true, true], [false, false], ['true', false], [1, false], [undefined, false]])('important %j → %s', (value, important) => {
    expect(offerOf(update('1.0.4', { manifest: { important: value } })).important).toBe(important);
  });

  it('keeps the shell’s own handle', () => {
    const handle = update('1.0.4');
    expect(offerOf(handle).update).toBe(handle);
  });
});

describe('when the card shows', () => {
  const putOff = (o: ReturnType<typeof offer> | null): OfferState => ({ offer: o, putOff: true });
  it.each([
    ['a new offer', { offer: null, putOff: false }, offer('1.0.4'), true],
    ['the same version after "Later"', putOff(offer('1.0.4')), offer('1.0.4'), false],
    ['another version after "Later"', putOff(offer('1.0.4')), offer('1.0.5'), true],
    ['an important offer after "Later"', putOff(offer('1.0.4', true)), offer('1.0.4', true), true],
    ['an important new version after "Later"', putOff(offer('1.0.4')), offer('1.0.5', true), true],
    ['a check that finds nothing', { offer: offer('1.0.4'), putOff: false }, null, false],
  ])('%s: %s', (_, before, result, shown) => {
    expect(cardShown(afterCheck(before, result))).toBe(shown);
  });
});

describe('the primary button', () => {
  it.each([
    ['bundle', undefined, 'install'],
    [undefined, 'https://example.test/download', 'install'],
    ['deb', 'https://example.test/download', 'download'],
    ['deb', undefined, null],
  ])('install kind %j with link %j: %j', (kind, link, action) => {
    expect(primaryAction(kind, link)).toBe(action);
  });
});
