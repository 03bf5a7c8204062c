// The one client for /api: JSON in and out, cookies always sent, every failed
// answer turned into ApiError, the whole-application answers (423, 401, and
// 429 or 503 with their Retry-After) handled, a read that met a busy server or
// lost its answer half way asked again, a change whose answer was lost sent
// again under the key of that one change (so that it is done once), and a
// short ring of recent failures, scrubbed, for reports.

import { routeTemplate, scrub } from './scrub';

export const apiBase = '/api';

export class ApiError extends Error {
  readonly status: number;
  readonly body: unknown;
  readonly code: string | undefined;
  readonly retryAfterSeconds: number | undefined;

  constructor(status: number, message: string, body: unknown, retryAfterSeconds?: number) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.body = body;
    const code = isRecord(body) ? body['code'] : undefined;
    this.code = typeof code === 'string' ? code : undefined;
    this.retryAfterSeconds = retryAfterSeconds;
  }

  get retryHint(): string {
    if (!asksToWait(this.status) || this.retryAfterSeconds === undefined) return '';
    const n = this.retryAfterSeconds;
    return `try again in ${n} second${n === 1 ? '' : 's'}`;
  }
}

/** A refusal because the record changed since the page read it (the server's "record was changed by someone else"). */
export function isVersionConflict(err: unknown): boolean {
  return err instanceof ApiError && err.status === 409 && err.code === 'version_conflict';
}

/**
 * Words for a failure that means the server cannot answer for now (it cannot
 * reach its database, is busy, or did not answer at all), with the server's
 * own words where it sent them; '' for any other failure.
 */
export function outageText(err: unknown): string {
  if (err instanceof ApiError) {
    if (!asksToWait(err.status)) return '';
    const said = isRecord(err.body) ? err.body['error'] : undefined;
    if (said === 'database unreachable') return 'The server cannot reach its database ("database unreachable")';
    return err.status === 429 ? 'The server is refusing requests for a moment ("too many requests")' : 'The server is busy';
  }
  // fetch rejects with a TypeError when no answer came at all.
  return err instanceof TypeError ? 'No answer from the server' : '';
}

/**
 * What a page says of a request that got no whole answer, even after a change
 * was sent again under its key: it may have been done, and sending it again
 * does it at most once.
 */
export function unansweredText(err: unknown): string {
  return `${outageText(err)}: try again in a moment.`;
}

// The failures of requests that got no whole answer: the server did not
// answer at all (it is restarting, or the network is down), or its answer was
// cut off half way.
const unanswered = new WeakSet<object>();

/** Whether `err` is a request's failure to get any whole answer from the server. */
export function isUnanswered(err: unknown): boolean {
  return typeof err === 'object' && err !== null && unanswered.has(err);
}

export interface ErrorRingEntry {
  at: string;
  page: string;
  message: string;
  removed?: number;
  request?: { method: string; route: string };
  status?: number;
  code?: string;
}

const ringSize = 20;
const messageLimit = 300;
let ring: ErrorRingEntry[] = [];
let lockedHandler: (() => void) | undefined;
let sessionExpiredHandler: (() => void) | undefined;
let waitingHandler: ((words: string) => void) | undefined;

