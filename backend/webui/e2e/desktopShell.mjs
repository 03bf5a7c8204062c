// Journeys of a desktop installation's web interface: in a plain browser (no
// shell), and inside the shell, whose injected object a stub stands in for
// here: it records every call and answers as the journey sets it.
import assert from 'node:assert/strict';
import { aTaskLater, pauseClock, settled } from './journeys.mjs';

const desktop = { APP_MODE: 'desktop' };
const day = 86_400_000;
const helpButton = (page) => page.getByRole('button', { name: 'Open Help in a new window' });
const card = (page, version) => page.getByRole('dialog', { name: `Zorvane ${version} is available` });
const anyCard = (page) => page.getByRole('dialog', { name: /^Zorvane .* is available$/ });

async function layoutShown(page, base) {
  await page.goto(base + '/');
  await page.getByTestId('sidebar').getByText('All Accounts').waitFor();
}

// The shell's object as the page sees it, run in the page before its scripts.
// window.shellStub holds what the next check finds, an install failure to
// answer with, and the calls made.
function installShellStub() {
  const stub = { calls: [], release: { version: '1.0.4', notes: 'Faster imports.\nFewer clicks.', manifest: {} }, installError: null, help: null };
  const record = (...call) => stub.calls.push(call);
  window.shellStub = stub;
  window.__ZORVANE_SHELL__ = {
    updater: {
      async check() {
        record('check');
        if (stub.checkError) throw new Error(stub.checkError);
        const r = stub.release;
        if (!r) return null;
        return {
          ...r,
          async downloadAndInstall() {
            record('downloadAndInstall', r.version);
            if (stub.installError) throw new Error(stub.installError);
          },
        };
      },
    },
    process: { relaunch: async () => record('relaunch') },
    opener: { openUrl: async (address) => record('openUrl', address) },
    windows: {
      async getByLabel(label) {
        record('getByLabel', label);
        return label === 'help' ? stub.help : null;
      },
      async create(label, options) {
        record('create', label, options);
        stub.help = { unminimize: async () => record('unminimize'), setFocus: async () => record('setFocus') };
        return stub.help;
      },
    },
  };
}

const calls = (page) => page.evaluate(() => window.shellStub.calls);
const callsNamed = async (page, name) => (await calls(page)).filter((c) => c[0] === name);
const setStub = (page, fields) => page.evaluate((f) => Object.assign(window.shellStub, f), fields);

// Runs the page clock a day on and waits for the check it makes.
async function nextDay(page) {
  const before = (await callsNamed(page, 'check')).length;
  await page.clock.runFor(day);
  await settled(
    () => callsNamed(page, 'check'),
    (c) => c.length > before,
  );
  // The check's answer is taken a task later.
  await aTaskLater(page);
}

