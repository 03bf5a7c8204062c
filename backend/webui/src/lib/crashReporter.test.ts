import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetApiClientForTests } from './api';
import {
  describeEnvironment,
  envelopeEndpoint,
  flushCrashQueue,
  lastSentCrashId,
  parseStack,
  readQueue,
  reportCrash,
  resetCrashReporterForTests,
  sendEnvelope,
  startCrashReporting,
  type CrashEvent,
} from './crashReporter';
import { memoryStorage } from './testStorage';

const dsn = 'https://0123abcd@reports.example.org/7';
const endpoint = 'https://reports.example.org/api/7/envelope/?sentry_key=0123abcd&sentry_version=7';

describe('parseStack', () => {
  const base = 'https://zorvane.example/settings';
  it('reads both stack styles, skips what names no file, and puts the outermost call first', () => {
    const v8 = [
      'TypeError: x is undefined',
      '    at draw (https://zorvane.example/assets/index-a1.js:12:345)',
      '    at https://zorvane.example/assets/index-a1.js:20:5',
      '    at Array.map (<anonymous>)',
      '    at mount (https://zorvane.example/node_modules/.vite/deps/svelte.js:7:9)',
      '    at native',
      '    at outer (/src/lib/relative.ts:3:1)',
    ].join('\n');
    expect(parseStack(v8, base)).toEqual([
      { function: 'outer', filename: '/src/lib/relative.ts', lineno: 3, colno: 1, in_app: true },
      { function: 'mount', filename: '/node_modules/.vite/deps/svelte.js', lineno: 7, colno: 9, in_app: false },
      { filename: '/assets/index-a1.js', lineno: 20, colno: 5, in_app: true },
      { function: 'draw', filename: '/assets/index-a1.js', lineno: 12, colno: 345, in_app: true },
    ]);
    const gecko = ['draw@https://zorvane.example/assets/index-a1.js:12:345', '@https://zorvane.example/@vite/client:1:2', 'nothing here', ''].join('\n');
    expect(parseStack(gecko, base)).toEqual([
      { filename: '/@vite/client', lineno: 1, colno: 2, in_app: false },
      { function: 'draw', filename: '/assets/index-a1.js', lineno: 12, colno: 345, in_app: true },
    ]);
  });

  it('gives an empty list for an error without a stack, and keeps a file that is no URL as it is', () => {
    expect(parseStack(undefined, base)).toEqual([]);
    expect(parseStack('    at f (weird:1:2)', undefined)).toEqual([{ function: 'f', filename: 'weird', lineno: 1, colno: 2, in_app: true }]);
  });
});

describe('describeEnvironment', () => {
  it.each([
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 Safari/605.1.15', 'macOS 10.15', 'WebKit 605'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36 Edg/120.0.2210.61', 'Windows NT 10.0', 'Edge 120'],
    ['Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0', 'Linux', 'Firefox 121'],
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.6099.144 Mobile Safari/537.36', 'Android 14', 'Chrome 120'],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148', 'iOS 17', 'WebKit 605'],
    ['curl/8.5.0', 'unknown', 'unknown'],
  ])('%s', (ua, os, client) => {
    expect(describeEnvironment('/accounts/:id', ua, { width: 1280, height: 800 })).toEqual({ os, client, screen: '1280x800', page: '/accounts/:id' });
  });
});

describe('envelopeEndpoint', () => {
  it.each([
    [dsn, endpoint],
    ['http://ff@127.0.0.1:9000/42', 'http://127.0.0.1:9000/api/42/envelope/?sentry_key=ff&sentry_version=7'],
    ['https://0123ABCD@reports.example.org/7', ''],
    ['https://0123abcd@reports.example.org/sub/7', ''],
    ['https://0123abcd@reports.example.org/7/', ''],
    ['https://0123abcd@reports.example.org/seven', ''],
    ['ftp://0123abcd@reports.example.org/7', ''],
    ['', ''],
  ])('%s', (given, want) => expect(envelopeEndpoint(given)).toBe(want));
});

const event = (id: string): CrashEvent => ({ event_id: id, message: 'm' });

function answering(...statuses: (number | 'network')[]) {
  const fetch = vi.fn(async () => {
    const s = statuses.length > 1 ? statuses.shift()! : statuses[0];
    if (s === 'network') throw new TypeError('Failed to fetch');
    return new Response(null, { status: s });
  });
  vi.stubGlobal('fetch', fetch);
  return fetch;
}

