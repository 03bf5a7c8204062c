// Journeys of the receipt dialog of an account register: adding pictures
// (as they are, or made smaller in the browser), the limit of six, refusing a
// file that is no picture, removing the last picture, and Escape; the
// register, the sidebar and a picture loading by themselves after a busy server;
// on phones, a picture asked for again while the server stays busy, and by hand.
import assert from 'node:assert/strict';
import { landsOn, onSite, phoneIn, signedInJourneys } from './journeys.mjs';
import { dropFiles } from './layout.mjs';
import { api } from './seed.mjs';

// A 1 by 1 PNG and a 1 by 1 GIF.
const tinyPng = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
const tinyGif = Buffer.from('R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7', 'base64');

const table = (page) => page.locator('table.reg-table');
const txRow = (page, text) => table(page).locator('tbody tr[id^="txn-"]').filter({ hasText: text });
const viewer = (page) => page.getByRole('dialog', { name: 'Receipt' });

/**
 * A picture drawn in the page: `noisy` of its pixels noise (which does not
 * compress), the rest a flat colour; encoded as `type`. Answers its bytes.
 */
export async function drawnPicture(page, { width, height, noisy, type, quality }) {
  const base64 = await page.evaluate(
    async ({ width, height, noisy, type, quality }) => {
      const canvas = document.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
      const g = canvas.getContext('2d');
      const img = g.createImageData(width, height);
      const noiseEnd = Math.floor(width * height * noisy) * 4;
      for (let i = 0; i < img.data.length; i += 4) {
        const noise = i < noiseEnd;
        img.data[i] = noise ? Math.random() * 256 : 200;
        img.data[i + 1] = noise ? Math.random() * 256 : 180;
        img.data[i + 2] = noise ? Math.random() * 256 : 120;
        img.data[i + 3] = 255;
      }
      g.putImageData(img, 0, 0);
      const blob = await new Promise((r) => canvas.toBlob(r, type, quality));
      const bytes = new Uint8Array(await blob.arrayBuffer());
      let text = '';
      for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      return btoa(text);
    },
    { width, height, noisy, type, quality },
  );
  return Buffer.from(base64, 'base64');
}

// The width and height in a JPEG's frame header.
function jpegSize(bytes) {
  assert.ok(bytes[0] === 0xff && bytes[1] === 0xd8, 'a JPEG');
  for (let i = 2; i + 8 < bytes.length; ) {
    assert.equal(bytes[i], 0xff, 'a JPEG marker');
    const marker = bytes[i + 1];
    if (marker >= 0xc0 && marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marker)) {
      return { width: bytes.readUInt16BE(i + 7), height: bytes.readUInt16BE(i + 5) };
    }
    i += 2 + bytes.readUInt16BE(i + 2);
  }
  throw new Error('no JPEG frame header');
}

// Every picture the page uploads, decoded, in order.
function recordUploads(page) {
  const sent = [];
  page.on('request', (req) => {
    if (req.method() === 'POST' && /\/api\/transactions\/[^/]+\/receipt\/images$/.test(new URL(req.url()).pathname)) {
      for (const image of JSON.parse(req.postData()).images) sent.push(Buffer.from(image.data, 'base64'));
    }
  });
  return sent;
}

// Waits until `n` pictures were added and the last upload's answer is shown.
async function picturesShown(page, n) {
  await viewer(page).getByRole('img', { name: `Receipt picture ${n}`, exact: true }).waitFor();
  await viewer(page).getByText(/^Adding/).waitFor({ state: 'detached' });
}

const choose = (page, files) => viewer(page).locator('input[type=file]').setInputFiles(files);
const png = (name, buffer = tinyPng) => ({ name, mimeType: 'image/png', buffer });

