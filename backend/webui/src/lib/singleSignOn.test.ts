import { describe, expect, it } from 'vitest';
import { invitationRefusal, ssoRefusal, takeProviderWords } from './singleSignOn';

describe('single sign-on refusals', () => {
  it('words come from the fixed set, never from the address', () => {
    expect(ssoRefusal(undefined)).toBe('');
    expect(ssoRefusal('expired')).toBe('That sign-in attempt expired or was already used. Please try again.');
    expect(ssoRefusal('Your account is locked, call +1 555 0100')).toBe(
      'Signing in through the identity provider did not work. Please try again.',
    );
    expect(ssoRefusal('toString')).toBe('Signing in through the identity provider did not work. Please try again.');
  });

  it("reads the provider's words once and clears them", () => {
    const written: string[] = [];
    const doc = {
      get cookie() {
        return 'a=1; zorv_oidc_error=The%20person%20said%20%E2%80%9Cno%E2%80%9D; b=2';
      },
      set cookie(v: string) {
        written.push(v);
      },
    };
    expect(takeProviderWords(doc)).toBe('The person said “no”');
    expect(written).toEqual(['zorv_oidc_error=; Path=/; Max-Age=0; SameSite=Lax']);
    expect(takeProviderWords({ cookie: 'zorv_oidc_error=%E2%80' })).toBe('');
    expect(takeProviderWords({ cookie: 'other=1' })).toBe('');
  });

  it('tells an invitee the invited address to sign on with', () => {
    expect(invitationRefusal('invitation', 'hank@example.org')).toBe(
      'This invitation is for hank@example.org, but the identity provider signed you in with another address. ' +
        'Sign in at the identity provider with hank@example.org, written exactly so, then open the invitation link again.',
    );
    expect(invitationRefusal('invitation-unverified', 'hank@example.org')).toBe(
      'This invitation is for hank@example.org, but the identity provider has not verified your address. ' +
        'Sign in at the identity provider with hank@example.org once it is verified there, then open the invitation link again.',
    );
    expect(invitationRefusal('invitation', '')).toContain('This invitation is for the address it was sent to,');
  });
});
