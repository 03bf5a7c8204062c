import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  ApiError,
  api,
  busyRetries,
  busyRetryWait,
  isUnanswered,
  limiterRetries,
  limiterRetryWait,
  nextPage,
  outageText,
  recentErrors,
  resetApiClientForTests,
  setLockedHandler,
  setSessionExpiredHandler,
  setWaitingHandler,
  writeRetries,
} from './api';

function answer(status: number, body: string | null, headers: Record<string, string> = {}, statusText = ''): Response {
  return new Response(body, { status, statusText, headers });
}

const json = { 'Content-Type': 'application/json' };
let fetchMock: ReturnType<typeof vi.fn>;

beforeEach(() => {
  resetApiClientForTests();
  fetchMock = vi.fn();
  vi.stubGlobal('fetch', fetchMock);
});
afterEach(() => vi.unstubAllGlobals());

async function failure(p: Promise<unknown>): Promise<ApiError> {
  try {
    await p;
  } catch (e) {
    if (e instanceof ApiError) return e;
    throw e;
  }
  throw new Error('expected a rejection');
}

describe('requests', () => {
  it('sends JSON with cookies under /api, and background polls without a content type', async () => {
    fetchMock.mockResolvedValueOnce(answer(200, '{"ok":true}', json));
    expect(await api.post('/accounts', { name: 'Cash' })).toEqual({ ok: true });
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe('/api/accounts');
    expect(init).toMatchObject({ method: 'POST', credentials: 'include', body: '{"name":"Cash"}', headers: { 'Content-Type': 'application/json' } });

    fetchMock.mockResolvedValueOnce(answer(200, '{}', json));
    await api.getBackground('/auth/session');
    expect(fetchMock.mock.calls[1][1].headers).toEqual({ 'X-Background': '1' });
    expect(fetchMock.mock.calls[1][1].body).toBeUndefined();
  });

  it('resolves with nothing for 204 and for a non-JSON success', async () => {
    fetchMock.mockResolvedValueOnce(new Response(null, { status: 204 }));
    expect(await api.delete('/accounts/1')).toBeUndefined();
    fetchMock.mockResolvedValueOnce(answer(200, '<html></html>', { 'Content-Type': 'text/html' }));
    expect(await api.get('/x')).toBeUndefined();
  });
});

