// The /feedback calls: the member's answers about reports, the kept copies of
// sent crash reports, and the server's log excerpt for a written report.
import { api } from '../lib/api';

export interface ServerPreferences {
  crashReports: boolean | null;
  reportsEnabled: boolean;
  reportsEnabledSetByOperator: boolean;
}

export interface Preferences {
  crashReports: boolean | null;
  installId: string;
  /** Present for administrators only. */
  server?: ServerPreferences;
}

export interface PreferencesInput {
  crashReports?: boolean;
  server?: { crashReports?: boolean; reportsEnabled?: boolean };
}

export interface SentCrash {
  id: string;
  eventId: string;
  sentAt: string;
  body: string;
  source: 'browser' | 'server' | string;
}

export interface LogExcerpt {
  text: string;
  entries: number;
  removed: number;
}

export const feedbackApi = {
  preferences: () => api.get<Preferences>('/feedback/preferences'),
  savePreferences: (body: PreferencesInput) => api.put<Preferences>('/feedback/preferences', body),
  sentCrashes: () => api.get<SentCrash[]>('/feedback/sent-crashes'),
  keepSentCrash: (eventId: string, body: string) => api.post<void>('/feedback/sent-crashes', { eventId, body }),
  logExcerpt: () => api.get<LogExcerpt>('/feedback/log-excerpt'),
};
