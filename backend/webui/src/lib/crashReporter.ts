// The browser's own crash reporter: uncaught errors of the page become crash
// events (the same envelope format the server sends), posted straight to the
// crash-report server while the member allows it. Events that could not be
// sent wait in the tab's session storage and are tried again at start and
// every five minutes. `sendEnvelope` also carries the written reports.
import { recentErrors } from './api';
import { setCrashReporterHook } from './errorHooks';
import { routeTemplate, scrub } from './scrub';

/** The event protocol's platform name for code running in a browser. */
export const browserPlatform = 'javascript';

const queueKey = 'zorv.crash.queue';
const lastKey = 'zorv.crash.last';
const queueLimit = 20;
const hourlyLimit = 10;
const hourMs = 3_600_000;
export const retryIntervalMs = 300_000;

export interface CrashConfig {
  dsn: string;
  version: string;
  mode: string;
  installId: string;
  keep: (eventId: string, body: string) => Promise<unknown>;
}

export interface Frame {
  function?: string;
  filename: string;
  lineno: number;
  colno: number;
  in_app: boolean;
}

/** What one event looks like to the queue: any JSON object with its identifier. */
export type CrashEvent = { event_id: string } & Record<string, unknown>;

export type SendFailure = 'refused' | 'network' | 'too_large' | 'too_many';
export interface SendOutcome {
  ok: boolean;
  failure?: SendFailure;
  status?: number;
}

// ---- pieces shared with the written reports ----

