// The book's budget line items in priority order, loaded once per page load
// and kept current by the store's own operations.
import { budgetsApi, type BudgetLineItem, type LineItemBody } from '../api/budgets';
import { LoadableStore } from './loadable.svelte';
import { replaceIn } from './records';

export type BudgetsCalls = Pick<typeof budgetsApi, 'list' | 'create' | 'update' | 'delete' | 'reorder'>;

export class BudgetsStore extends LoadableStore {
  lineItems = $state<BudgetLineItem[]>([]);

  constructor(private readonly calls: BudgetsCalls = budgetsApi) {
    super();
  }

  protected async load(): Promise<void> {
    this.lineItems = (await this.calls.list()) ?? [];
  }

  async createLineItem(body: LineItemBody): Promise<BudgetLineItem> {
    const item = await this.calls.create(body);
    this.lineItems = [...this.lineItems, item];
    return item;
  }

  async updateLineItem(id: string, body: LineItemBody): Promise<BudgetLineItem> {
    const version = this.lineItems.find((i) => i.id === id)?.version ?? 0;
    const item = await this.calls.update(id, { ...body, version });
    this.lineItems = replaceIn(this.lineItems, item);
    return item;
  }

  async deleteLineItem(id: string): Promise<void> {
    const version = this.lineItems.find((i) => i.id === id)?.version ?? 0;
    await this.calls.delete(id, version);
    this.lineItems = this.lineItems.filter((i) => i.id !== id);
  }

  async reorderExpenseItems(ids: readonly string[]): Promise<void> {
    await this.calls.reorder(ids);
    await this.fetchAll();
  }
}

let instance: BudgetsStore | undefined;

export function useBudgets(): BudgetsStore {
  return (instance ??= new BudgetsStore());
}