export const desktopShellJourneys = {
  'desktop in a plain browser: no update card; the help button opens the "zorv-help" popup and reuses it': {
    env: desktop,
    async run({ page, context, base }) {
      await layoutShown(page, base);
      await page.locator('header').getByRole('button', { name: /^Notifications/ }).waitFor();
      assert.equal(await anyCard(page).count(), 0);

      const [popup] = await Promise.all([page.waitForEvent('popup'), helpButton(page).click()]);
      await popup.waitForURL((u) => u.pathname === '/help/window');
      assert.equal(await popup.evaluate(() => window.name), 'zorv-help');
      await popup.getByRole('heading').first().waitFor();
      await helpButton(page).click();
      await popup.waitForLoadState();
      assert.equal(context.pages().length, 2, 'the same popup is used again');
      assert.equal(await anyCard(page).count(), 0);
    },
  },

  'desktop in the shell: the update card, "Later" until another version, important offers, a failed install, the help window, updates off': {
    env: desktop,
    async run({ page, base, restart }) {
      await page.clock.install();
      await page.addInitScript(installShellStub);
      await layoutShown(page, base);
      await pauseClock(page);

      const first = card(page, '1.0.4');
      await first.waitFor();
      await first.getByText('Faster imports.').waitFor();
      assert.equal(await first.getByText('This is an important update. Please install it soon.').count(), 0);
      await first.getByRole('button', { name: 'Later' }).click();
      await first.waitFor({ state: 'detached' });
      // The same version a day later stays put off; another shows.
      await nextDay(page);
      assert.equal(await anyCard(page).count(), 0);
      await setStub(page, { release: { version: '1.0.5', notes: '', manifest: {} } });
      await nextDay(page);
      const second = card(page, '1.0.5');
      await second.waitFor();

      // A failed installation says why and lets the user try again.
      await setStub(page, { installError: 'the package signature did not verify' });
      await second.getByRole('button', { name: 'Install and restart' }).click();
      await second.getByText('The update could not be installed: the package signature did not verify').waitFor();
      // A failed installation (here a stalled download) can be closed; the next check offers it again.
      await setStub(page, { installError: 'the download stalled: no data arrived for 60 seconds; try again later' });
      await second.getByRole('button', { name: 'Install and restart' }).click();
      await second.getByText('The update could not be installed: the download stalled: no data arrived for 60 seconds; try again later').waitFor();
      assert.deepEqual(await second.getByRole('button').allTextContents(), ['Install and restart', 'Close']);
      await second.getByRole('button', { name: 'Close' }).click();
      await second.waitFor({ state: 'detached' });
      await nextDay(page);
      await second.waitFor();
      await setStub(page, { installError: null });
      await second.getByRole('button', { name: 'Install and restart' }).click();
      await settled(
        () => callsNamed(page, 'relaunch'),
        (c) => c.length === 1,
      );
      assert.deepEqual(
        (await calls(page)).filter((c) => c[0] === 'downloadAndInstall' || c[0] === 'relaunch'),
        [['downloadAndInstall', '1.0.5'], ['downloadAndInstall', '1.0.5'], ['downloadAndInstall', '1.0.5'], ['relaunch']],
      );

      // An important offer cannot be put off.
      await setStub(page, { release: { version: '1.0.6', notes: 'Security fix.', manifest: { important: true } } });
      await nextDay(page);
      const important = card(page, '1.0.6');
      await important.getByText('This is an important update. Please install it soon.').waitFor();
      assert.equal(await important.getByRole('button', { name: 'Later' }).count(), 0);

      // The help window: made once, then brought back and focused.
      await helpButton(page).click();
      await settled(
        () => callsNamed(page, 'create'),
        (c) => c.length === 1,
      );
      await helpButton(page).click();
      await settled(
        () => callsNamed(page, 'setFocus'),
        (c) => c.length === 1,
      );
      const help = (await calls(page)).filter((c) => ['create', 'unminimize', 'setFocus'].includes(c[0]));
      assert.deepEqual(help, [
        ['create', 'help', { url: base + '/help/window', title: 'Zorvane Help', width: 900, height: 820, minWidth: 480, minHeight: 400 }],
        ['unminimize'],
        ['setFocus'],
      ]);

      // A package-managed installation downloads instead: without a site address there is nothing to offer.
      await restart({ ...desktop, INSTALL_KIND: 'deb' });
      await layoutShown(page, base);
      await card(page, '1.0.4').getByRole('button', { name: 'Later' }).waitFor();
      assert.deepEqual(await card(page, '1.0.4').getByRole('button').allTextContents(), ['Later']);
      await restart({ ...desktop, INSTALL_KIND: 'deb', SITE_URL: 'https://example.test//' });
      await layoutShown(page, base);
      await card(page, '1.0.4').getByRole('button', { name: 'Download' }).click();
      await settled(
        () => callsNamed(page, 'openUrl'),
        (c) => c.length === 1,
      ).then((c) => assert.deepEqual(c, [['openUrl', 'https://example.test/download']]));

      // A build without update settings says so once; closed, it is not said again.
      await page.addInitScript(() => (window.shellStub.checkError = 'updates are off for this build'));
      await layoutShown(page, base);
      const off = page.getByRole('dialog', { name: 'Updates are off for this build' });
      await off.getByRole('button', { name: 'OK' }).click();
      await off.waitFor({ state: 'detached' });
      await layoutShown(page, base);
      await settled(
        () => callsNamed(page, 'check'),
        (c) => c.length === 1,
      );
      await aTaskLater(page);
      assert.equal(await off.count(), 0);
      assert.equal(await anyCard(page).count(), 0);
    },
  },
};
