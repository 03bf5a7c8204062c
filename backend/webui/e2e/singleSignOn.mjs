// Journeys of single sign-on against a real OpenID provider of the journey's
// own (backend/internal/auth/testprovider): it gives the e-mail claims only at
// its UserInfo endpoint and requires PKCE, as the package does out of the box.
import assert from 'node:assert/strict';
import { landsOn } from './journeys.mjs';

// Runs `steps` with a provider for the journey's server, which is started
// again with its settings (and `env`); `options` go to the provider.
async function withProvider({ base, restart }, env, steps, options = {}) {
  // Loaded here, so that the other journeys run without the provider's packages.
  const { startProvider } = await import('../../internal/auth/testprovider/provider.mjs');
  const idp = await startProvider({ redirectUri: base + '/api/auth/oidc/callback', ...options });
  try {
    await restart({ ...idp.env, ...env });
    await steps(idp);
  } finally {
    await idp.close();
  }
}

// Walks a sign-on from its start through the provider, as the browser would
// but without following the last redirect: the callback's address, the flow's
// cookies kept in the browser context.
async function callbackAddress(context, base) {
  let url = base + '/api/auth/oidc/login';
  for (let hops = 0; hops < 12; hops++) {
    const res = await context.request.get(url, { maxRedirects: 0 });
    const next = res.headers()['location'];
    assert.ok(next, `no redirect from ${url}: ${res.status()} ${await res.text()}`);
    url = new URL(next, url).href;
    if (url.startsWith(base + '/api/auth/oidc/callback')) return url;
  }
  throw new Error('the sign-on never came back: ' + url);
}

// A whole sign-on as a script makes it, with no session at the provider or
// here yet: the callback's answer (JSON).
async function signOn(context, base) {
  await context.clearCookies();
  return context.request.get(await callbackAddress(context, base), {
    maxRedirects: 0,
    headers: { Accept: 'application/json' },
  });
}

const withParam = (url, name, value) => {
  const u = new URL(url);
  u.searchParams.set(name, value);
  return u.href;
};

async function saysOnPage(page, path, words) {
  await landsOn(page, path);
  await page.getByRole('alert').filter({ hasText: words }).waitFor();
}

const button = (page) => page.getByRole('button', { name: 'Sign in with Test Identity' });

