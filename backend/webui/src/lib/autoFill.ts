// The Stuff by Budget dialog without its page: telling entries apart, and the
// total line for what is ticked or was transferred.
import type { AutoFillEntry, AutoFillPlan, ChosenFill } from '../api/budgets';
import { formatMoney } from './money';

export function entryKey(e: { budgetLineItemId: string; date: string }): string {
  return e.budgetLineItemId + '|' + e.date;
}

export function allKeys(plan: AutoFillPlan | null | undefined): Set<string> {
  return new Set((plan?.entries ?? []).map(entryKey));
}

export function tickedEntries(plan: AutoFillPlan, ticked: ReadonlySet<string>): ChosenFill[] {
  return plan.entries.filter((e) => ticked.has(entryKey(e))).map((e: AutoFillEntry) => ({ budgetLineItemId: e.budgetLineItemId, date: e.date }));
}

export function totalLine(plan: AutoFillPlan, ticked: ReadonlySet<string>, applied: boolean): string {
  const before = plan.incomeBalanceBeforeCents;
  if (applied)
    return `Total transferred: ${formatMoney(plan.totalAmountCents)} — Income ${formatMoney(before)} → ${formatMoney(plan.incomeBalanceAfterCents)}`;
  const chosen = plan.entries.filter((e) => ticked.has(entryKey(e)));
  const sum = chosen.reduce((s, e) => s + e.amountCents, 0);
  return `Total to transfer: ${formatMoney(sum)} (${chosen.length} of ${plan.entries.length}) — Income ${formatMoney(before)} → ${formatMoney(before - sum)}`;
}