const journeys = {
  async 'receipts: the first picture makes the receipt, large and other pictures are made smaller, six at most, a text file is refused'({ page, base }) {
    await onSite(page, base);
    const checking = await api(page, 'POST', '/api/accounts', { name: 'Checking', type: 'checking' });
    await api(page, 'POST', `/api/accounts/${checking.id}/transactions`, { date: '2026-03-05', payee: 'Market', amountCents: -4250, status: 'pending' });
    const bigPng = await drawnPicture(page, { width: 512, height: 512, noisy: 1, type: 'image/png' });
    const bigJpeg = await drawnPicture(page, { width: 3200, height: 1600, noisy: 0.37, type: 'image/jpeg', quality: 0.95 });
    assert.ok(bigPng.length > 850_000 && bigPng.length <= 1_000_000, `the PNG has ${bigPng.length} bytes`);
    assert.ok(bigJpeg.length > 1_500_000 && bigJpeg.length < 3_000_000, `the JPEG has ${bigJpeg.length} bytes`);
    const sent = recordUploads(page);

    const path = `/accounts/${checking.id}`;
    await page.goto(base + path);
    const row = txRow(page, 'Market');
    await row.waitFor();
    const mark = row.getByRole('button', { name: 'View the receipt' });
    assert.equal(await mark.count(), 0, 'no receipt yet');
    await row.click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Attach a receipt…' }).click();
    await viewer(page).getByText('No pictures of this receipt yet. Add a photo or a scan, or drop one here.').waitFor();
    // Its backdrop covers the whole window, from the very top.
    const cover = await page.locator('.backdrop', { has: viewer(page) }).evaluate((b) => {
      const r = b.getBoundingClientRect();
      return [r.top, r.left, r.bottom, r.right, window.innerHeight, window.innerWidth];
    });
    assert.deepEqual(cover.slice(0, 4), [0, 0, cover[4], cover[5]], 'the backdrop fills the window');

    // A PNG under the size limit goes as it is; the receipt it makes gives the row its mark.
    await choose(page, [png('photo.png', bigPng)]);
    await picturesShown(page, 1);
    await mark.waitFor();
    assert.equal(sent.length, 1);
    assert.ok(sent[0].equals(bigPng), 'the PNG went unchanged');

    // A dropped text file is no picture: refused by name, nothing sent, no import started.
    await dropFiles(page, [{ name: 'notes.txt', content: 'not a picture', type: 'text/plain' }]);
    await viewer(page).getByRole('alert').filter({ hasText: 'notes.txt could not be read as a picture. Use a JPEG, PNG or WebP image.' }).waitFor();
    assert.equal(sent.length, 1, 'nothing sent');
    await landsOn(page, path);
    assert.equal(await page.getByText('is not a file this can import').count(), 0);

    // A large JPEG and a GIF go as JPEGs no larger than 2400 pixels.
    await choose(page, [
      { name: 'scan.jpg', mimeType: 'image/jpeg', buffer: bigJpeg },
      { name: 'old.gif', mimeType: 'image/gif', buffer: tinyGif },
    ]);
    await picturesShown(page, 3);
    assert.equal(sent.length, 3);
    assert.deepEqual(jpegSize(sent[1]), { width: 2400, height: 1200 });
    assert.deepEqual(jpegSize(sent[2]), { width: 1, height: 1 });

    // Eight chosen for a receipt of four: two are added.
    await choose(page, [png('four.png')]);
    await picturesShown(page, 4);
    await choose(page, Array.from({ length: 8 }, (_, i) => png(`page-${i + 1}.png`)));
    await picturesShown(page, 6);
    await viewer(page).getByText('Only 2 of 8 pictures were added: a receipt holds at most 6.').waitFor();
    assert.equal(sent.length, 6);
    assert.ok(await viewer(page).getByRole('button', { name: 'Add pictures…' }).isDisabled());
    await viewer(page).getByText('A receipt holds at most 6.', { exact: true }).waitFor();

    // Closed and opened again from the row's mark, the receipt is the same.
    await viewer(page).getByRole('button', { name: 'Close' }).click();
    await viewer(page).waitFor({ state: 'detached' });
    await mark.click();
    await viewer(page).getByRole('img', { name: 'Receipt picture 6', exact: true }).waitFor();
  },

  async 'receipts: the register, the sidebar and a picture answered busy load by themselves; removing the only picture of a receipt without details warns, leaves the empty box and the mark goes; Escape answers the question, then closes'({ page, base }) {
    await onSite(page, base);
    const checking = await api(page, 'POST', '/api/accounts', { name: 'Checking', type: 'checking' });
    const t = await api(page, 'POST', `/api/accounts/${checking.id}/transactions`, { date: '2026-03-05', payee: 'Bakery', amountCents: -800, status: 'pending' });
    await api(page, 'POST', `/api/transactions/${t.id}/receipt/images`, { images: [{ data: tinyPng.toString('base64') }] });

    // The register's list and the sidebar's envelopes are answered busy once,
    // the picture twice (the browser's own request and the page's first ask).
    const busyFirst = async (matches, times) => {
      let left = times;
      await page.route(matches, (route) =>
        route.request().method() === 'GET' && left > 0
          ? (left--, route.fulfill({ status: 503, headers: { 'Retry-After': '1' }, json: { error: 'the database is busy; try again in a moment', code: 'busy' } }))
          : route.continue(),
      );
      return () => left;
    };
    const left = [
      await busyFirst((url) => url.pathname === `/api/accounts/${checking.id}/transactions`, 1),
      await busyFirst('**/api/envelopes', 1),
      await busyFirst((url) => /^\/api\/receipts\/[^/]+\/images\//.test(url.pathname), 2),
    ];
    // Words shown meanwhile, however briefly.
    await page.addInitScript(() =>
      new MutationObserver(() => {
        if (document.querySelector('[data-testid=server-waiting]')) window.sawWaiting = true;
        if (document.querySelector('.picture-note')) window.sawPictureNote = true;
      }).observe(document, { childList: true, subtree: true }),
    );

    await page.goto(`${base}/accounts/${checking.id}`);
    const row = txRow(page, 'Bakery');
    const mark = row.getByRole('button', { name: 'View the receipt' });
    await page.getByTestId('sidebar').locator('a.row').filter({ hasText: 'Income' }).waitFor();
    await mark.click();
    const picture = viewer(page).getByRole('img', { name: 'Receipt picture 1', exact: true });
    await picture.waitFor();
    await page.waitForFunction((img) => img.complete && img.naturalWidth === 1, await picture.elementHandle());
    assert.deepEqual(left.map((l) => l()), [0, 0, 0], 'every busy answer was given');
    assert.ok(await page.evaluate(() => window.sawWaiting && window.sawPictureNote), 'the page said it was asking again');
    await page.getByTestId('server-waiting').waitFor({ state: 'detached' });
    // Escape answers the question first, and the receipt stays open.
    await viewer(page).getByRole('button', { name: 'Remove picture 1' }).click();
    const confirm = page.getByRole('dialog', { name: 'Remove this picture?' });
    await confirm.waitFor();
    await page.keyboard.press('Escape');
    await confirm.waitFor({ state: 'detached' });
    await viewer(page).getByRole('button', { name: 'Remove picture 1' }).click();
    await confirm.getByText("It is the receipt's only picture, so the transaction will no longer have a receipt.").waitFor();
    await confirm.getByRole('button', { name: 'Remove' }).click();
    await confirm.waitFor({ state: 'detached' });
    await viewer(page).getByText('No pictures of this receipt yet. Add a photo or a scan, or drop one here.').waitFor();
    await mark.waitFor({ state: 'detached' });
    await page.keyboard.press('Escape');
    await viewer(page).waitFor({ state: 'detached' });
    await row.click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Attach a receipt…' }).waitFor();
  },

  async 'receipts on phones of 360 and 390 with touch: a picture that met a dropped connection is asked for again by itself when the connection is back'({ page, context, base }) {
    await onSite(page, base);
    const checking = await api(page, 'POST', '/api/accounts', { name: 'Checking', type: 'checking' });
    const t = await api(page, 'POST', `/api/accounts/${checking.id}/transactions`, { date: '2026-03-05', payee: 'Bakery', amountCents: -800, status: 'pending' });
    await api(page, 'POST', `/api/transactions/${t.id}/receipt/images`, { images: [{ data: tinyPng.toString('base64') }] });
    for (const viewport of [{ width: 360, height: 800 }, { width: 390, height: 844 }]) {
      const { phone, page: p } = await phoneIn(context, viewport);
      try {
        // The connection is gone for the pictures: every ask for one fails as a dropped connection does.
        let away = true;
        await p.route(
          (url) => /^\/api\/receipts\/[^/]+\/images\//.test(url.pathname),
          (route) => (away ? route.abort('internetdisconnected') : route.continue()),
        );
        await p.goto(`${base}/accounts/${checking.id}`);
        await txRow(p, 'Bakery').getByRole('button', { name: 'View the receipt' }).tap();
        const note = viewer(p).locator('.picture-note');
        await note.filter({ hasText: 'This picture could not be loaded' }).waitFor();
        assert.match(await note.textContent(), /asked for again as soon as the connection is back/);
        // The connection drops and comes back: the picture comes without a tap.
        await phone.setOffline(true);
        away = false;
        await phone.setOffline(false);
        const picture = viewer(p).getByRole('img', { name: 'Receipt picture 1', exact: true });
        await p.waitForFunction((img) => img.complete && img.naturalWidth === 1 && getComputedStyle(img).display !== 'none', await picture.elementHandle());
        await note.waitFor({ state: 'detached' });
      } finally {
        await phone.close();
      }
    }
  },

  async 'receipts on phones of 390 and 360 with touch: a picture answered busy is asked for again as the server says and shown once it is free, the viewer open; a longer wait ends in words and a button to try again'({ page, context, base }) {
    await onSite(page, base);
    const checking = await api(page, 'POST', '/api/accounts', { name: 'Checking', type: 'checking' });
    const t = await api(page, 'POST', `/api/accounts/${checking.id}/transactions`, { date: '2026-03-05', payee: 'Bakery', amountCents: -800, status: 'pending' });
    await api(page, 'POST', `/api/transactions/${t.id}/receipt/images`, { images: [{ data: tinyPng.toString('base64') }] });
    for (const viewport of [{ width: 390, height: 844 }, { width: 360, height: 800 }]) {
      const { phone, page: p } = await phoneIn(context, viewport);
      try {
        // Busy as a server at its connection cap answers, in plain text with
        // Retry-After; `busy` answers more, or all while `holding`.
        let busy = 0;
        let holding = false;
        let asked = 0;
        await p.route(
          (url) => /^\/api\/receipts\/[^/]+\/images\//.test(url.pathname),
          (route) => {
            asked++;
            if (!holding && busy <= 0) return route.continue();
            busy--;
            return route.fulfill({ status: 503, headers: { 'Retry-After': '1' }, contentType: 'text/plain', body: '503 Service Unavailable\n' });
          },
        );
        await p.addInitScript(() =>
          new MutationObserver(() => {
            const note = document.querySelector('.picture-note')?.textContent ?? '';
            if (note) window.notes = [...new Set([...(window.notes ?? []), note.trim()])];
          }).observe(document, { childList: true, subtree: true, characterData: true }),
        );
        const picture = viewer(p).getByRole('img', { name: 'Receipt picture 1', exact: true });
        const shownWhole = async () => {
          await picture.waitFor();
          await p.waitForFunction((img) => img.complete && img.naturalWidth === 1 && getComputedStyle(img).display !== 'none', await picture.elementHandle());
        };

        // The browser's own ask and two of the page's are answered busy: the third comes.
        busy = 3;
        await p.goto(`${base}/accounts/${checking.id}`);
        await txRow(p, 'Bakery').getByRole('button', { name: 'View the receipt' }).tap();
        await shownWhole();
        assert.equal(busy, 0, 'every busy answer was given');
        const notes = await p.evaluate(() => window.notes ?? []);
        assert.ok(notes.includes('The server is busy: asking for this picture again in a moment…'), JSON.stringify(notes));
        assert.ok(!notes.some((n) => /Close the receipt/.test(n)), JSON.stringify(notes));
        await p.keyboard.press('Escape');
        await viewer(p).waitFor({ state: 'detached' });

        // Busy for longer than the page asks: the words and a button; once the server is free, the button brings it.
        holding = true;
        asked = 0;
        await txRow(p, 'Bakery').getByRole('button', { name: 'View the receipt' }).tap();
        const again = viewer(p).getByRole('button', { name: 'Try again' });
        await again.waitFor();
        await viewer(p).getByText('This picture could not be loaded: The server is busy.').waitFor();
        const asks = asked;
        assert.ok(asks >= 3 && asks <= 8, `asked ${asks} times`);
        const box = await again.boundingBox();
        assert.ok(box.height >= 40, `the button is ${Math.round(box.height)} pixels high`);
        holding = false;
        await again.tap();
        await shownWhole();
        await again.waitFor({ state: 'detached' });
      } finally {
        await phone.close();
      }
    }
  },
};

export const receiptJourneys = signedInJourneys(journeys);
