// An OpenID provider for the single sign-on tests: the certified `oidc-provider`
// package on a loopback port, with one client (the Zorvane server under test)
// and a sign-in step that needs no person: whoever the test names is signed in
// and consents at once, or the provider refuses with words, when asked to.
//
//   const idp = await startProvider({ redirectUri: base + '/api/auth/oidc/callback' });
//   await restart(idp.env);          // the server's AUTH_OIDC_* settings
//   idp.signInAs({ sub, email, email_verified });
//   idp.signInAs({ sub, email }, { userinfo: { email: other, email_verified: true } });
//   idp.refuseNext('The person declined');
//   await idp.rotateKeys();          // a new signing key; the old one is gone
//   await idp.close();

import { generateKeyPairSync, randomBytes } from 'node:crypto';
import { createServer } from 'node:http';
import Provider from 'oidc-provider';

const clientId = 'zorvane';
const clientSecret = randomBytes(24).toString('hex');

/** A fresh RSA signing key in JWK form, under a key id of its own. */
function signingKey() {
  const { privateKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });
  return { ...privateKey.export({ format: 'jwk' }), kid: randomBytes(8).toString('hex'), alg: 'RS256', use: 'sig' };
}

/**
 * Starts the provider. By default it behaves as the package does out of the
 * box: the e-mail claims only at its UserInfo endpoint, not in the ID token;
 * `claimsInIdToken` puts them in the ID token too. PKCE is required.
 */
export async function startProvider({ redirectUri, claimsInIdToken = false, pkceRequired = true } = {}) {
  let account = { sub: 'person-1', email: 'person@example.test', email_verified: true };
  // Claims one answer (the ID token's or UserInfo's) gives instead of the account's.
  let answers = {};
  let refusal = null;

  const server = createServer((req, res) => current.callback()(req, res));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const issuer = `http://127.0.0.1:${server.address().port}`;
  const cookieKeys = [randomBytes(16).toString('hex')];

  const make = (key) => {
    const provider = new Provider(issuer, {
      clients: [
        {
          client_id: clientId,
          client_secret: clientSecret,
          redirect_uris: [redirectUri],
          grant_types: ['authorization_code'],
          response_types: ['code'],
        },
      ],
      jwks: { keys: [key] },
      cookies: { keys: cookieKeys },
      ttl: { AccessToken: 600, AuthorizationCode: 60, Grant: 3600, IdToken: 600, Interaction: 600, Session: 3600 },
      claims: { openid: ['sub'], email: ['email', 'email_verified'], profile: ['name'] },
      conformIdTokenClaims: !claimsInIdToken,
      pkce: { required: () => pkceRequired },
      features: { devInteractions: { enabled: false } },
      interactions: { url: (_ctx, interaction) => `/interaction/${interaction.uid}` },
      findAccount: async (_ctx, id) => ({
        accountId: id,
        claims: async (use) => {
          if (id !== account.sub) return { sub: id };
          const own = use === 'id_token' ? answers.idToken : answers.userinfo;
          return Object.fromEntries(Object.entries({ ...account, ...own }).filter(([, v]) => v !== undefined));
        },
      }),
    });
    // A refusal to come is made at the sign-in step, which a browser the
    // provider knows would otherwise skip.
    provider.use(async (ctx, next) => {
      if (refusal !== null && ctx.path === '/auth') {
        const u = new URL(ctx.url, issuer);
        u.searchParams.set('prompt', 'login');
        ctx.url = u.pathname + u.search;
      }
      return next();
    });
    // The sign-in step: the named account signs in and consents to what is asked.
    provider.use(async (ctx, next) => {
      const m = /^\/interaction\/([^/]+)$/.exec(ctx.path);
      if (!m) return next();
      const details = await provider.interactionDetails(ctx.req, ctx.res);
      if (refusal !== null) {
        const words = refusal;
        refusal = null;
        return provider.interactionFinished(ctx.req, ctx.res, { error: 'access_denied', error_description: words });
      }
      if (details.prompt.name === 'login') {
        return provider.interactionFinished(ctx.req, ctx.res, { login: { accountId: account.sub } });
      }
      const grant = details.grantId
        ? await provider.Grant.find(details.grantId)
        : new provider.Grant({ accountId: details.session.accountId, clientId: details.params.client_id });
      const missing = details.prompt.details;
      if (missing.missingOIDCScope) grant.addOIDCScope(missing.missingOIDCScope.join(' '));
      if (missing.missingOIDCClaims) grant.addOIDCClaims(missing.missingOIDCClaims);
      const grantId = await grant.save();
      return provider.interactionFinished(ctx.req, ctx.res, { consent: { grantId } }, { mergeWithLastSubmission: true });
    });
    return provider;
  };
  let current = make(signingKey());

  return {
    issuer,
    /** The server's settings for this provider. */
    env: {
      AUTH_OIDC_ENABLED: 'true',
      AUTH_OIDC_ISSUER_URL: issuer,
      AUTH_OIDC_CLIENT_ID: clientId,
      AUTH_OIDC_CLIENT_SECRET: clientSecret,
      AUTH_OIDC_REDIRECT_URL: redirectUri,
      AUTH_OIDC_DISPLAY_NAME: 'Test Identity',
    },
    /**
     * The account the next sign-in step signs in (its claims as given);
     * `idToken` and `userinfo` change what that one answer says (undefined
     * leaves a claim out).
     */
    signInAs(claims, { idToken = {}, userinfo = {} } = {}) {
      account = { ...claims };
      answers = { idToken, userinfo };
    },
    /** The next sign-in step refuses, with `words` as the error description. */
    refuseNext(words) {
      refusal = words;
    },
    /** Signs with a new key from now on and publishes only that one. */
    rotateKeys() {
      current = make(signingKey());
    },
    close: () =>
      new Promise((resolve) => {
        server.close(resolve);
        server.closeAllConnections();
      }),
  };
}