describe('sendEnvelope', () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    [200, { ok: true, status: 200 }],
    [202, { ok: true, status: 202 }],
    [413, { ok: false, failure: 'too_large', status: 413 }],
    [429, { ok: false, failure: 'too_many', status: 429 }],
    [400, { ok: false, failure: 'refused', status: 400 }],
    [503, { ok: false, failure: 'refused', status: 503 }],
    ['network' as const, { ok: false, failure: 'network' }],
  ])('answer %s', async (status, want) => {
    answering(status);
    expect(await sendEnvelope(dsn, event('a1'))).toEqual(want);
  });

  it('posts three lines as plain text, without cookies or keep-alive, and nothing for a DSN of another form', async () => {
    const fetch = answering(200);
    await sendEnvelope(dsn, { event_id: 'b2', level: 'error' });
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe(endpoint);
    expect(init).toMatchObject({ method: 'POST', credentials: 'omit', keepalive: false, headers: { 'Content-Type': 'text/plain;charset=UTF-8' } });
    const lines = String(init.body).split('\n');
    expect(lines).toHaveLength(3);
    expect(Object.keys(JSON.parse(lines[0]))).toEqual(['event_id', 'sent_at']);
    expect(JSON.parse(lines[0]).sent_at).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(lines.slice(1)).toEqual(['{"type":"event"}', '{"event_id":"b2","level":"error"}']);

    expect(await sendEnvelope('not a dsn', event('c3'))).toEqual({ ok: false, failure: 'refused' });
    expect(fetch).toHaveBeenCalledTimes(1);
  });
});

describe('the reporter', () => {
  type Keep = (eventId: string, body: string) => Promise<unknown>;
  let keep: ReturnType<typeof vi.fn<Keep>>;
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date('2026-05-01T10:00:00Z'));
    vi.stubGlobal('sessionStorage', memoryStorage());
    resetCrashReporterForTests();
    resetApiClientForTests();
    keep = vi.fn<Keep>(async () => undefined);
  });
  afterEach(() => {
    resetCrashReporterForTests();
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });
  const start = () => startCrashReporting({ dsn, version: '1.2.3', mode: 'server', installId: 'inst', keep });
  const sentEvents = (fetch: ReturnType<typeof answering>) =>
    fetch.mock.calls.map((c) => JSON.parse(String((c as unknown as [string, RequestInit])[1].body).split('\n')[2]));
  const fromOnePlace = () => new Error('same place');

  it('reports an error once per place and at most ten an hour; sent reports are noted and kept', async () => {
    const fetch = answering(200);
    start();
    await reportCrash(fromOnePlace());
    await reportCrash(fromOnePlace());
    expect(fetch).toHaveBeenCalledTimes(1);
    const [first] = sentEvents(fetch);
    expect(Object.keys(first.tags)).toEqual(['install', 'os', 'client', 'page', 'occurrences']);
    expect(first).toMatchObject({ platform: 'javascript', level: 'error', release: 'zorvane@1.2.3', environment: 'server' });
    expect(first.event_id).toMatch(/^[0-9a-f]{32}$/);
    expect(lastSentCrashId()).toBe(first.event_id);
    expect(keep).toHaveBeenCalledWith(first.event_id, JSON.stringify(first));

    // Errors without frames of their own differ by type; a text becomes an Error (a duplicate of the first kind).
    for (let i = 0; i < 12; i++) await reportCrash(Object.assign(new Error('x'), { name: `Kind${i}`, stack: '' }));
    expect(fetch).toHaveBeenCalledTimes(10);
    vi.setSystemTime(new Date('2026-05-01T11:00:00Z'));
    await reportCrash(Object.assign(new Error('late'), { name: 'Later', stack: '' }));
    await reportCrash('a thrown text');
    expect(sentEvents(fetch).map((e) => e.exception.values[0].type).slice(-2)).toEqual(['Later', 'Error']);
    expect(sentEvents(fetch).at(-1).exception.values[0].value).toBe('a thrown text');
  });

  it('queues what could not be sent and sends it at the next flush, also after a flush that found nothing', async () => {
    const fetch = answering('network');
    start();
    await flushCrashQueue();
    await reportCrash(new Error('down'));
    expect(readQueue()).toHaveLength(1);
    answering(200);
    await vi.advanceTimersByTimeAsync(300_000);
    expect(readQueue()).toEqual([]);
    expect(fetch).toHaveBeenCalledTimes(1);
  });

  it('keeps an event queued while a flush runs, and sends nothing twice', async () => {
    sessionStorage.setItem('zorv.crash.queue', JSON.stringify([event('queued')]));
    let release!: () => void;
    const fetch = vi.fn(async (_url: string, init: RequestInit) => {
      if (String(init.body).includes('"queued"')) await new Promise<void>((r) => (release = r));
      else throw new TypeError('Failed to fetch');
      return new Response(null, { status: 200 });
    });
    vi.stubGlobal('fetch', fetch);
    start(); // its flush is now waiting on the queued event's answer
    await vi.advanceTimersByTimeAsync(0);
    const second = flushCrashQueue();
    await reportCrash(new Error('while flushing'));
    expect(readQueue().map((e) => e.event_id)).toHaveLength(2);
    release();
    await second;
    const left = readQueue();
    expect(left).toHaveLength(1);
    expect((left[0].exception as { values: { value: string }[] }).values[0].value).toBe('while flushing');
    expect(fetch.mock.calls.filter((c) => String(c[1].body).includes('"queued"'))).toHaveLength(1);
  });
});
