// Stacks, envelopes and the ready-to-budget amount of the current book.
import { envelopesApi, stacksApi, type Envelope, type Stack } from '../api/records';
import { LoadableStore } from './loadable.svelte';
import { replaceIn } from './records';

export type EnvelopesCalls = typeof envelopesApi;
export type StacksCalls = typeof stacksApi;

export class EnvelopesStore extends LoadableStore {
  stacks = $state<Stack[]>([]);
  envelopes = $state<Envelope[]>([]);
  readyToBudgetCents = $state(0);

  constructor(
    private readonly calls: EnvelopesCalls = envelopesApi,
    private readonly stackCalls: StacksCalls = stacksApi,
  ) {
    super();
  }

  protected async load(): Promise<void> {
    const [stacks, envelopes, rtb] = await Promise.all([this.stackCalls.list(), this.calls.list(), this.calls.readyToBudget()]);
    this.stacks = stacks ?? [];
    this.envelopes = envelopes ?? [];
    this.readyToBudgetCents = rtb?.readyToBudgetCents ?? 0;
  }

  async refreshReadyToBudget(): Promise<void> {
    this.readyToBudgetCents = (await this.calls.readyToBudget()).readyToBudgetCents ?? 0;
  }

  private putStack(s: Stack): Stack {
    this.stacks = replaceIn(this.stacks, s);
    return s;
  }

  private putEnvelope(e: Envelope): Envelope {
    this.envelopes = replaceIn(this.envelopes, e);
    return e;
  }

  async createStack(fields: { name: string }): Promise<Stack> {
    const s = await this.stackCalls.create(fields);
    this.stacks = [...this.stacks, s];
    return s;
  }

  async updateStack(id: string, fields: { name: string; sortOrder: number }): Promise<Stack> {
    const version = this.stacks.find((s) => s.id === id)?.version ?? 0;
    return this.putStack(await this.stackCalls.update(id, { ...fields, version }));
  }

  async deleteStack(id: string): Promise<void> {
    const version = this.stacks.find((s) => s.id === id)?.version ?? 0;
    await this.stackCalls.delete(id, version);
    this.stacks = this.stacks.filter((s) => s.id !== id);
    this.envelopes = await this.calls.list();
  }

  async createEnvelope(fields: { name: string; stackId?: string }): Promise<Envelope> {
    const e = await this.calls.create(fields);
    this.envelopes = [...this.envelopes, e];
    await this.refreshReadyToBudget();
    return e;
  }

  async updateEnvelope(id: string, fields: { name: string; stackId?: string; allowNegative?: boolean }): Promise<Envelope> {
    const version = this.envelopes.find((e) => e.id === id)?.version ?? 0;
    return this.putEnvelope(await this.calls.update(id, { ...fields, version }));
  }

  async deleteEnvelope(id: string): Promise<void> {
    const version = this.envelopes.find((e) => e.id === id)?.version ?? 0;
    await this.calls.delete(id, version);
    this.envelopes = this.envelopes.filter((e) => e.id !== id);
    await this.refreshReadyToBudget();
  }

  async setArchived(id: string, archived: boolean): Promise<Envelope> {
    return this.putEnvelope(await (archived ? this.calls.archive(id) : this.calls.unarchive(id)));
  }

  async setEnvelopeIcon(id: string, url: string) {
    return this.putEnvelope(await this.calls.setIcon(id, url));
  }
  async uploadEnvelopeIcon(id: string, base64: string) {
    return this.putEnvelope(await this.calls.uploadIcon(id, base64));
  }
  async removeEnvelopeIcon(id: string) {
    return this.putEnvelope(await this.calls.removeIcon(id));
  }
  async setStackIcon(id: string, url: string) {
    return this.putStack(await this.stackCalls.setIcon(id, url));
  }
  async uploadStackIcon(id: string, base64: string) {
    return this.putStack(await this.stackCalls.uploadIcon(id, base64));
  }
  async removeStackIcon(id: string) {
    return this.putStack(await this.stackCalls.removeIcon(id));
  }

  async zeroFromIncome(id: string) {
    const answer = await this.calls.zeroFromIncome(id);
    await this.fetchAll();
    return answer;
  }

  async stuffFromIncome(id: string, cents: number) {
    const answer = await this.calls.stuffFromIncome(id, cents);
    await this.fetchAll();
    return answer;
  }
}

let instance: EnvelopesStore | undefined;

export function useEnvelopes(): EnvelopesStore {
  return (instance ??= new EnvelopesStore());
}
