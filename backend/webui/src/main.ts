// Start-up of the browser application.
import { mount } from 'svelte';
import './app.css';
import App from './App.svelte';
import { setSessionExpiredHandler } from './lib/api';
import { installGlobalErrorHooks } from './lib/errorHooks';
import { storeDrafts } from './lib/formDrafts';
import { useFirstLoad } from './lib/firstLoad.svelte';
import { makeGuard } from './lib/guard';
import { useNewVersion } from './lib/newVersion.svelte';
import { Router, browserHistory } from './lib/router';
import { routes } from './routes';
import { useAuth } from './stores/auth.svelte';
import { useBooks } from './stores/books.svelte';
import { useSettings } from './stores/settings.svelte';

installGlobalErrorHooks(window);

// The page's language for readers and the browser: the interface speaks
// English, in the regional form the page formats money and dates in (the
// browser's own locale) when that is English too.
const formatLocale = new Intl.NumberFormat().resolvedOptions().locale;
document.documentElement.lang = /^en(-|$)/i.test(formatLocale) ? formatLocale : 'en';

const auth = useAuth();
const firstLoad = useFirstLoad();
const router = new Router(routes, browserHistory());
router.beforeEach(
  makeGuard({
    bootstrap: () => firstLoad.watch(auth.bootstrap()),
    config: () => ({ setupRequired: auth.setupRequired, appMode: auth.config?.appMode ?? 'server' }),
    user: () => auth.user,
  }),
);
// A view the page cannot fetch because the server no longer has it is a chunk
// of the build before an upgrade: the page loads afresh once, then says so.
// Otherwise (the network away) the page stays, says so and tries again.
const newVersion = useNewVersion();
router.onViewLoadFailed((path, err, retry) => void newVersion.viewLoadFailed(path, err, retry));
router.current.subscribe((at) => {
  if (!at) return;
  newVersion.viewsLoaded();
  firstLoad.loaded();
});
// While the server cannot answer the first navigation, the page says so and tries again by itself (App shows the words).
void firstLoad.run(() => router.start());

// A session that ends while in use (a 401 outside /auth/) leaves for the
// sign-in page, which brings the user back here afterwards; what the open
// forms hold is kept in this browser for them to give back. Once the user is
// gone, later failing requests do nothing, so the page is replaced once.
setSessionExpiredHandler(() => {
  if (auth.isDesktop || !auth.user) return;
  storeDrafts({ userId: auth.user.id, bookId: useBooks().active?.id ?? '' });
  auth.sessionEnded();
  const current = router.currentLocation;
  if (current?.name === 'login') return;
  const back = current?.fullPath ?? window.location.pathname + window.location.search + window.location.hash;
  window.location.replace('/login?' + new URLSearchParams({ reason: 'expired', redirect: back }).toString());
});

useSettings();

const target = document.getElementById('app');
if (target) {
  // The page's own shell stood in while the scripts arrived.
  target.replaceChildren();
  mount(App, { target, context: new Map([['router', router]]) });
}
