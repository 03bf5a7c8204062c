// The member's say over reports and the written reports themselves: whether
// the browser reporter runs, whether the consent question is still open, what
// a bug report or feature request carries, and sending one (at most five an
// hour from this browser).
import type { FeedbackSettings } from '../api/auth';
import { feedbackApi, type Preferences } from '../api/feedback';
import type { ErrorRingEntry } from './api';
import {
  browserPlatform,
  crashReportingActive,
  sendEnvelope,
  startCrashReporting,
  stopCrashReporting,
  type CrashEvent,
  type Environment,
  type SendFailure,
} from './crashReporter';
import { scrub, scrubSpans, type ScrubKind } from './scrub';

export function crashReportsConfigured(cfg: FeedbackSettings | null | undefined): boolean {
  return !!cfg && cfg.crashReportsEnabled === true && !!cfg.crashDsn;
}

/** Starts the browser reporter when the member said yes and crash reports are configured; stops it otherwise. */
export function applyCrashConsent(prefs: Preferences, cfg: FeedbackSettings | null | undefined, version: string, mode: string): void {
  if (prefs.crashReports === true && cfg && crashReportsConfigured(cfg)) {
    if (!crashReportingActive()) {
      startCrashReporting({
        dsn: cfg.crashDsn,
        version: version || 'unknown',
        mode,
        installId: prefs.installId,
        keep: (eventId, body) => feedbackApi.keepSentCrash(eventId, body),
      });
    }
    return;
  }
  stopCrashReporting();
}

/** Whether a question of the consent dialog is still open for this member. */
export function needsCrashConsent(prefs: Preferences, cfg: FeedbackSettings | null | undefined): boolean {
  if (!crashReportsConfigured(cfg)) return false;
  return prefs.crashReports === null || (prefs.server !== undefined && prefs.server.crashReports === null);
}

// ---- the stored send times ----

const sentKey = 'zorv.feedback.sent';
const hourMs = 3_600_000;
export const reportsPerHour = 5;

/** The times of written reports sent from this browser within the last hour. */
export function recentSendTimes(now = Date.now()): number[] {
  try {
    const v: unknown = JSON.parse(localStorage.getItem(sentKey) ?? '[]');
    return Array.isArray(v) ? v.filter((t): t is number => typeof t === 'number' && now - t < hourMs) : [];
  } catch {
    return [];
  }
}

function noteSend(now: number): void {
  try {
    localStorage.setItem(sentKey, JSON.stringify([...recentSendTimes(now), now]));
  } catch {
    // storage refused: this send is not counted
  }
}

export type ReportFailure = SendFailure | 'rate_limited' | 'not_configured';
export type ReportOutcome = { ok: true; reference: string } | { ok: false; failure: ReportFailure };

export async function sendReport(dsn: string, event: CrashEvent): Promise<ReportOutcome> {
  if (!dsn) return { ok: false, failure: 'not_configured' };
  if (recentSendTimes().length >= reportsPerHour) return { ok: false, failure: 'rate_limited' };
  const outcome = await sendEnvelope(dsn, event);
  if (!outcome.ok) return { ok: false, failure: outcome.failure ?? 'refused' };
  noteSend(Date.now());
  return { ok: true, reference: event.event_id };
}

export const failureMessages: Record<ReportFailure, string> = {
  rate_limited: "You've sent several reports recently; please try again later.",
  too_large: 'Not sent: the report is too large. Leave out the log excerpt and try again.',
  too_many: 'Not sent: the report service is busy. Please try again later.',
  network: "Not sent: the report service couldn't be reached.",
  refused: 'Not sent: the report service refused it.',
  not_configured: 'Not sent: this build has no report service configured.',
};

// ---- the written report ----

export type ReportKind = 'bug' | 'feature';

export interface ReportParts {
  environment: boolean;
  recentErrors: boolean;
  log: boolean;
}

/** What a report of each kind attaches unless the member changes it. */
export function defaultReportParts(kind: ReportKind): Omit<ReportParts, 'log'> {
  return kind === 'bug' ? { environment: true, recentErrors: true } : { environment: false, recentErrors: false };
}

const summaryLimit = 120;