describe('errors', () => {
  it('413: keeps the server text from a JSON body, explains a proxy refusal otherwise', async () => {
    fetchMock.mockResolvedValueOnce(answer(413, '{"error":"request body larger than 1 MB","code":"body_too_large"}', json));
    const e1 = await failure(api.post('/imports', {}));
    expect(e1.message).toBe('request body larger than 1 MB');
    expect(e1.code).toBe('body_too_large');

    fetchMock.mockResolvedValueOnce(answer(413, '<html>too big</html>', { 'Content-Type': 'text/html' }, 'Payload Too Large'));
    // 1.56 MB on the wire: a receipt photo in base64 inside the JSON body.
    const e2 = await failure(api.post('/imports', { data: 'x'.repeat(1_635_000) }));
    expect(e2.message).toBe("Something in front of this server refused a request of 1.6 MB: raise the proxy's upload limit (see the README).");
    expect(e2.body).toBeUndefined();
  });

  it.each([
    ['1', 'Too many requests; try again in 1 second.', 1],
    ['30', 'Too many requests; try again in 30 seconds.', 30],
    [null, 'Too many requests; try again shortly.', undefined],
    ['soon', 'Too many requests; try again shortly.', undefined],
  ])('429 without a JSON body and Retry-After %s', async (retry, message, seconds) => {
    const headers: Record<string, string> = { 'Content-Type': 'text/plain' };
    if (retry !== null) headers['Retry-After'] = retry;
    fetchMock.mockResolvedValueOnce(answer(429, 'slow down', headers, 'Too Many Requests'));
    const e = await failure(api.get('/accounts'));
    expect(e.message).toBe(message);
    expect(e.retryAfterSeconds).toBe(seconds);
    // The ring keeps the message from before the rewrite.
    expect(recentErrors().at(-1)?.message).toBe('Too Many Requests');
  });

  it('503 is a wait like 429: with and without a JSON body', async () => {
    fetchMock.mockResolvedValueOnce(answer(503, '{"error":"database is busy"}', { ...json, 'Retry-After': '1' }));
    const e1 = await failure(api.post('/accounts', {}));
    expect(e1.message).toBe('database is busy');
    expect(e1.retryHint).toBe('try again in 1 second');
    fetchMock.mockResolvedValueOnce(answer(503, 'busy', { 'Content-Type': 'text/plain' }, 'Service Unavailable'));
    const e2 = await failure(api.get('/accounts'));
    expect(e2.message).toBe('The server is busy; try again shortly.');
  });

  it.each([
    ['{"error":"database unreachable"}', 'The server cannot reach its database right now. What you entered is still here: try again in a moment.'],
    [
      '{"error":"the database did not confirm the change: it may have been saved; reload before trying again","code":"commit_unconfirmed"}',
      'The server could not confirm the change: it may have been saved. Reload the page before trying again.',
    ],
  ])('a database away (%s) is said in words, sent once, and ends no session', async (body, message) => {
    const ended = vi.fn();
    setSessionExpiredHandler(ended);
    fetchMock.mockResolvedValueOnce(answer(503, body, { ...json, 'Retry-After': '1' }));
    const e = await failure(api.post('/transactions', { memo: 'typed' }));
    expect(e.status).toBe(503);
    expect(e.message).toBe(message);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(ended).not.toHaveBeenCalled();
  });

  it('429 with a JSON body keeps the server text and adds the wait', async () => {
    fetchMock.mockResolvedValueOnce(answer(429, '{"error":"too many requests","code":"rate_limited"}', { ...json, 'Retry-After': '7' }));
    const e = await failure(api.post('/auth/login', {}));
    expect(e.message).toBe('too many requests');
    expect(e.retryAfterSeconds).toBe(7);
    expect(e.retryHint).toBe('try again in 7 seconds');
  });

  describe('the limiter\'s refusal', () => {
    const refused = (seconds: string) => answer(429, '{"error":"too many requests; try again in 1 seconds","code":"rate_limited"}', { ...json, 'Retry-After': seconds });
    afterEach(() => vi.useRealTimers());

    it('is sent again after its Retry-After, and the caller only sees the answer', async () => {
      vi.useFakeTimers();
      fetchMock.mockResolvedValueOnce(refused('1')).mockResolvedValueOnce(refused('2')).mockResolvedValueOnce(answer(200, '[{"id":"a"}]', json));
      const p = api.post('/accounts', { name: 'Cash' });
      await vi.advanceTimersByTimeAsync(999);
      expect(fetchMock).toHaveBeenCalledTimes(1);
      await vi.advanceTimersByTimeAsync(1001);
      expect(fetchMock).toHaveBeenCalledTimes(2);
      await vi.advanceTimersByTimeAsync(4000);
      expect(await p).toEqual([{ id: 'a' }]);
      expect(fetchMock.mock.calls[2][1]).toMatchObject({ method: 'POST', body: '{"name":"Cash"}' });
      expect(recentErrors()).toEqual([]);
    });

    it('fails as any other answer once the tries are spent', async () => {
      vi.useFakeTimers();
      fetchMock.mockImplementation(async () => refused('1'));
      const p = failure(api.get('/envelopes'));
      await vi.advanceTimersByTimeAsync(limiterRetries * 2000);
      const e = await p;
      expect(fetchMock).toHaveBeenCalledTimes(limiterRetries + 1);
      expect(e.status).toBe(429);
      expect(e.retryHint).toBe('try again in 1 second');
      expect(recentErrors()).toHaveLength(1);
    });

    it.each([
      ['a short wait', 429, 'rate_limited', 1, 'POST', '/accounts', 0, 1],
      ['the last try', 429, 'rate_limited', 5, 'GET', '/accounts', limiterRetries - 1, 5],
      ['the start-up reads of the sign-in state', 429, 'rate_limited', 1, 'GET', '/auth/me', 0, 1],
      ['tries spent', 429, 'rate_limited', 1, 'GET', '/accounts', limiterRetries, undefined],
      ['a long wait', 429, 'rate_limited', 6, 'GET', '/accounts', 0, undefined],
      ['no wait named', 429, 'rate_limited', undefined, 'GET', '/accounts', 0, undefined],
      ['a sign-in step', 429, 'rate_limited', 1, 'POST', '/auth/login', 0, undefined],
      ['another refusal', 429, undefined, 1, 'GET', '/accounts', 0, undefined],
      ['a busy server', 503, 'rate_limited', 1, 'GET', '/accounts', 0, undefined],
    ] as const)('%s', (_, status, code, after, method, path, tried, wait) => {
      expect(limiterRetryWait(status, code, after, method, path, tried)).toBe(wait);
    });
  });

  describe('a busy server', () => {
    const busy = (seconds = '1') => answer(503, '{"error":"the database is busy; try again in a moment","code":"busy"}', { ...json, 'Retry-After': seconds });
    // An answer whose body stops half way, as when the connection drops.
    const cut = () =>
      new Response(
        new ReadableStream({
          start(c) {
            c.enqueue(new TextEncoder().encode('[{"id":'));
            c.error(new TypeError('network error'));
          },
        }),
        { status: 200, headers: json },
      );
    let said: string[];
    beforeEach(() => {
      vi.useFakeTimers();
      said = [];
      setWaitingHandler((words) => said.push(words));
    });
    afterEach(() => vi.useRealTimers());

    it('asks again for a read after its Retry-After, saying so meanwhile, and for one whose answer was cut off', async () => {
      fetchMock.mockResolvedValueOnce(busy('2')).mockResolvedValueOnce(cut()).mockResolvedValueOnce(answer(200, '[{"id":"a"}]', json));
      const p = api.get('/accounts/1/transactions');
      await vi.advanceTimersByTimeAsync(1999);
      expect(fetchMock).toHaveBeenCalledTimes(1);
      expect(said).toEqual(['The server is busy: this page asks again by itself in a moment…']);
      await vi.advanceTimersByTimeAsync(1001);
      expect(fetchMock).toHaveBeenCalledTimes(2);
      await vi.advanceTimersByTimeAsync(2000);
      expect(await p).toEqual([{ id: 'a' }]);
      expect(fetchMock).toHaveBeenCalledTimes(3);
      expect(said).toEqual([
        'The server is busy: this page asks again by itself in a moment…',
        '',
        "The server's answer was cut off: this page asks again by itself in a moment…",
        '',
      ]);
      expect(recentErrors()).toEqual([]);
    });

    it('a picture or file read the same way', async () => {
      fetchMock.mockResolvedValueOnce(busy()).mockResolvedValueOnce(answer(200, 'PDF', { 'Content-Type': 'application/pdf' }));
      const p = api.getBytes('/exports/1');
      await vi.advanceTimersByTimeAsync(2000);
      expect(new TextDecoder().decode(await p)).toBe('PDF');
    });

    it('gives up after a few tries with the server\'s words, and the last cut answer as no answer', async () => {
      fetchMock.mockImplementation(async () => busy());
      const p = failure(api.get('/envelopes'));
      await vi.advanceTimersByTimeAsync(busyRetries * 2000);
      const e = await p;
      expect(fetchMock).toHaveBeenCalledTimes(busyRetries + 1);
      expect([e.status, e.code, e.message]).toEqual([503, 'busy', 'the database is busy; try again in a moment']);
      expect(said.at(-1)).toBe('');

      fetchMock.mockReset().mockImplementation(async () => cut());
      const q = api.get('/envelopes').catch((err: unknown) => err);
      await vi.advanceTimersByTimeAsync(busyRetries * 2000);
      const err = await q;
      expect(fetchMock).toHaveBeenCalledTimes(busyRetries + 1);
      expect(isUnanswered(err)).toBe(true);
      expect(outageText(err)).toBe('No answer from the server');
      expect(recentErrors().at(-1)).toMatchObject({ message: "The server's answer was cut off", code: 'network_error' });
    });

    it.each([
      ['POST', busy],
      ['PUT', busy],
      ['DELETE', busy],
    ] as const)('a change (%s) answered busy is sent once', async (method, reply) => {
      fetchMock.mockImplementation(async () => reply());
      const p = method === 'POST' ? api.post('/transactions', { memo: 'typed' }) : method === 'PUT' ? api.put('/transactions/1', { memo: 'typed' }) : api.delete('/transactions/1');
      const settled = p.catch((err: unknown) => err);
      await vi.advanceTimersByTimeAsync(10_000);
      const err = await settled;
      expect(fetchMock).toHaveBeenCalledTimes(1);
      expect(said).toEqual([]);
      expect(outageText(err)).not.toBe('');
    });

    const keyOf = (call: number): string => fetchMock.mock.calls[call][1].headers['Idempotency-Key'];

    it.each([
      ['no answer', async () => Promise.reject(new TypeError('Failed to fetch'))],
      ['an answer cut off', async () => cut()],
    ] as const)('a change that got %s is sent again under its key until an answer comes', async (_, lose) => {
      fetchMock.mockImplementationOnce(lose).mockImplementationOnce(lose).mockResolvedValueOnce(answer(201, '{"id":"t1"}', json));
      const p = api.post('/accounts/a/transactions', { payee: 'CORNER BAKERY', amountCents: -840 });
      await vi.advanceTimersByTimeAsync(10_000);
      expect(await p).toEqual({ id: 't1' });
      expect(fetchMock).toHaveBeenCalledTimes(3);
      expect(keyOf(0)).toMatch(/^[0-9a-f]{32}$/);
      expect([keyOf(1), keyOf(2)]).toEqual([keyOf(0), keyOf(0)]);
      expect(said[0]).toBe('No answer from the server: this page asks again by itself, and nothing is done twice…');
      expect(said.at(-1)).toBe('');
      expect(recentErrors()).toEqual([]);
    });

    it('keeps the key of a change left unanswered for the same change sent later, and a new change has a new key', async () => {
      fetchMock.mockRejectedValue(new TypeError('Failed to fetch'));
      const first = api.post('/accounts/a/transactions', { payee: 'CORNER BAKERY' }).catch((err: unknown) => err);
      await vi.advanceTimersByTimeAsync(10_000);
      const err = await first;
      expect(fetchMock).toHaveBeenCalledTimes(writeRetries + 1);
      expect(isUnanswered(err)).toBe(true);
      const lostKey = keyOf(0);

      // Save tapped again on what was typed: the same change, the same key.
      fetchMock.mockReset().mockResolvedValueOnce(answer(201, '{"id":"t1"}', json));
      await api.post('/accounts/a/transactions', { payee: 'CORNER BAKERY' });
      expect(keyOf(0)).toBe(lostKey);
      // Answered, the change is over: the same row typed again is another row.
      fetchMock.mockReset().mockResolvedValueOnce(answer(201, '{"id":"t2"}', json));
      await api.post('/accounts/a/transactions', { payee: 'CORNER BAKERY' });
      expect(keyOf(0)).not.toBe(lostKey);
      // Reads carry none.
      fetchMock.mockReset().mockResolvedValueOnce(answer(200, '[]', json));
      await api.get('/accounts');
      expect(fetchMock.mock.calls[0][1].headers['Idempotency-Key']).toBeUndefined();
    });

    it.each([
      ['a busy read', 503, 'busy', 1, 'GET', 0, 1],
      ['no wait named', 503, 'busy', undefined, 'GET', 0, 1],
      ['the last try', 503, 'busy', 10, 'GET', busyRetries - 1, 10],
      ['tries spent', 503, 'busy', 1, 'GET', busyRetries, undefined],
      ['a long wait', 503, 'busy', 11, 'GET', 0, undefined],
      ['a busy change', 503, 'busy', 1, 'PATCH', 0, undefined],
      ['a database away', 503, undefined, 1, 'GET', 0, undefined],
      ['a change not confirmed', 503, 'commit_unconfirmed', 1, 'GET', 0, undefined],
      ['the limiter', 429, 'rate_limited', 1, 'GET', 0, undefined],
    ] as const)('%s', (_, status, code, after, method, tried, wait) => {
      expect(busyRetryWait(status, code, after, method, tried)).toBe(wait);
    });
  });

  it('network failure: rejects with the browser error and records status 0', async () => {
    const boom = new TypeError('Failed to fetch');
    fetchMock.mockRejectedValueOnce(boom);
    await expect(api.get('/accounts/0b7d1c3e-4f3a-4a8e-9c0e-2f6b8d9e1a2b')).rejects.toBe(boom);
    expect(isUnanswered(boom)).toBe(true);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(recentErrors().at(-1)).toMatchObject({
      message: 'No response from the server',
      request: { method: 'GET', route: '/api/accounts/:id' },
      status: 0,
      code: 'network_error',
    });
  });

  it('401 outside /auth/ calls the session-expiry hook; 423 calls the locked hook; both still reject', async () => {
    const expired = vi.fn();
    const locked = vi.fn();
    setSessionExpiredHandler(expired);
    setLockedHandler(locked);
    fetchMock.mockResolvedValueOnce(answer(401, '{"error":"unauthorized"}', json));
    await failure(api.get('/accounts'));
    fetchMock.mockResolvedValueOnce(answer(401, '{"error":"invalid credentials"}', json));
    await failure(api.post('/auth/login', {}));
    expect(expired).toHaveBeenCalledTimes(1);
    fetchMock.mockResolvedValueOnce(answer(423, '{"error":"locked"}', json));
    const e = await failure(api.get('/accounts'));
    expect(e.status).toBe(423);
    expect(locked).toHaveBeenCalledTimes(1);
  });

  it('a JSON body that does not parse rejects with the parse error and records nothing', async () => {
    fetchMock.mockResolvedValueOnce(answer(500, '{broken', json));
    await expect(api.get('/x')).rejects.toBeInstanceOf(SyntaxError);
    expect(recentErrors()).toHaveLength(0);
  });

  it('the ring keeps the newest 20, scrubbed, and hands out copies', async () => {
    for (let i = 0; i < 25; i++) {
      fetchMock.mockResolvedValueOnce(answer(400, JSON.stringify({ error: `bad ${i} for ann@example.com` }), json));
      await failure(api.get('/x'));
    }
    const ring = recentErrors();
    expect(ring).toHaveLength(20);
    expect(ring[0].message).toBe('bad 5 for [email]');
    expect(ring[0].removed).toBe(1);
    ring[0].message = 'changed';
    expect(recentErrors()[0].message).toBe('bad 5 for [email]');
  });
});

describe('pages', () => {
  it.each([
    ['<?limit=500&before=2026-03-01,2026-03-02%2009:15:00.123,abc>; rel="next"', '/transactions?limit=500&before=2026-03-01,2026-03-02%2009:15:00.123,abc'],
    ['<?limit=2>; rel="prev", <?limit=2&before=x>; rel="next"', '/transactions?limit=2&before=x'],
    ['<?limit=2>; rel="prev"', undefined],
    [null, undefined],
  ])('the next page of %s', (link, next) => {
    expect(nextPage('/transactions?limit=500', link)).toBe(next);
  });
});
