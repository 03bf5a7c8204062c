// The Stuff by Budget dialog the layout hosts: opened for one envelope or for
// every expense envelope, it shows the plan of due fills and moves the ticked
// ones out of Income.
import { budgetsApi, type AutoFillPlan, type ChosenFill } from '../api/budgets';
import type { Envelope } from '../api/records';
import { failureText } from '../lib/failureText';
import { useEnvelopes } from './envelopes.svelte';

export type AutoFillCalls = Pick<typeof budgetsApi, 'autoFillPreview' | 'autoFillApply'>;

export class AutoFillStore {
  open = $state(false);
  target = $state<Envelope | null>(null);
  plan = $state<AutoFillPlan | null>(null);
  applied = $state(false);
  busy = $state(false);
  error = $state('');
  #opened = 0;

  constructor(
    private readonly calls: AutoFillCalls = budgetsApi,
    private readonly reload: () => Promise<void> = () => useEnvelopes().fetchAll(),
  ) {}

  async start(target: Envelope | null): Promise<void> {
    const run = ++this.#opened;
    this.open = true;
    this.target = target;
    this.plan = null;
    this.applied = false;
    this.busy = false;
    this.error = '';
    try {
      const plan = await this.calls.autoFillPreview(target?.id);
      if (run === this.#opened) this.plan = plan;
    } catch (err) {
      if (run === this.#opened) this.error = failureText(err, 'Failed to preview auto-fill');
    }
  }

  async confirm(entries: ChosenFill[]): Promise<void> {
    this.busy = true;
    this.error = '';
    try {
      this.plan = await this.calls.autoFillApply(this.target?.id, entries);
      this.applied = true;
      await this.reload().catch(() => {});
    } catch (err) {
      this.error = failureText(err, 'Failed to apply auto-fill');
    } finally {
      this.busy = false;
    }
  }

  cancel(): void {
    this.#opened++;
    this.open = false;
  }
}

let instance: AutoFillStore | undefined;

export function useAutoFill(): AutoFillStore {
  return (instance ??= new AutoFillStore());
}
