import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FeedbackSettings } from '../api/auth';
import type { Preferences } from '../api/feedback';
import { buildReport, defaultReportParts, needsCrashConsent, recentSendTimes, reportSummary, sendReport, typedDataWarnings, type ReportInputs } from './feedback';
import { memoryStorage } from './testStorage';

const cfg = (over: Partial<FeedbackSettings> = {}): FeedbackSettings => ({
  reportsEnabled: true,
  crashReportsEnabled: true,
  crashDsn: 'https://ab@reports.example.org/1',
  reportDsn: 'https://ab@reports.example.org/2',
  phoneCrashDsn: '',
  contact: 'Write to us.',
  ...over,
});
const server = (crashReports: boolean | null) => ({ crashReports, reportsEnabled: true, reportsEnabledSetByOperator: true });

describe('needsCrashConsent', () => {
  it.each<[string, Preferences, FeedbackSettings | null, boolean]>([
    ['member never asked', { crashReports: null, installId: 'i' }, cfg(), true],
    ['member answered', { crashReports: false, installId: 'i' }, cfg(), false],
    ['administrator, server question open', { crashReports: true, installId: 'i', server: server(null) }, cfg(), true],
    ['administrator answered both', { crashReports: true, installId: 'i', server: server(false) }, cfg(), false],
    ['crash reports off by the operator', { crashReports: null, installId: 'i', server: server(null) }, cfg({ crashReportsEnabled: false }), false],
    ['no browser DSN', { crashReports: null, installId: 'i' }, cfg({ crashDsn: '' }), false],
    ['no configuration', { crashReports: null, installId: 'i' }, null, false],
  ])('%s', (_name, prefs, config, want) => expect(needsCrashConsent(prefs, config)).toBe(want));
});

describe('reportSummary', () => {
  const prefix = '[Bug · server] ';
  const room = 120 - prefix.length;
  it.each([
    ['first line of the trimmed text', '  \n It broke.\nDetails follow.', prefix + 'It broke.'],
    ['exactly as long as the room', 'x'.repeat(room), prefix + 'x'.repeat(room)],
    ['one more is cut with an ellipsis', 'x'.repeat(room + 1), prefix + 'x'.repeat(room - 1) + '…'],
  ])('%s', (_name, description, want) => {
    const s = reportSummary('bug', 'server', description);
    expect(s).toBe(want);
    expect(s.length).toBeLessThanOrEqual(120);
  });
  it('names a feature request and the desktop app', () => expect(reportSummary('feature', 'desktop', 'Charts')).toBe('[Feature · desktop] Charts'));
});

describe('defaultReportParts', () => {
  it.each([
    ['bug', { environment: true, recentErrors: true }],
    ['feature', { environment: false, recentErrors: false }],
  ] as const)('%s', (kind, want) => expect(defaultReportParts(kind)).toEqual(want));
});

describe('typedDataWarnings', () => {
  it('names each kind once, and leaves out the kinds a field is meant for', () => {
    const amount = ' This looks like an amount. It will be sent as you wrote it. ';
    expect(typedDataWarnings('paid $12.50 and $3.00, record 3fa85f64-5717-4562-b3fc-2c963f66afa6')).toEqual([amount]);
    expect(typedDataWarnings('me@example.com')).toEqual([' This looks like an email address. It will be sent as you wrote it. ']);
    expect(typedDataWarnings('me@example.com', ['email'])).toEqual([]);
  });
});