/** "[Bug · server] " and the description's first line, at most 120 characters in all. */
export function reportSummary(kind: ReportKind, mode: string, description: string): string {
  const prefix = `[${kind === 'bug' ? 'Bug' : 'Feature'} · ${mode}] `;
  const line = description.trim().split(/\r?\n/)[0];
  const room = summaryLimit - prefix.length;
  return prefix + (line.length > room ? line.slice(0, room - 1) + '…' : line);
}

const warningPhrases: Partial<Record<ScrubKind, string>> = {
  account: 'an account number',
  amount: 'an amount',
  email: 'an email address',
  token: 'a password, token or key',
  code: 'a sign-in code',
  path: 'a file path naming you',
  ip: 'a network address',
};

/** One warning line per kind of personal data found in what the member typed, in the order first found. */
export function typedDataWarnings(text: string, skip: ScrubKind[] = []): string[] {
  const kinds = [...new Set(scrubSpans(text).map((s) => s.kind))].filter((k) => !skip.includes(k) && warningPhrases[k]);
  return kinds.map((k) => ` This looks like ${warningPhrases[k]}. It will be sent as you wrote it. `);
}

export interface ReportInputs {
  kind: ReportKind;
  description: string;
  contact: string;
  parts: ReportParts;
  reportId: string;
  openedAt: Date;
  version: string;
  mode: string;
  installId: string;
  crashId: string;
  environment: Environment;
  errors: ErrorRingEntry[];
  log: { text: string; entries: number; removed: number } | null;
}

export interface BuiltReport {
  event: CrashEvent;
  previews: { description: string; contact: string; environment: string; recentErrors: string; log: string };
  removed: { recentErrors: number; log: number };
}

const pretty = (v: unknown) => JSON.stringify(v, null, 2);

export function buildReport(r: ReportInputs): BuiltReport {
  const errorValues = r.errors.map((e) => {
    const s = scrub(e.message);
    return {
      value: {
        at: e.at,
        page: e.page,
        ...(e.request ? { request: e.request } : {}),
        ...(e.status !== undefined ? { status: e.status } : {}),
        ...(e.code !== undefined ? { code: e.code } : {}),
        message: s.text,
      },
      removed: (e.removed ?? 0) + s.total,
    };
  });
  const recentErrors = { values: errorValues.map((v) => v.value) };
  const errorsRemoved = errorValues.reduce((n, v) => n + v.removed, 0);
  const logScrub = r.log ? scrub(r.log.text) : null;
  const logObject = logScrub ? { text: logScrub.text } : null;
  const logRemoved = r.log && logScrub ? r.log.removed + logScrub.total : 0;

  const contact = r.contact.trim();
  const report = { description: r.description, ...(contact ? { contact } : {}) };
  const withErrors = r.parts.recentErrors && errorValues.length > 0;
  const withLog = r.parts.log && logObject !== null;
  const contexts = {
    report,
    ...(r.parts.environment ? { environment: r.environment } : {}),
    ...(withErrors ? { recent_errors: recentErrors } : {}),
    ...(withLog ? { log_excerpt: logObject } : {}),
    scrub: { recent_errors: withErrors ? errorsRemoved : 0, log_excerpt: withLog ? logRemoved : 0 },
  };
  const tags = {
    kind: r.kind,
    mode: r.mode,
    install: r.installId,
    ...(r.kind === 'bug' && r.crashId ? { crash: r.crashId } : {}),
  };
  const event: CrashEvent = {
    event_id: r.reportId,
    timestamp: r.openedAt.toISOString(),
    platform: browserPlatform,
    level: 'info',
    release: 'zorvane@' + (r.version || 'unknown'),
    environment: r.mode,
    fingerprint: ['report', r.reportId],
    message: { formatted: reportSummary(r.kind, r.mode, r.description) },
    tags,
    contexts,
  };
  return {
    event,
    previews: {
      description: pretty(r.description),
      contact: pretty(contact),
      environment: pretty(r.environment),
      recentErrors: pretty(recentErrors),
      log: logObject ? pretty(logObject) : '',
    },
    removed: { recentErrors: errorsRemoved, log: logRemoved },
  };
}
