// The budget line item form without its page: the sign rule of the amount
// field, the checks before saving, the body sent, and the priority order
// after a drag.
import type { BudgetLineItem, LineItemBody, PeriodUnit } from '../api/budgets';
import { parseMoney } from './money';

export type FormKind = 'income' | 'expense';

export interface LineItemForm {
  envelopeId: string;
  name: string;
  amount: string;
  periodValue: number | string;
  periodUnit: PeriodUnit;
  fillValue: number | string;
  fillUnit: PeriodUnit | '';
  startDate: string;
  endDate: string;
}

/** An income amount never starts with a minus; an expense amount always does. */
export function signedAmountText(text: string, kind: FormKind): string {
  if (kind === 'income') return text.replace(/^(\s*)-/, '$1');
  const t = text.trimStart();
  return t === '' || t.startsWith('-') ? text : '-' + t;
}

export function newForm(today: string, envelopeId = ''): LineItemForm {
  return { envelopeId, name: '', amount: '', periodValue: 1, periodUnit: 'year', fillValue: '', fillUnit: '', startDate: today, endDate: '' };
}

export function formFromItem(item: BudgetLineItem): LineItemForm {
  return {
    envelopeId: item.envelopeId,
    name: item.name ?? '',
    amount: (item.amountCents / 100).toFixed(2),
    periodValue: item.periodValue,
    periodUnit: item.periodUnit,
    fillValue: item.fillValue ?? '',
    fillUnit: item.fillUnit ?? '',
    startDate: item.startDate,
    endDate: item.endDate ?? '',
  };
}

const positiveWhole = (v: number | string): number | null => {
  const n = typeof v === 'number' ? v : Number(String(v).trim());
  return String(v).trim() !== '' && Number.isInteger(n) && n > 0 ? n : null;
};

/**
 * The form's first failure, or the body to send. The envelope id may still be
 * empty when the user typed a name instead of choosing one.
 */
export function checkForm(form: LineItemForm, kind: FormKind, typedEnvelope: string): { error: string } | { body: LineItemBody } {
  const cents = parseMoney(form.amount);
  if (cents === null || cents === 0 || (kind === 'income' ? cents < 0 : cents > 0)) return { error: 'Enter a valid amount.' };
  if (!form.envelopeId && typedEnvelope.trim() === '') return { error: 'An envelope is required.' };
  const withFill = kind === 'expense' && form.fillUnit !== '';
  const fillValue = withFill ? positiveWhole(form.fillValue) : null;
  if (withFill && fillValue === null) return { error: 'Enter a valid fill period value, or clear the fill period unit.' };
  const body: LineItemBody = {
    envelopeId: form.envelopeId,
    ...(form.name.trim() ? { name: form.name.trim() } : {}),
    amountCents: cents,
    periodValue: positiveWhole(form.periodValue) ?? Number(form.periodValue),
    periodUnit: form.periodUnit,
    ...(withFill ? { fillValue: fillValue as number, fillUnit: form.fillUnit as PeriodUnit } : {}),
    startDate: form.startDate,
    ...(form.endDate ? { endDate: form.endDate } : {}),
  };
  return { body };
}

/** The list with the entry at `from` moved to position `to`. */
export function moveEntry<T>(list: readonly T[], from: number, to: number): T[] {
  const next = [...list];
  const [moved] = next.splice(from, 1);
  next.splice(to, 0, moved as T);
  return next;
}

/**
 * The complete priority order after one envelope's items were reordered in a
 * narrowed table: the places its items hold in the full order take them in
 * their new order; every other item keeps its place.
 */
export function mergeNarrowedOrder(fullIds: readonly string[], narrowedInNewOrder: readonly string[]): string[] {
  const moved = new Set(narrowedInNewOrder);
  let next = 0;
  return fullIds.map((id) => (moved.has(id) ? (narrowedInNewOrder[next++] as string) : id));
}