describe('sendReport and the stored send times', () => {
  const now = Date.parse('2026-05-01T10:00:00Z');
  const minutesAgo = (m: number) => now - m * 60_000;
  let fetch: ReturnType<typeof vi.fn>;
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(now);
    vi.stubGlobal('localStorage', memoryStorage());
    fetch = vi.fn(async () => new Response(null, { status: 200 }));
    vi.stubGlobal('fetch', fetch);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });
  const store = (times: unknown) => localStorage.setItem('zorv.feedback.sent', JSON.stringify(times));
  const ev = { event_id: 'r1' };

  it('counts only the last hour: the sixth within it is refused without a request', async () => {
    store([minutesAgo(61), minutesAgo(50), minutesAgo(40), minutesAgo(30), minutesAgo(20), 'junk']);
    expect(await sendReport('https://ab@reports.example.org/2', ev)).toEqual({ ok: true, reference: 'r1' });
    expect(recentSendTimes()).toEqual([minutesAgo(50), minutesAgo(40), minutesAgo(30), minutesAgo(20), now]);
    expect(await sendReport('https://ab@reports.example.org/2', ev)).toEqual({ ok: false, failure: 'rate_limited' });
    expect(fetch).toHaveBeenCalledTimes(1);
  });

  it('does not count a failed send, and needs a DSN', async () => {
    fetch.mockResolvedValueOnce(new Response(null, { status: 413 }));
    expect(await sendReport('https://ab@reports.example.org/2', ev)).toEqual({ ok: false, failure: 'too_large' });
    expect(recentSendTimes()).toEqual([]);
    expect(await sendReport('', ev)).toEqual({ ok: false, failure: 'not_configured' });
    store('not a list');
    expect(recentSendTimes()).toEqual([]);
  });
});

describe('buildReport', () => {
  const inputs = (over: Partial<ReportInputs> = {}): ReportInputs => ({
    kind: 'bug',
    description: 'Paid $12.50 twice',
    contact: '  ann@example.com ',
    parts: { environment: true, recentErrors: true, log: true },
    reportId: 'f'.repeat(32),
    openedAt: new Date('2026-05-01T10:00:00.123Z'),
    version: '',
    mode: 'server',
    installId: 'inst',
    crashId: 'c'.repeat(32),
    environment: { os: 'Linux', client: 'Chrome 120', screen: '1x1', page: '/budget' },
    errors: [{ at: 't', page: '/', message: 'failed for bob@example.com', removed: 2, request: { method: 'GET', route: '/api/x' }, status: 500 }],
    log: { text: 'paid $5.00', entries: 1, removed: 3 },
    ...over,
  });

  it('orders every key, keeps what was typed, and scrubs the attachments once more', () => {
    const { event, removed } = buildReport(inputs());
    expect(Object.keys(event)).toEqual(['event_id', 'timestamp', 'platform', 'level', 'release', 'environment', 'fingerprint', 'message', 'tags', 'contexts']);
    expect(event).toMatchObject({ timestamp: '2026-05-01T10:00:00.123Z', level: 'info', release: 'zorvane@unknown', fingerprint: ['report', 'f'.repeat(32)] });
    expect(event.tags).toEqual({ kind: 'bug', mode: 'server', install: 'inst', crash: 'c'.repeat(32) });
    const contexts = event.contexts as Record<string, unknown>;
    expect(Object.keys(contexts)).toEqual(['report', 'environment', 'recent_errors', 'log_excerpt', 'scrub']);
    expect(contexts.report).toEqual({ description: 'Paid $12.50 twice', contact: 'ann@example.com' });
    expect(contexts.recent_errors).toEqual({ values: [{ at: 't', page: '/', request: { method: 'GET', route: '/api/x' }, status: 500, message: 'failed for [email]' }] });
    expect(contexts.log_excerpt).toEqual({ text: 'paid [amount]' });
    expect(contexts.scrub).toEqual({ recent_errors: 3, log_excerpt: 4 });
    expect(removed).toEqual({ recentErrors: 3, log: 4 });
  });

  it('leaves out what is not attached, the crash of a feature request and an empty contact', () => {
    const { event } = buildReport(inputs({ kind: 'feature', contact: '  ', parts: { environment: false, recentErrors: true, log: false }, errors: [] }));
    expect(event.tags).toEqual({ kind: 'feature', mode: 'server', install: 'inst' });
    expect(event.contexts).toEqual({ report: { description: 'Paid $12.50 twice' }, scrub: { recent_errors: 0, log_excerpt: 0 } });
  });
});
