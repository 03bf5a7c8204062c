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

/**
 * What the dialog says is left undone. `preview` is the plan the person ticked
 * from, `shown` the plan on screen (the preview, or once applied what was
 * transferred). Income fell short only when the preview could not fit every
 * due fill; fills left unticked by choice are still due, which is another thing.
 */
export function leftUndone(preview: AutoFillPlan | null, shown: AutoFillPlan, applied: boolean): { incomeShort: boolean; leftUnticked: number } {
  if (!applied || !preview) return { incomeShort: !shown.fullyCaughtUp, leftUnticked: 0 };
  const made = allKeys(shown);
  const leftUnticked = preview.entries.filter((e) => !made.has(entryKey(e))).length;
  return { incomeShort: !preview.fullyCaughtUp || (leftUnticked === 0 && !shown.fullyCaughtUp), leftUnticked };
}

export function untickedLine(count: number): string {
  return count === 1 ? '1 fill left unticked is still due.' : `${count} fills left unticked are still due.`;
}