export const singleSignOnJourneys = {
  'single sign-on sets up a fresh installation whose password sign-in is off': (journey) =>
    withProvider(journey, { AUTH_PASSWORD_ENABLED: 'false' }, async (idp) => {
      const { page, base } = journey;
      // The provider writes the flag as text.
      idp.signInAs({ sub: 'ada-1', email: 'ada@example.test', email_verified: 'true' });
      await page.goto(base + '/');
      await landsOn(page, '/setup');
      // The page's only action.
      await button(page).waitFor();
      assert.equal(await page.locator('.setup').getByRole('button').count(), 1);
      assert.equal(await page.locator('input').count(), 0);
      await button(page).click();
      await landsOn(page, '/');
      await page.getByTestId('sidebar').getByText('All Accounts').waitFor();
      const me = await (await page.request.get(base + '/api/auth/me')).json();
      assert.equal(me.email, 'ada@example.test');
      assert.equal(me.role, 'admin');
    }),

  'single sign-on refusals say why, and a sign-on returns to where it started': (journey) =>
    withProvider(journey, {}, async (idp) => {
      const { page, context, base } = journey;
      idp.signInAs({ sub: 'bea-1', email: 'bea@example.test', email_verified: true });

      // A changed state: the set-up page says so, while there is no user yet.
      const first = await callbackAddress(context, base);
      await page.goto(withParam(first, 'state', 'changed'));
      await saysOnPage(page, '/setup?sso=expired', 'That sign-in attempt expired');
      // A changed nonce: the provider's token is for another sign-in.
      await context.addCookies([{ name: 'zorv_oidc_nonce', value: 'changed', url: base }]);
      await page.goto(first);
      await saysOnPage(page, '/setup?sso=refused', 'could not be accepted');
      // The same callback again: its sign-in is over.
      await page.goto(first);
      await saysOnPage(page, '/setup?sso=expired', 'That sign-in attempt expired');
      // A used code in a sign-in of its own: the provider refuses it. A
      // script is answered in JSON.
      const used = new URL(first).searchParams.get('code');
      const replay = await context.request.get(withParam(await callbackAddress(context, base), 'code', used), {
        headers: { Accept: 'application/json' },
      });
      assert.equal(replay.status(), 400);
      assert.match((await replay.json()).error, /invalid_grant/);
      // The provider refuses: its words are shown beside the page's.
      idp.refuseNext('The person declined at the provider');
      await page.goto(base + '/setup');
      await button(page).click();
      await saysOnPage(page, '/setup?sso=provider', 'It said: “The person declined at the provider”');

      // The first sign-on makes the administrator.
      await button(page).click();
      await landsOn(page, '/');
      await page.getByTestId('sidebar').getByText('All Accounts').waitFor();

      // The provider switches keys; the next sign-on comes back to its page.
      idp.rotateKeys();
      assert.ok((await page.request.post(base + '/api/auth/logout')).ok());
      await page.goto(base + '/login?redirect=%2Fbudget');
      await button(page).click();
      await landsOn(page, '/budget');
    }),

  'single sign-on refuses what it cannot trust, and the log says why': (journey) =>
    withProvider(
      journey,
      {},
      async (idp) => {
        const { page, context, base, restart, serverOutput } = journey;
        const carol = { sub: 'carol-1', email: 'carol@example.test', email_verified: true };
        idp.signInAs(carol);
        assert.equal((await signOn(context, base)).status(), 200);
        // The ID token names carol's address and leaves its verification to
        // UserInfo, which names another address as verified: refused, with
        // sign-up off and on, and nothing is linked to carol.
        const mixed = () =>
          idp.signInAs(
            { sub: 'mallory-1', email: 'mallory@example.test', email_verified: true },
            { idToken: { email: carol.email, email_verified: undefined } },
          );
        for (const signup of ['false', 'true']) {
          await restart({ ...idp.env, AUTH_OIDC_ALLOW_SIGNUP: signup });
          mixed();
          const refused = await signOn(context, base);
          assert.equal(refused.status(), 400, signup);
          assert.match((await refused.json()).error, /different email addresses/);
        }
        // Mallory's own address, verified, from both: her own household, not carol's.
        idp.signInAs({ sub: 'mallory-1', email: 'mallory@example.test', email_verified: true });
        const mallory = await signOn(context, base);
        assert.equal(mallory.status(), 200);
        assert.deepEqual(
          [(await mallory.json()).email, (await mallory.json()).role],
          ['mallory@example.test', 'admin'],
        );

        // A wrong client secret: the provider's invalid_client is in the log.
        await restart({ ...idp.env, AUTH_OIDC_CLIENT_SECRET: 'not-the-secret' });
        idp.signInAs(carol);
        const wrongSecret = await signOn(context, base);
        assert.equal(wrongSecret.status(), 400);
        assert.match(serverOutput(), /level=WARN msg="single sign-on refused" reason="[^"]*\(invalid_client\)"/);
        assert.doesNotMatch(serverOutput(), /not-the-secret/);

        // Past the sign-in limit a browser lands on the sign-in page, told to
        // wait; a script hears 429.
        await context.clearCookies();
        const callback = base + '/api/auth/oidc/callback?code=c&state=s';
        let location = '';
        for (let i = 0; i < 60 && !location.endsWith('sso=wait'); i++) {
          const r = await context.request.get(callback, {
            maxRedirects: 0,
            headers: { 'Sec-Fetch-Mode': 'navigate', Accept: 'text/html' },
          });
          assert.equal(r.status(), 303);
          location = r.headers()['location'];
        }
        assert.equal(location, '/login?sso=wait');
        assert.equal((await context.request.get(callback, { headers: { Accept: 'application/json' } })).status(), 429);
        await page.goto(callback);
        await saysOnPage(page, '/login?sso=wait', 'too many sign-in attempts');
      },
      { claimsInIdToken: true },
    ),

  'single sign-on takes an invitation up where password sign-in is off': (journey) =>
    withProvider(journey, { AUTH_PASSWORD_ENABLED: 'false' }, async (idp) => {
      const { page, context, base } = journey;
      idp.signInAs({ sub: 'ada-1', email: 'ada@example.test', email_verified: true });
      assert.equal((await signOn(context, base)).status(), 200);
      const invited = await context.request.post(base + '/api/users/invitations', { data: { email: 'hank@example.test' } });
      assert.equal(invited.status(), 201);
      const { invitationUrl } = await invited.json();
      // Hank takes his invitation up in Ada's browser, still signed in here as
      // her (but not at the provider, whose cookies go).
      const session = (await context.cookies()).find((c) => c.name === 'zorv_session');
      await context.clearCookies();
      await context.addCookies([session]);
      const ada = session.value;
      const adasSession = () => fetch(base + '/api/auth/me', { headers: { Cookie: 'zorv_session=' + ada } });

      // The invitation's page offers sign-on, and no password form.
      const join = async () => {
        await page.goto(invitationUrl);
        await page.getByRole('heading', { name: 'Join your household' }).waitFor();
        await page.getByText('hank@example.test').waitFor();
        assert.equal(await page.locator('input').count(), 0);
        await button(page).click();
      };
      // Another address at the provider, or one it has not verified: refused
      // on the sign-in page, not in Ada's app, in words that name the invited
      // address; Ada stays signed in.
      idp.signInAs({ sub: 'hank-1', email: 'Hank@example.test', email_verified: true });
      await join();
      await saysOnPage(
        page,
        '/login?sso=invitation',
        'This invitation is for hank@example.test, but the identity provider signed you in with another address.',
      );
      idp.signInAs({ sub: 'hank-1', email: 'hank@example.test', email_verified: false });
      await join();
      await saysOnPage(page, '/login?sso=invitation-unverified', 'has not verified your address');
      assert.equal((await adasSession()).status, 200);

      idp.signInAs({ sub: 'hank-1', email: 'hank@example.test', email_verified: true });
      await join();
      await landsOn(page, '/');
      await page.getByTestId('sidebar').getByText('All Accounts').waitFor();
      const me = await (await page.request.get(base + '/api/auth/me')).json();
      assert.deepEqual([me.email, me.role], ['hank@example.test', 'user']);
      const books = await (await page.request.get(base + '/api/books')).json();
      assert.deepEqual(books.map((b) => b.name), ['My Book']);
      // Ada's session ended on the server, not only in this browser.
      assert.equal((await adasSession()).status, 401);
    }),
};
