// Journeys of the settings page's desktop sections: the passphrase, the mail
// server the desktop sends through (a sink of the journey's own), and pairing
// the phone app.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startMailSink } from './mailSink.mjs';
import { pairTestPhone } from './phoneClient.mjs';
import { api } from './seed.mjs';

// The phone listener on a free loopback port of its own (not the fixed 8766,
// which another run may hold), offered to phones at the loopback address.
const desktop = { APP_MODE: 'desktop', ZORV_PHONE_LINK_ADDR: '127.0.0.1:0', ZORV_PHONE_LINK_ADDRESSES: '127.0.0.1' };

async function openAt(page, base, id) {
  await page.goto(`${base}/settings#${id}`);
  await page.waitForSelector(`details#${id}[open]`);
  return page.locator(`details#${id}`);
}

const journeys = {
  'desktop lock: a folder in place of the settings file is named on the lock screen and in the unlock answer; readable again, the passphrase opens': {
    env: desktop,
    async run({ page, base, dir, restart }) {
      await page.goto(base + '/');
      await api(page, 'POST', '/api/desktop/passphrase', { passphrase: 'household passphrase' });
      const file = join(dir, 'desktop-settings.json');
      const saved = readFileSync(file);
      await restart(desktop);
      rmSync(file);
      mkdirSync(file);
      const message = `the settings file ${file} cannot be read: Is a directory`;

      await page.goto(base + '/');
      await page.getByText('Zorvane cannot read its settings file, so it stays locked.').waitFor();
      await page.getByText(message, { exact: true }).waitFor();
      await page.getByText('Make that file readable again').waitFor();
      await page.getByLabel('Passphrase').fill('household passphrase');
      const unlock = page.waitForResponse((r) => r.url().endsWith('/api/desktop/unlock'));
      await page.getByRole('button', { name: 'Unlock' }).click();
      const answer = await unlock;
      assert.equal(answer.status(), 409);
      assert.deepEqual(await answer.json(), { error: message });
      await page.getByRole('alert').filter({ hasText: 'Is a directory' }).first().waitFor();

      rmSync(file, { recursive: true });
      writeFileSync(file, saved, { mode: 0o600 });
      await page.getByLabel('Passphrase').fill('household passphrase');
      await page.getByRole('button', { name: 'Unlock' }).click();
      await page.getByTestId('sidebar').getByText('All Accounts').waitFor();
      assert.equal(await page.getByText('Zorvane cannot read its settings file').count(), 0);
    },
  },
  'desktop settings: passphrase set and removed, mail verified through a real message, kept on refusal, the saved password kept': {
    env: desktop,
    async run({ page, base }) {
      const sink = await startMailSink();
      try {
        const passphraseRequests = [];
        page.on('request', (r) => r.url().endsWith('/api/desktop/passphrase') && passphraseRequests.push(r.method()));
        const s = await openAt(page, base, 'passphrase-email');
        const mailFields = ['Host', 'Port', 'Username', 'Password', 'From address'].map((l) => s.getByLabel(l, { exact: true }));

        await s.getByText('Set a passphrase above to enable email. The mail password has to be encrypted with something').waitFor();
        for (const f of mailFields) assert.ok(await f.isDisabled());
        assert.equal(await s.getByRole('button', { name: 'Remove passphrase' }).count(), 0);

        await s.getByLabel('Passphrase', { exact: true }).fill('long harbour 18');
        await s.getByLabel('Confirm', { exact: true }).fill('long harbour 19');
        await s.getByRole('button', { name: 'Set passphrase' }).click();
        await s.getByText('The two passphrases do not match.').waitFor();
        assert.deepEqual(passphraseRequests, [], 'nothing was sent');
        await s.getByLabel('Confirm', { exact: true }).fill('long harbour 18');
        await s.getByRole('button', { name: 'Set passphrase' }).click();
        await s.getByText('Passphrase saved.').waitFor();
        assert.equal(await s.getByLabel('Confirm', { exact: true }).inputValue(), '');
        await s.getByRole('button', { name: 'Remove passphrase' }).waitFor();
        assert.ok(await mailFields[0].isEnabled());

        const [host, port, , password, from] = mailFields;
        await host.fill('127.0.0.1');
        await port.fill(String(sink.port));
        await password.fill('mail secret 5');
        await from.fill('desk@example.com');
        await s.getByRole('button', { name: 'Verify & save' }).click();
        await s.getByText('Settings verified and saved.').waitFor();
        assert.equal(await password.inputValue(), '');
        await sink.waitFor('desk@example.com');
        await s.getByRole('button', { name: 'Send test message' }).waitFor();

        // A server that refuses the verification message: nothing is saved.
        sink.refuse = true;
        await from.fill('other@example.com');
        await s.getByRole('button', { name: 'Verify & save' }).click();
        await s.getByRole('alert').filter({ hasText: /550/ }).waitFor();
        assert.equal((await api(page, 'GET', '/api/settings/email')).fromAddress, 'desk@example.com');
        sink.refuse = false;

        // Saved again without typing a password: none is sent, the saved one stays.
        await from.fill('desk@example.com');
        const put = page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith('/api/settings/email'));
        await s.getByRole('button', { name: 'Verify & save' }).click();
        assert.ok(!('password' in (await put).postDataJSON()));
        await s.getByText('Settings verified and saved.').waitFor();
        assert.equal(await password.getAttribute('placeholder'), 'Saved - leave blank to keep');

        const before = sink.messages.length;
        await s.getByRole('button', { name: 'Send test message' }).click();
        await s.getByText('Test message sent to desk@example.com.').waitFor();
        assert.ok(sink.messages.length > before);

        await s.getByRole('button', { name: 'Remove passphrase' }).click();
        const confirmField = s.getByLabel('Enter your passphrase to confirm');
        await confirmField.fill('not the passphrase');
        await s.getByRole('button', { name: 'Remove and erase email settings' }).click();
        await s.getByText('incorrect passphrase').waitFor();
        await confirmField.fill('long harbour 18');
        await s.getByRole('button', { name: 'Remove and erase email settings' }).click();
        await s.getByText('Passphrase removed. Email settings were erased with it.').waitFor();
        assert.equal(await s.getByRole('button', { name: 'Remove passphrase' }).count(), 0);
        assert.equal((await api(page, 'GET', '/api/settings/email')).configured, false);
      } finally {
        await sink.close();
      }
    },
  },

  'desktop settings: a pairing code counts down from 5:00, expires, is replaced, and is cancelled on closing': {
    env: desktop,
    async run({ page, base }) {
      const s = await openAt(page, base, 'phones');
      const codes = [];
      page.on('response', (r) => r.request().method() === 'POST' && r.url().endsWith('/api/phones/pairing-code') && codes.push(r));
      await s.getByRole('button', { name: 'Connect a phone' }).click();
      const dialog = page.getByRole('dialog', { name: 'Connect a phone' });
      await dialog.getByAltText('Pairing code').waitFor();
      const first = await codes[0].json();
      // The page's time 0.8 s after the code was made: the rounded-up countdown shows the full five minutes.
      await page.clock.setFixedTime(Date.parse(first.expiresAt) - 299_200);
      await dialog.getByText('The code works once and expires in 5:00.').waitFor();
      const firstImage = await dialog.getByAltText('Pairing code').getAttribute('src');
      assert.doesNotMatch(decodeURIComponent(firstImage), /zorv-desktop:/, 'the image holds no text of the code');

      await page.route('**/api/phones/pairing-code', (route) =>
        route.request().method() === 'GET' ? route.fulfill({ json: { state: 'expired' } }) : route.continue(),
      );
      await dialog.getByText('This code has expired.').waitFor();
      await page.unroute('**/api/phones/pairing-code');
      await dialog.getByRole('button', { name: 'Show a new code' }).click();
      await dialog.getByText(/^The code works once and expires in \d:\d\d\.$/).waitFor();
      assert.equal(codes.length, 2);
      assert.notEqual(await dialog.getByAltText('Pairing code').getAttribute('src'), firstImage);

      const cancelled = page.waitForResponse((r) => r.request().method() === 'DELETE' && r.url().endsWith('/api/phones/pairing-code'));
      await dialog.getByRole('button', { name: 'Close' }).click();
      await dialog.waitFor({ state: 'detached' });
      assert.ok((await cancelled).ok());
      assert.equal((await api(page, 'GET', '/api/phones/pairing-code')).state, 'cancelled');
      await s.getByRole('checkbox', { name: 'Let paired phones connect' }).waitFor();
    },
  },

  'desktop settings: a paired phone is listed, renamed, and disconnected with access turned off': {
    env: desktop,
    async run({ page, base }) {
      const s = await openAt(page, base, 'phones');
      // The dialog asks for a code of its own; a newer code replaces it, so
      // the journey's comes after it.
      const shown = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/api/phones/pairing-code'));
      await s.getByRole('button', { name: 'Connect a phone' }).click();
      const dialog = page.getByRole('dialog', { name: 'Connect a phone' });
      assert.ok((await shown).ok());
      const code = await api(page, 'POST', '/api/phones/pairing-code');
      await pairTestPhone(code.uri, 'Pixel');
      await dialog.waitFor({ state: 'detached' });
      await s.getByText('Connected Pixel.').waitFor();
      const row = s.locator('table.phone-list tbody tr');
      await row.filter({ hasText: 'Pixel' }).waitFor();
      assert.ok(await s.getByRole('checkbox', { name: 'Let paired phones connect' }).isChecked());

      await row.getByRole('button', { name: 'Rename' }).click();
      await row.getByRole('textbox', { name: 'Phone name' }).fill('  Kitchen phone ');
      await row.getByRole('button', { name: 'Save' }).click();
      await row.filter({ hasText: 'Kitchen phone' }).getByRole('button', { name: 'Rename' }).waitFor();

      await row.getByRole('button', { name: 'Disconnect' }).click();
      const confirm = page.getByRole('dialog', { name: 'Disconnect this phone?' });
      await confirm
        .getByText('Kitchen phone will no longer be able to reach this desktop. Receipts waiting on it stay on the phone until it is paired again. It is the only paired phone, so “Let paired phones connect” turns off too.')
        .waitFor();
      await confirm.getByRole('button', { name: 'Disconnect' }).click();
      await s.getByText('Disconnected Kitchen phone.').waitFor();
      await s.getByText('No phones are paired yet.').waitFor();
      assert.ok(!(await s.getByRole('checkbox', { name: 'Let paired phones connect' }).isChecked()));
    },
  },
};

export const desktopJourneys = journeys;
