import { describe, expect, it } from 'vitest';
import { browserLabel, fewCodesLeft, historyBrowser, memberActions, outcomeBadge, sessionBrowser } from './securityLabels';

const chromeLinux = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36';
const edgeWindows = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36 Edg/126.0.2592.68';
const long = 'curl-like-agent ' + 'x'.repeat(80);

describe('browser labels', () => {
  it.each([
    ['Chrome before Safari by position', chromeLinux, 'Chrome on Linux'],
    ['the Chrome marker stands before Edg, so Chrome', edgeWindows, 'Chrome on Windows'],
    ['Edg first reads Edge', 'Edg/126.0 (Windows NT 10.0)', 'Edge on Windows'],
    ['OPR reads Opera', 'OPR/110.0 Android 14', 'Opera on Android'],
    ['Firefox on macOS', 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14.5; rv:127.0) Gecko/20100101 Firefox/127.0', 'Firefox on macOS'],
    ['an iPhone agent also names Mac OS X, which is tested first', 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) Safari/604.1', 'Safari on macOS'],
    ['iPad reads iOS', 'Mozilla/5.0 (iPad; CPU OS 17_5) Safari/604.1', 'Safari on iOS'],
    ['a marker needs a version after "/"', 'Chrome Linux', 'Linux'],
    ['the browser alone', 'Firefox/128.0', 'Firefox'],
  ])('%s', (_, ua, label) => {
    expect(sessionBrowser(ua)).toBe(label);
  });

  it('cuts an unreadable agent at 60 in the security tables and 40 in the history', () => {
    expect(sessionBrowser(long)).toBe(long.slice(0, 60));
    expect(historyBrowser(long)).toBe(long.slice(0, 40));
    expect(browserLabel('short', 60, '?')).toBe('short');
  });

  it.each([undefined, null, ''])('a missing agent (%s) reads per table', (ua) => {
    expect(sessionBrowser(ua)).toBe('Unknown browser');
    expect(historyBrowser(ua)).toBe('—');
  });
});

describe('sign-in outcome badges', () => {
  it.each([
    ['password_ok', 'Password accepted', 'ok'],
    ['password_failed', 'Wrong password', 'bad'],
    ['factor_ok', 'Code accepted', 'ok'],
    ['factor_failed', 'Wrong code', 'bad'],
    ['recovery_used', 'Recovery code used', 'warn'],
    ['unknown_account', 'Unknown account', 'bad'],
    ['factor_cleared_by_admin', 'Second factor cleared by admin', 'info'],
    ['oidc_ok', 'Signed in via identity provider', 'ok'],
    ['oidc_failed', 'Identity provider sign-in refused', 'bad'],
    ['disabled_by_admin', 'Access revoked by admin', 'info'],
    ['enabled_by_admin', 'Access restored by admin', 'info'],
    ['signin_refused_disabled', 'Refused — account disabled', 'bad'],
    ['signin_paused', 'Sign-ins paused — too many wrong passwords', 'warn'],
    ['something_new', 'something_new', 'info'],
    ['toString', 'toString', 'info'],
  ])('%s', (outcome, label, tone) => {
    expect(outcomeBadge(outcome)).toEqual({ label, tone });
  });
});

it('counts 2 recovery codes as few and 3 as enough', () => {
  expect([0, 2, 3, 10].map(fewCodesLeft)).toEqual([true, true, false, false]);
});

describe('member actions', () => {
  it.each([
    ['an active member', 'active', false, { role: 'enabled', reset: 'enabled', clearFactor: 'enabled', access: { action: 'disable', offer: 'enabled' }, withdraw: 'absent' }],
    ['the own row', 'active', true, { role: 'disabled', reset: 'disabled', clearFactor: 'disabled', access: { action: 'disable', offer: 'disabled' }, withdraw: 'absent' }],
    ['a pending member', 'pending', false, { role: 'enabled', reset: 'enabled', clearFactor: 'enabled', access: { action: 'disable', offer: 'enabled' }, withdraw: 'enabled' }],
    ['a disabled member', 'disabled', false, { role: 'enabled', reset: 'absent', clearFactor: 'enabled', access: { action: 'enable', offer: 'enabled' }, withdraw: 'absent' }],
  ])('%s', (_, status, own, expected) => {
    expect(memberActions(status, own, false)).toEqual(expected);
  });

  it('disables every action shown while one runs on the member', () => {
    const pending = memberActions('pending', false, true);
    expect([pending.role, pending.reset, pending.clearFactor, pending.access.offer, pending.withdraw]).toEqual(Array(5).fill('disabled'));
    expect(memberActions('disabled', false, true).access).toEqual({ action: 'enable', offer: 'disabled' });
  });
});
