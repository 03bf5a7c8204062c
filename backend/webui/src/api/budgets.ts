// The calls of budget line items, their report and Stuff by Budget.
import { api } from '../lib/api';

export type PeriodUnit = 'day' | 'week' | 'month' | 'year' | 'week_of_month';
export type Bucket = 'day' | 'week' | 'month' | 'year';

export const periodUnits: readonly { value: PeriodUnit; label: string }[] = [
  { value: 'day', label: 'Day(s)' },
  { value: 'week', label: 'Week(s)' },
  { value: 'month', label: 'Month(s)' },
  { value: 'year', label: 'Year(s)' },
  { value: 'week_of_month', label: 'Week(s) of month' },
];

export function periodUnitLabel(unit: string | null | undefined): string {
  return periodUnits.find((u) => u.value === unit)?.label ?? unit ?? '';
}

export interface BudgetLineItem {
  id: string;
  envelopeId: string;
  name?: string | null;
  amountCents: number;
  periodValue: number;
  periodUnit: PeriodUnit;
  fillValue?: number | null;
  fillUnit?: PeriodUnit | null;
  startDate: string;
  endDate?: string | null;
  sortOrder: number;
  fillsPerPeriod: number;
  perFillAmountCents: number;
  isIncome: boolean;
  createdAt?: string;
  updatedAt?: string;
  version: number;
}

export interface LineItemBody {
  envelopeId: string;
  name?: string;
  amountCents: number;
  periodValue: number;
  periodUnit: PeriodUnit;
  fillValue?: number;
  fillUnit?: PeriodUnit;
  startDate: string;
  endDate?: string;
}

export interface BudgetReportRow {
  period: string;
  incomeAmountCents: number;
  expenseAmountCents: number;
}

export interface AutoFillEntry {
  budgetLineItemId: string;
  envelopeId: string;
  envelopeName: string;
  date: string;
  amountCents: number;
}

export interface AutoFillPlan {
  entries: AutoFillEntry[];
  totalAmountCents: number;
  incomeBalanceBeforeCents: number;
  incomeBalanceAfterCents: number;
  fullyCaughtUp: boolean;
}

export interface ChosenFill {
  budgetLineItemId: string;
  date: string;
}

const seg = encodeURIComponent;

function reportQuery(first: Record<string, string>, from: string, to: string, bucket: Bucket): string {
  return new URLSearchParams({ ...first, from, to, bucket }).toString();
}

function fillQuery(envelopeId: string | null | undefined): string {
  return envelopeId ? '?envelopeId=' + seg(envelopeId) : '';
}

export const budgetsApi = {
  list: () => api.get<BudgetLineItem[]>('/budget-line-items'),
  create: (body: LineItemBody) => api.post<BudgetLineItem>('/budget-line-items', body),
  get: (id: string) => api.get<BudgetLineItem>(`/budget-line-items/${seg(id)}`),
  update: (id: string, body: LineItemBody & { version: number }) => api.put<BudgetLineItem>(`/budget-line-items/${seg(id)}`, body),
  delete: (id: string, version: number) => api.delete<void>(`/budget-line-items/${seg(id)}?version=${version}`),
  report: (envelopeId: string | null | undefined, from: string, to: string, bucket: Bucket) =>
    api.get<BudgetReportRow[]>('/budget-line-items/report?' + reportQuery(envelopeId ? { envelopeId } : {}, from, to, bucket)),
  reportFor: (envelopeIds: readonly string[], from: string, to: string, bucket: Bucket) =>
    api.get<BudgetReportRow[]>('/budget-line-items/report?' + reportQuery({ envelopeIds: envelopeIds.join(',') }, from, to, bucket)),
  reorder: (ids: readonly string[]) => api.put<void>('/budget-line-items/reorder', { ids }),
  autoFillPreview: (envelopeId?: string | null) => api.post<AutoFillPlan>('/budget-line-items/auto-fill/preview' + fillQuery(envelopeId)),
  autoFillApply: (envelopeId?: string | null, entries?: readonly ChosenFill[]) =>
    api.post<AutoFillPlan>('/budget-line-items/auto-fill/apply' + fillQuery(envelopeId), entries ? { entries } : undefined),
};
