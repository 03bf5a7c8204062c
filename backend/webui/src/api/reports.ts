// The report calls shared by the reports, budget and dashboard pages.
import { api } from '../lib/api';
import type { Bucket } from './budgets';

export interface AccountReportRow {
  period: string;
  accountId: string;
  accountName: string;
  institution?: string | null;
  incomeCents: number;
  expenseCents: number;
}

export interface EnvelopeReportRow {
  period: string;
  envelopeId: string;
  envelopeName: string;
  stackId?: string | null;
  stackName?: string | null;
  incomeCents: number;
  expenseCents: number;
}

export interface ActivityRow {
  period: string;
  incomeCents: number;
  expenseCents: number;
}

export const timeBuckets: readonly { value: Bucket; label: string }[] = [
  { value: 'day', label: 'Day' },
  { value: 'week', label: 'Week' },
  { value: 'month', label: 'Month' },
  { value: 'year', label: 'Year' },
];

const range = (from: string, to: string) => new URLSearchParams({ from, to }).toString();

export const reportsApi = {
  byAccount: (from: string, to: string) => api.get<AccountReportRow[]>('/reports/by-account?' + range(from, to)),
  byEnvelope: (from: string, to: string) => api.get<EnvelopeReportRow[]>('/reports/by-envelope?' + range(from, to)),
  envelopeActivityByBucket: (envelopeId: string | null | undefined, from: string, to: string, bucket: Bucket) =>
    api.get<ActivityRow[]>(
      '/reports/envelope-activity?' + new URLSearchParams({ ...(envelopeId ? { envelopeId } : {}), from, to, bucket }).toString(),
    ),
  envelopesActivityByBucket: (envelopeIds: readonly string[], from: string, to: string, bucket: Bucket) =>
    api.get<ActivityRow[]>('/reports/envelope-activity?' + new URLSearchParams({ envelopeIds: envelopeIds.join(','), from, to, bucket }).toString()),
};