/** 32 lower-case hexadecimal digits: a random (version 4) UUID from the secure source, without its hyphens. */
export function newEventId(): string {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

/** The address that takes envelopes for a DSN, or '' when the DSN is not of the accepted form. */
export function envelopeEndpoint(dsn: string): string {
  const m = /^(https?):\/\/([0-9a-f]+)@([^/]+)\/(\d+)$/.exec(dsn);
  if (!m) return '';
  const [, scheme, key, host, project] = m;
  return `${scheme}://${host}/api/${project}/envelope/?sentry_key=${key}&sentry_version=7`;
}

export interface Environment {
  os: string;
  client: string;
  screen: string;
  page: string;
}

function osOf(ua: string): string {
  let m = /Mac OS X (\d+(?:_\d+)+)/.exec(ua);
  if (m) return 'macOS ' + m[1].split('_').slice(0, 2).join('.');
  m = /Windows NT ([\d.]+)/.exec(ua);
  if (m) return 'Windows NT ' + m[1];
  m = /Android (\d+)/.exec(ua);
  if (m) return 'Android ' + m[1];
  m = /iPhone OS (\d+)(?:_\d+)+/.exec(ua);
  if (m) return 'iOS ' + m[1];
  return ua.includes('Linux') ? 'Linux' : 'unknown';
}

function clientOf(ua: string): string {
  for (const [marker, name] of [
    ['Firefox/', 'Firefox'],
    ['Edg/', 'Edge'],
    ['Chrome/', 'Chrome'],
    ['AppleWebKit/', 'WebKit'],
  ]) {
    const m = new RegExp(marker.replace('/', '\\/') + '(\\d+)').exec(ua);
    if (m) return name + ' ' + m[1];
  }
  return 'unknown';
}

/** The operating system and browser family from the user agent, the screen size and the page's route template. */
export function describeEnvironment(
  page: string,
  ua: string = typeof navigator !== 'undefined' ? navigator.userAgent : '',
  screenSize: { width: number; height: number } | undefined = typeof screen !== 'undefined' ? screen : undefined,
): Environment {
  return { os: osOf(ua), client: clientOf(ua), screen: screenSize ? `${screenSize.width}x${screenSize.height}` : '', page };
}

/** The route template of the page the browser shows now. */
export function currentPageTemplate(): string {
  return routeTemplate(typeof location !== 'undefined' ? location.pathname : '/');
}

const v8Line = /^\s*at (?:(.+?) \()?(.+?):(\d+):(\d+)\)?$/;
const geckoLine = /^\s*(.*?)@(.+?):(\d+):(\d+)$/;
// Files of the build's dependency folder and of the development server's own modules are not the program's.
const notOwnCode = /\/node_modules\/|\/@vite\/|\/@fs\/|\/@id\/|\/\.vite\//;

function pathOf(file: string, base: string | undefined): string {
  try {
    return new URL(file, base).pathname;
  } catch {
    return file;
  }
}

/** Frames from an error's stack text, outermost call first. */
export function parseStack(stack: string | undefined, base: string | undefined = typeof document !== 'undefined' ? document.baseURI : undefined): Frame[] {
  const frames: Frame[] = [];
  for (const line of (stack ?? '').split('\n')) {
    const m = v8Line.exec(line) ?? geckoLine.exec(line);
    if (!m) continue;
    const [, fn, file, lineno, colno] = m;
    if (!file || file.startsWith('native') || file === '<anonymous>') continue;
    const filename = pathOf(file, base);
    const frame: Frame = { filename, lineno: Number(lineno), colno: Number(colno), in_app: !notOwnCode.test(filename) };
    frames.push(fn ? { function: fn, ...frame } : frame);
  }
  return frames.reverse();
}

/** The type name, "@", file and line of the innermost frame of the program's own code; the type alone without one. */
export function duplicateKey(type: string, frames: Frame[]): string {
  for (let i = frames.length - 1; i >= 0; i--) {
    if (frames[i].in_app) return `${type}@${frames[i].filename}:${frames[i].lineno}`;
  }
  return type;
}

function envelope(event: CrashEvent): string {
  return [JSON.stringify({ event_id: event.event_id, sent_at: new Date().toISOString() }), '{"type":"event"}', JSON.stringify(event)].join('\n');
}

/** Posts one event to the DSN's endpoint, without cookies or keep-alive. */
export async function sendEnvelope(dsn: string, event: CrashEvent): Promise<SendOutcome> {
  const endpoint = envelopeEndpoint(dsn);
  if (!endpoint) return { ok: false, failure: 'refused' };
  let res: Response;
  try {
    res = await fetch(endpoint, {
      method: 'POST',
      body: envelope(event),
      headers: { 'Content-Type': 'text/plain;charset=UTF-8' },
      credentials: 'omit',
      keepalive: false,
    });
  } catch {
    return { ok: false, failure: 'network' };
  }
  if (res.status >= 200 && res.status <= 299) return { ok: true, status: res.status };
  if (res.status === 413) return { ok: false, failure: 'too_large', status: 413 };
  if (res.status === 429) return { ok: false, failure: 'too_many', status: 429 };
  return { ok: false, failure: 'refused', status: res.status };
}

// ---- session storage ----

function readSession(key: string): string | null {
  try {
    return sessionStorage.getItem(key);
  } catch {
    return null;
  }
}

function writeSession(key: string, value: string): void {
  try {
    sessionStorage.setItem(key, value);
  } catch {
    // storage refused: the queue or the last identifier is simply not kept
  }
}

export function readQueue(): CrashEvent[] {
  try {
    const v: unknown = JSON.parse(readSession(queueKey) ?? '[]');
    return Array.isArray(v) ? (v as CrashEvent[]) : [];
  } catch {
    return [];
  }
}

function writeQueue(events: CrashEvent[]): void {
  writeSession(queueKey, JSON.stringify(events.slice(-queueLimit)));
}

function appendToQueue(event: CrashEvent): void {
  writeQueue([...readQueue(), event]);
}

export function lastSentCrashId(): string {
  return readSession(lastKey) ?? '';
}

// ---- the reporter ----

let config: CrashConfig | undefined;
let seen = new Map<string, number>();
let accepted: number[] = [];
let timer: ReturnType<typeof setInterval> | undefined;
let flushing: Promise<void> | undefined;

// A failure of the reporter itself must not come back to it as another uncaught error.
const hook = (value: unknown) => void reportCrash(value).catch(() => {});

export function crashReportingActive(): boolean {
  return config !== undefined;
}

export function startCrashReporting(c: CrashConfig): void {
  if (!c.dsn) return;
  config = c;
  setCrashReporterHook(hook);
  void flushCrashQueue();
  timer ??= setInterval(() => void flushCrashQueue(), retryIntervalMs);
}

export function stopCrashReporting(): void {
  config = undefined;
  setCrashReporterHook(undefined);
  if (timer !== undefined) clearInterval(timer);
  timer = undefined;
}

/** Sends one crash event; on success notes it as this tab's last and asks the server to keep a copy. */
async function deliver(c: CrashConfig, event: CrashEvent): Promise<boolean> {
  const outcome = await sendEnvelope(c.dsn, event);
  if (!outcome.ok) return false;
  writeSession(lastKey, event.event_id);
  try {
    await c.keep(event.event_id, JSON.stringify(event));
  } catch {
    // the copy is a courtesy; the report itself went out
  }
  return true;
}

/**
 * Tries every queued event once. One flush runs at a time (a call during one
 * waits for it), and what was sent is taken out of the queue as it is then,
 * so an event queued meanwhile by a new report stays.
 */
export function flushCrashQueue(): Promise<void> {
  // Cleared only once the flush has ended: a flush with nothing to send ends
  // before this assignment would otherwise see it.
  flushing ??= sendQueued().finally(() => (flushing = undefined));
  return flushing;
}

async function sendQueued(): Promise<void> {
  const c = config;
  if (!c) return;
  const sent = new Set<string>();
  for (const event of readQueue()) {
    if (await deliver(c, event)) sent.add(event.event_id);
  }
  if (sent.size > 0) writeQueue(readQueue().filter((e) => !sent.has(e.event_id)));
}

function normalise(value: unknown): Error {
  if (value instanceof Error) return value;
  if (typeof value === 'string') return new Error(value);
  return new Error('non-error thrown');
}

/** The crash event of one uncaught error (without sending it). */
export function buildCrashEvent(c: CrashConfig, err: Error, frames: Frame[], at: Date, page: string): CrashEvent {
  const env = describeEnvironment(page);
  const s = scrub(err.message);
  return {
    event_id: newEventId(),
    timestamp: at.toISOString(),
    platform: browserPlatform,
    level: 'error',
    release: 'zorvane@' + (c.version || 'unknown'),
    environment: c.mode,
    tags: { install: c.installId, os: env.os, client: env.client, page, occurrences: '1' },
    exception: { values: [{ type: err.name || 'Error', value: s.text, stacktrace: { frames } }] },
    contexts: {
      recent_errors: { values: recentErrors().slice(-5).map(({ removed: _removed, ...rest }) => rest) },
      scrub: { removed: s.total },
    },
  };
}

/** The shell's hook for uncaught errors: the first of each kind, at most ten an hour, per page load. */
export async function reportCrash(value: unknown): Promise<void> {
  const c = config;
  if (!c) return;
  const err = normalise(value);
  const frames = parseStack(err.stack);
  const key = duplicateKey(err.name || 'Error', frames);
  const count = (seen.get(key) ?? 0) + 1;
  seen.set(key, count);
  if (count > 1) return;
  const now = Date.now();
  accepted = accepted.filter((t) => now - t < hourMs);
  if (accepted.length >= hourlyLimit) return;
  accepted.push(now);
  const event = buildCrashEvent(c, err, frames, new Date(now), currentPageTemplate());
  if (!(await deliver(c, event))) appendToQueue(event);
}

/** Test seam: a reporter as a page load starts it. */
export function resetCrashReporterForTests(): void {
  stopCrashReporting();
  seen = new Map();
  accepted = [];
  flushing = undefined;
}
