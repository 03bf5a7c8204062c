// Each journey gets a fresh page and the server's base URL; a thrown error fails it.
import assert from 'node:assert/strict';
import http from 'node:http';

// A GET with the path sent exactly as given (fetch would clean "..").
function rawPath(base, path) {
  const u = new URL(base);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: u.hostname, port: u.port, path, method: 'GET' }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

async function appLoaded(page) {
  // The application mounted into #app and the router showed a view.
  await page.waitForSelector('#app section[data-route]', { timeout: 10000 });
}

async function raw(base, path, init = {}) {
  return fetch(base + path, { redirect: 'manual', ...init });
}

export const journeys = {
  async 'the root and a deep path load the application'({ page, base }) {
    for (const path of ['/', '/settings', '/accounts/3f2a9c10-1234-4abc-8def-0123456789ab/import?x=1']) {
      const res = await page.goto(base + path);
      assert.equal(res.status(), 200, path);
      assert.equal(await page.title(), 'Zorvane');
      await appLoaded(page);
    }
  },

  async 'unknown API paths answer JSON 404'({ base }) {
    const res = await raw(base, '/api/nope');
    assert.equal(res.status, 404);
    assert.match(res.headers.get('content-type'), /application\/json/);
    assert.deepEqual(await res.json(), { error: 'not found' });
  },

  async 'bundle edge cases'({ base }) {
    let res = await raw(base, '/index.html');
    assert.equal(res.status, 301);
    assert.equal(res.headers.get('location'), './');

    res = await raw(base, '/assets');
    assert.equal(res.status, 301);
    assert.equal(res.headers.get('location'), 'assets/');

    res = await raw(base, '/assets/');
    assert.equal(res.status, 200);
    assert.match(await res.text(), /index-[^"]+\.js/);

    res = await raw(base, '/assets/missing-module-123.js');
    assert.equal(res.status, 200);
    assert.match(res.headers.get('content-type'), /text\/html/);
    assert.match(await res.text(), /<div id="app"><\/div>/);

    for (const path of ['/../../etc/passwd', '/assets/../../secret', '/a/%2e%2e/%2e%2e/etc/passwd']) {
      const climbed = await rawPath(base, path);
      assert.equal(climbed.status, 200, path);
      assert.match(climbed.body, /<title>Zorvane<\/title>/, path);
    }

    res = await raw(base, '/favicon.ico');
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'image/x-icon');

    res = await raw(base, '/settings', { method: 'POST' });
    assert.equal(res.status, 200);
    assert.match(await res.text(), /<title>Zorvane<\/title>/);
  },

  async 'modules are served with the script type'({ page, base }) {
    const types = [];
    page.on('response', (r) => {
      if (r.url().endsWith('.js')) types.push(r.headers()['content-type']);
    });
    await page.goto(base + '/');
    await appLoaded(page);
    assert.ok(types.length > 0);
    for (const t of types) assert.match(t, /^text\/javascript; charset=utf-8$/);
  },
};