/** Answers that say "not now": too many requests, or a server (its database) too busy. */
function asksToWait(status: number): boolean {
  return status === 429 || status === 503;
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function currentPath(): string {
  return typeof window !== 'undefined' && window.location ? window.location.pathname : '/';
}

export function recordError(
  message: string,
  request?: { method: string; path: string },
  status?: number,
  code?: string,
): ErrorRingEntry {
  const s = scrub(message);
  const entry: ErrorRingEntry = {
    at: new Date().toISOString(),
    page: routeTemplate(currentPath()),
    message: s.text.slice(0, messageLimit),
  };
  if (s.total > 0) entry.removed = s.total;
  if (request) entry.request = { method: request.method.toUpperCase(), route: routeTemplate(request.path) };
  if (status !== undefined) entry.status = status;
  if (code !== undefined) entry.code = code;
  ring = [...ring, entry].slice(-ringSize);
  return entry;
}

export function recentErrors(): ErrorRingEntry[] {
  return ring.map((e) => ({ ...e, ...(e.request ? { request: { ...e.request } } : {}) }));
}

export function setLockedHandler(fn: () => void): void {
  lockedHandler = fn;
}

export function setSessionExpiredHandler(fn: () => void): void {
  sessionExpiredHandler = fn;
}

/**
 * `fn` hears the words to show while reads wait to ask a busy server again
 * (or to ask again for an answer that was cut off), and '' once none waits;
 * until the function this answers is called.
 */
export function setWaitingHandler(fn: (words: string) => void): () => void {
  waitingHandler = fn;
  // Let go of `fn` unless another took its place meanwhile.
  return () => {
    if (waitingHandler === fn) waitingHandler = undefined;
  };
}

export function notifySessionExpired(): void {
  sessionExpiredHandler?.();
}

type Method = 'GET' | 'POST' | 'PUT' | 'PATCH' | 'DELETE';

// The server's per-address limiter refuses a request before doing any of it
// and says when a token will be there: a short wait is waited out, a few times
// at most, so that a page load that meets a busy bucket (a household behind one
// router, several tabs opening at once) shows its lists late rather than an
// error. The caller's promise stays pending meanwhile, so its section keeps
// showing that it is loading. Long waits are reported at once, and so is a
// refused sign-in step (a request under /auth/ that is not a read): the
// person trying it decides whether to try again.
export const limiterRetries = 4;
export const limiterLongestWaitSeconds = 5;

const pause = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

/** The seconds to wait before sending a refused request again, or undefined to give up. */
export function limiterRetryWait(
  status: number,
  code: string | undefined,
  retryAfter: number | undefined,
  method: Method,
  path: string,
  tried: number,
): number | undefined {
  if (status !== 429 || code !== 'rate_limited' || (method !== 'GET' && path.startsWith('/auth/')) || tried >= limiterRetries) return undefined;
  if (retryAfter === undefined || retryAfter > limiterLongestWaitSeconds) return undefined;
  return retryAfter;
}

// A read that the server answered busy (503 `busy`: its database or a queue
// is full for now) is asked again after the wait it names, and so is a read
// whose answer was cut off half way; a few times, saying so meanwhile
// (setWaitingHandler). A busy answer to a change is the caller's to tell.
export const busyRetries = 4;
export const busyLongestWaitSeconds = 10;
const cutRetryWaitSeconds = 1;

/** The seconds to wait before asking a busy server again for a read, or undefined to give up. */
export function busyRetryWait(status: number, code: string | undefined, retryAfter: number | undefined, method: Method, tried: number): number | undefined {
  if (status !== 503 || code !== 'busy' || method !== 'GET' || tried >= busyRetries) return undefined;
  const wait = retryAfter ?? 1;
  return wait > busyLongestWaitSeconds ? undefined : wait;
}

const busyWords = 'The server is busy: this page asks again by itself in a moment…';
const cutWords = "The server's answer was cut off: this page asks again by itself in a moment…";
let waiting = 0;

/** Waits `seconds` (spread over one more, so that reads refused together do not come back at once), with `words` shown meanwhile. */
async function waitSaying(words: string, seconds: number): Promise<void> {
  waiting++;
  waitingHandler?.(words);
  try {
    await pause(seconds * 1000 + Math.random() * 1000);
  } finally {
    if (--waiting === 0) waitingHandler?.('');
  }
}

// A change (every request but a read) carries the key of the one change it
// intends, in the field's Idempotency-Key header: the server keeps the key
// with the change and answers a repeat with the first answer, doing nothing
// again. So a change whose answer was lost (no answer, or one cut off half
// way: it may have been done) is sent again with the same key, a few times,
// before the caller hears of it; and when it is sent again later (the person
// taps Save again on what they typed), the same request takes the key it
// carried then. A key is let go once an answer came, so the next change, even
// one that reads the same, is a change of its own.
export const writeRetries = 3;
const writeRetryWaitSeconds = [1, 2, 3];
const lostWords = 'No answer from the server: this page asks again by itself, and nothing is done twice…';
// Unanswered changes by their request (method, path and body): their key.
const unansweredKeys = new Map<string, string>();
const unansweredKept = 50;

function newKey(): string {
  // getRandomValues, unlike randomUUID, is there on a plain-http address too.
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

/** The key of the change a request intends: the one it carried when it went unanswered before, else a new one. */
export function changeKey(change: string): string {
  return unansweredKeys.get(change) ?? newKey();
}

function keepUnanswered(change: string, key: string): void {
  unansweredKeys.delete(change);
  unansweredKeys.set(change, key);
  while (unansweredKeys.size > unansweredKept) unansweredKeys.delete(unansweredKeys.keys().next().value as string);
}

async function request<T>(method: Method, path: string, body?: unknown, background = false, raw = false, answered?: (res: Response) => void): Promise<T> {
  const headers: Record<string, string> = background ? { 'X-Background': '1' } : { 'Content-Type': 'application/json' };
  const init: RequestInit = { method, credentials: 'include', headers };
  if (body !== undefined) init.body = JSON.stringify(body);
  const route = apiBase + path;
  const change = method === 'GET' ? '' : `${method} ${route}\n${init.body ?? ''}`;
  const key = change ? changeKey(change) : '';
  if (key) headers['Idempotency-Key'] = key;
  // An answer came (whole): the change is over, and its key goes with it.
  const heard = () => {
    if (change) unansweredKeys.delete(change);
  };
  let lost = 0;

  for (let tried = 0; ; tried++) {
    let res: Response;
    try {
      res = await fetch(route, init);
    } catch (err) {
      if (key && lost < writeRetries) {
        await waitSaying(lostWords, writeRetryWaitSeconds[lost++]);
        continue;
      }
      if (key) keepUnanswered(change, key);
      recordError('No response from the server', { method, path: route }, 0, 'network_error');
      if (typeof err === 'object' && err !== null) unanswered.add(err);
      throw err;
    }

    if (res.status === 204) {
      heard();
      return undefined as T;
    }
    const isJson = (res.headers.get('Content-Type') ?? '').includes('application/json');
    let value: unknown;
    try {
      if (raw && res.ok) return new Uint8Array(await res.arrayBuffer()) as T;
      value = isJson ? await res.json() : undefined;
    } catch (err) {
      // The body stopped half way (a JSON body that does not parse is no cut).
      if (!(err instanceof TypeError)) throw err;
      if (method === 'GET' && tried < busyRetries) {
        await waitSaying(cutWords, cutRetryWaitSeconds);
        continue;
      }
      if (key && lost < writeRetries) {
        await waitSaying(lostWords, writeRetryWaitSeconds[lost++]);
        continue;
      }
      if (key) keepUnanswered(change, key);
      recordError("The server's answer was cut off", { method, path: route }, res.status, 'network_error');
      unanswered.add(err);
      throw err;
    }
    heard();
    if (res.ok) {
      answered?.(res);
      return value as T;
    }

    const retryAfter = retryAfterOf(res);
    const code = isRecord(value) && typeof value['code'] === 'string' ? value['code'] : undefined;
    const busyWait = busyRetryWait(res.status, code, retryAfter, method, tried);
    if (busyWait !== undefined) {
      await waitSaying(busyWords, busyWait);
      continue;
    }
    const wait = limiterRetryWait(res.status, code, retryAfter, method, path, tried);
    if (wait === undefined) return failed(res, value, isJson, retryAfter, method, path, route, init.body as string | undefined);
    // Spread over a second, so that the calls refused together do not all come back at the same moment.
    await pause(wait * 1000 + Math.random() * 1000);
  }
}

function retryAfterOf(res: Response): number | undefined {
  if (!asksToWait(res.status)) return undefined;
  const header = res.headers.get('Retry-After');
  const n = Number(header);
  return header !== null && Number.isFinite(n) && n > 0 ? n : undefined;
}

// The size of a request as sent, in the megabytes (2^20 bytes) that a proxy's
// upload limit is written in, with one decimal.
function requestMegabytes(body: string | undefined): string {
  const bytes = body === undefined ? 0 : new TextEncoder().encode(body).length;
  return (Math.round((bytes / 1048576) * 10) / 10).toFixed(1);
}

function failed(
  res: Response,
  value: unknown,
  isJson: boolean,
  retryAfter: number | undefined,
  method: Method,
  path: string,
  route: string,
  sent: string | undefined,
): never {
  if (res.status === 423) lockedHandler?.();
  const bodyError = isRecord(value) ? value['error'] : undefined;
  let message = bodyError !== undefined && bodyError !== null ? String(bodyError) : res.statusText;
  // The server answers its own 413 in JSON; one without is a proxy's in front of it.
  if (res.status === 413 && !isJson) {
    message = `Something in front of this server refused a request of ${requestMegabytes(sent)} MB: raise the proxy's upload limit (see the README).`;
  }
  // The server is up but cannot reach its database: the session and the page
  // stay as they are, and nothing is sent again by itself.
  if (res.status === 503 && isJson) {
    const code = isRecord(value) ? value['code'] : undefined;
    if (code === 'commit_unconfirmed') message = 'The server could not confirm the change: it may have been saved. Reload the page before trying again.';
    else if (bodyError === 'database unreachable') message = 'The server cannot reach its database right now. What you entered is still here: try again in a moment.';
  }

  const probe = new ApiError(res.status, message, value, retryAfter);
  recordError(message, { method, path: route }, res.status, probe.code);
  if (res.status === 401 && !path.startsWith('/auth/')) sessionExpiredHandler?.();
  if (asksToWait(res.status) && !isJson) {
    const what = res.status === 429 ? 'Too many requests' : 'The server is busy';
    message = what + '; ' + (probe.retryHint || 'try again shortly') + '.';
    throw new ApiError(res.status, message, value, retryAfter);
  }
  throw probe;
}

/** The path of the page a `Link` header's rel="next" names: its query beside `path`'s own route. */
export function nextPage(path: string, link: string | null): string | undefined {
  const m = link ? /<(\?[^>]*)>\s*;\s*rel="next"/.exec(link) : null;
  return m ? path.split('?')[0] + m[1] : undefined;
}

export const api = {
  get: <T = unknown>(path: string) => request<T>('GET', path),
  getBackground: <T = unknown>(path: string) => request<T>('GET', path, undefined, true),
  /** A successful answer's body as it came, unread; a failure as every other call's. */
  getBytes: (path: string) => request<Uint8Array<ArrayBuffer>>('GET', path, undefined, false, true),
  /**
   * A page of a list and the path of the next (its `Link` with rel="next",
   * beside `path`), none after the last; `header` reads the page's other
   * header fields.
   */
  getPage: async <T = unknown>(path: string): Promise<{ value: T; next?: string; header: (name: string) => string | null }> => {
    let headers: Headers | undefined;
    const value = await request<T>('GET', path, undefined, false, false, (res) => (headers = res.headers));
    const header = (name: string) => headers?.get(name) ?? null;
    return { value, next: nextPage(path, header('Link')), header };
  },
  post: <T = unknown>(path: string, body?: unknown) => request<T>('POST', path, body),
  put: <T = unknown>(path: string, body?: unknown) => request<T>('PUT', path, body),
  patch: <T = unknown>(path: string, body?: unknown) => request<T>('PATCH', path, body),
  delete: <T = unknown>(path: string) => request<T>('DELETE', path),
  deleteWithBody: <T = unknown>(path: string, body?: unknown) => request<T>('DELETE', path, body),
};

/** Test seam: forget the ring and the hooks. */
export function resetApiClientForTests(): void {
  ring = [];
  lockedHandler = undefined;
  sessionExpiredHandler = undefined;
  waitingHandler = undefined;
  waiting = 0;
  unansweredKeys.clear();
}
