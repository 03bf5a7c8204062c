// What the sign-in and set-up pages say after a single sign-on that did not
// end in the app. The server sends the browser back with a code in the
// address (`sso`), never with words: the words are this fixed set. Only the
// identity provider's own explanation, or the address an invitation is for,
// comes from elsewhere, a short-lived cookie the server sets once the answer
// has been shown to belong to this browser's sign-in.

const refusals: Record<string, string> = {
  expired: 'That sign-in attempt expired or was already used. Please try again.',
  provider: 'The identity provider did not sign you in.',
  refused: 'The identity provider’s answer could not be accepted. Please try again.',
  unknown:
    'No account here is linked to that identity provider account, or the provider has not confirmed its email address. Ask an administrator in your household for an invitation.',
  disabled: 'This account has been disabled. Ask an administrator in your household to restore it.',
  unreachable: 'The identity provider could not be reached. Please try again later.',
  off: 'Single sign-on is turned off on this server.',
  failed: 'Signing in did not work because of a problem on the server. Please try again later.',
  wait: 'There have been too many sign-in attempts from here. Please wait a minute, then try again.',
};

/** The words for the `sso` code of the address; '' without one. */
export function ssoRefusal(code: unknown): string {
  if (typeof code !== 'string' || code === '') return '';
  return Object.hasOwn(refusals, code) ? refusals[code]! : 'Signing in through the identity provider did not work. Please try again.';
}

const providerCookie = 'zorv_oidc_error';

/** The identity provider's explanation, or the invited address, read once: the cookie is cleared. */
export function takeProviderWords(doc: { cookie: string } = document): string {
  const entry = doc.cookie.split('; ').find((c) => c.startsWith(providerCookie + '='));
  if (!entry) return '';
  doc.cookie = providerCookie + '=; Path=/; Max-Age=0; SameSite=Lax';
  try {
    return decodeURIComponent(entry.slice(providerCookie.length + 1));
  } catch {
    return '';
  }
}

/**
 * The words for an invitation taken up through sign-on with another address
 * (`invitation`) or one the provider has not verified (`invitation-unverified`);
 * `invited` is the address the invitation is for, '' when it is not known.
 */
export function invitationRefusal(code: string, invited: string): string {
  const address = invited || 'the address it was sent to';
  const why =
    code === 'invitation-unverified'
      ? 'but the identity provider has not verified your address'
      : 'but the identity provider signed you in with another address';
  const what = invited ? invited : 'that address';
  return `This invitation is for ${address}, ${why}. Sign in at the identity provider with ${what}${
    code === 'invitation-unverified' ? ' once it is verified there' : ', written exactly so'
  }, then open the invitation link again.`;
}

/** The notice for a refused sign-on: the fixed words, and the provider's when it explained. */
export function ssoNotice(code: unknown): string {
  if (code === 'invitation' || code === 'invitation-unverified') return invitationRefusal(code, takeProviderWords());
  const words = ssoRefusal(code);
  if (!words || code !== 'provider') return words;
  const explained = takeProviderWords();
  return explained ? words + ' It said: “' + explained + '”' : words;
}
