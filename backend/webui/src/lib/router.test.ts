import { describe, expect, it, vi } from 'vitest';
import { Router, memoryHistory, type RouteLocation } from './router';
import { makeGuard, type GuardConfig, type GuardUser } from './guard';
import { routes } from '../routes';

const quiet = () => vi.spyOn(console, 'error').mockImplementation(() => {});

describe('matching', () => {
  const router = new Router(routes, memoryHistory());
  it.each([
    ['/', 'dashboard', {}],
    ['/accounts/import', 'accounts-import', {}],
    ['/accounts/all', 'accounts-all', {}],
    ['/accounts/42', 'account-register', { id: '42' }],
    ['/accounts/42/reconcile', 'account-reconcile', { id: '42' }],
    ['/accounts/a%20b', 'account-register', { id: 'a b' }],
    ['/accounts/%E0%A4', 'account-register', { id: '%E0%A4' }],
    ['/settings/simplefin/sync', 'simplefin-sync-results', {}],
    ['/help/window', 'help-window', {}],
    ['/no/such/page', undefined, {}],
  ])('%s → %s', (path, name, params) => {
    const loc = router.resolve(path);
    expect(loc.name).toBe(name);
    expect(loc.params).toEqual(params);
  });

  it('children inherit requiresAuth from the layout; unmatched paths have no meta', () => {
    expect(router.resolve('/reports').meta['requiresAuth']).toBe(true);
    expect(router.resolve('/login').meta['requiresAuth']).toBeUndefined();
    expect(router.resolve('/nowhere').matched).toHaveLength(0);
  });

  it('builds paths from names, params and query', () => {
    expect(router.pathFor({ name: 'account-reconcile', params: { id: 'a b' }, query: { statementDate: '2026-01-31' } })).toBe(
      '/accounts/a%20b/reconcile?statementDate=2026-01-31',
    );
    expect(() => router.pathFor({ name: 'account-register' })).toThrow();
  });
});

describe('navigation', () => {
  it('redirects keep query and fragment, and the address is replaced', async () => {
    const history = memoryHistory('/accounts?x=1#top');
    const router = new Router(routes, history);
    expect(await router.start()).toBe(true);
    expect(router.currentLocation?.name).toBe('dashboard');
    expect(router.currentLocation?.fullPath).toBe('/?x=1#top');
    expect(history.entries).toEqual(['/?x=1#top']);
  });

  it('a guard that throws refuses the navigation and keeps the current page', async () => {
    quiet();
    const router = new Router(routes, memoryHistory('/reports'));
    let fail = false;
    router.beforeEach(() => {
      if (fail) throw new Error('server unreachable');
      return true;
    });
    await router.start();
    fail = true;
    expect(await router.push('/budget')).toBe(false);
    expect(router.currentLocation?.name).toBe('reports');
  });

  it('a view module that cannot load refuses the navigation', async () => {
    quiet();
    const router = new Router([{ path: '/x', name: 'x', component: () => Promise.reject(new Error('chunk missing')) }], memoryHistory('/x'));
    expect(await router.start()).toBe(false);
    expect(router.completedNavigations).toBe(0);
  });

  it('tells which address could not load its views, and only then', async () => {
    quiet();
    const failed: string[] = [];
    const router = new Router(
      [
        { path: '/ok', name: 'ok', component: async () => ({ default: 'Ok' }) },
        { path: '/x', name: 'x', component: () => Promise.reject(new TypeError('Failed to fetch dynamically imported module')) },
      ],
      memoryHistory('/ok'),
    );
    let retry: (() => Promise<boolean>) | undefined;
    router.onViewLoadFailed((path, _err, again) => {
      failed.push(path);
      retry = again;
    });
    expect(await router.start()).toBe(true);
    expect(await router.push('/x?q=1')).toBe(false);
    expect(failed).toEqual(['/x?q=1']);
    expect(router.currentLocation?.name).toBe('ok');
    // Trying again runs the same navigation, told again while it fails.
    expect(await retry!()).toBe(false);
    expect(failed).toEqual(['/x?q=1', '/x?q=1']);
  });
});

describe('guard', () => {
  function run(path: string, config: Partial<GuardConfig>, user: GuardUser | null) {
    const router = new Router(routes, memoryHistory(path));
    router.beforeEach(
      makeGuard({
        bootstrap: async () => {},
        config: () => ({ setupRequired: false, appMode: 'server', ...config }),
        user: () => user,
      }),
    );
    return router.start().then(() => router.currentLocation as RouteLocation);
  }

  it.each([
    ['fresh install sends /login to setup', '/login', { setupRequired: true }, null, 'setup'],
    ['invitation links work during set-up', '/accept-invitation?token=t', { setupRequired: true }, null, 'accept-invitation'],
    ['setup when installed and signed out', '/setup', {}, null, 'login'],
    ['setup when signed in', '/setup', {}, {}, 'dashboard'],
    ['desktop: login goes to the dashboard', '/login', { appMode: 'desktop' }, null, 'dashboard'],
    ['desktop: setup goes to the dashboard', '/setup', { appMode: 'desktop' }, {}, 'dashboard'],
    ['signed out, protected page', '/reports', {}, null, 'login'],
    ['signed out, unknown page passes', '/nowhere', {}, null, undefined],
    ['signed in opens login', '/login', {}, {}, 'dashboard'],
    ['a refused sign-on shows its words to a signed-in browser', '/login?sso=invitation', {}, {}, 'login'],
    ['must change the password', '/budget', {}, { mustChangePassword: true }, 'change-password'],
    ['password change comes before a suggested enrolment', '/login', {}, { mustChangePassword: true, enrolmentSuggested: true }, 'change-password'],
    ['a suggested enrolment waits on the password page', '/change-password', {}, { mustChangePassword: true, enrolmentSuggested: true }, 'change-password'],
    ['a required factor comes before the password change', '/login', {}, { mustChangePassword: true, secondFactorRequired: true }, 'enrol-second-factor'],
    ['a required factor with a password to change stays on enrolment', '/enrol-second-factor', {}, { mustChangePassword: true, secondFactorRequired: true }, 'enrol-second-factor'],
    ['enrolment suggested', '/budget', {}, { enrolmentSuggested: true }, 'enrol-second-factor'],
    ['enrolment required', '/help/window', {}, { secondFactorRequired: true }, 'enrol-second-factor'],
    ['nothing to do', '/budget', {}, {}, 'budget'],
  ])('%s', async (_label, path, config, user, want) => {
    const loc = await run(path, config, user);
    expect(loc.name).toBe(want);
  });

  it('signed-out redirect to login carries no redirect query', async () => {
    const loc = await run('/reports', {}, null);
    expect(loc.fullPath).toBe('/login');
  });

  it.each([
    ['a refused sign-on sent to the sign-in page during set-up', '/login?sso=expired&redirect=%2Fbudget', { setupRequired: true }, '/setup?sso=expired'],
    ['a refused sign-on sent to the set-up page once set up', '/setup?sso=unknown', {}, '/login?sso=unknown'],
  ])('%s keeps only its code', async (_label, path, config, want) => {
    const loc = await run(path, config, null);
    expect(loc.fullPath).toBe(want);
  });
});
