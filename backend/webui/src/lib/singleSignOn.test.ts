import { describe, expect, it } from 'vitest';
import { ssoRefusal, takeProviderWords } from './singleSignOn';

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
});
