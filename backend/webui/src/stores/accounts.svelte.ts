// Accounts and institution records of the current book, loaded once and kept
// current from the answers of every change.
import { accountsApi, iconAddress, institutionsApi, type Account, type Institution } from '../api/records';
import { LoadableStore } from './loadable.svelte';
import { byName, replaceIn, upsertIn } from './records';

export type AccountsCalls = typeof accountsApi;
export type InstitutionsCalls = typeof institutionsApi;

export class AccountsStore extends LoadableStore {
  accounts = $state<Account[]>([]);
  institutionSettings = $state<Institution[]>([]);

  constructor(
    private readonly calls: AccountsCalls = accountsApi,
    private readonly institutionCalls: InstitutionsCalls = institutionsApi,
  ) {
    super();
  }

  get institutions(): string[] {
    const names = new Set<string>();
    for (const a of this.accounts) if (a.institution) names.add(a.institution);
    return [...names].sort(byName);
  }

  get institutionOptions(): { value: string; label: string; icon?: string }[] {
    return this.institutions.map((name) => {
      const icon = iconAddress('institutions', this.institutionByName(name));
      return icon ? { value: name, label: name, icon } : { value: name, label: name };
    });
  }

  institutionByName(name: string): Institution | undefined {
    if (!name) return undefined;
    return this.institutionSettings.find((i) => i.name === name);
  }

  protected async load(): Promise<void> {
    const [accounts, institutions] = await Promise.all([this.calls.list(), this.institutionCalls.list()]);
    this.accounts = accounts ?? [];
    this.institutionSettings = institutions ?? [];
  }

  async create(fields: { name: string; type: string; institution?: string }): Promise<Account> {
    const a = await this.calls.create(fields);
    this.accounts = [...this.accounts, a];
    return a;
  }

  async update(id: string, fields: Record<string, unknown>): Promise<Account> {
    const version = this.accounts.find((a) => a.id === id)?.version ?? 0;
    return this.put(await this.calls.update(id, { ...fields, version }));
  }

  private put(a: Account): Account {
    this.accounts = replaceIn(this.accounts, a);
    return a;
  }

  private putInstitution(i: Institution): Institution {
    this.institutionSettings = upsertIn(this.institutionSettings, i);
    return i;
  }

  async setAccountIcon(id: string, url: string) {
    return this.put(await this.calls.setIcon(id, url));
  }
  async uploadAccountIcon(id: string, base64: string) {
    return this.put(await this.calls.uploadIcon(id, base64));
  }
  async removeAccountIcon(id: string) {
    return this.put(await this.calls.removeIcon(id));
  }
  async setInstitutionIcon(name: string, url: string) {
    return this.putInstitution(await this.institutionCalls.setIcon(name, url));
  }
  async uploadInstitutionIcon(name: string, base64: string) {
    return this.putInstitution(await this.institutionCalls.uploadIcon(name, base64));
  }
  async removeInstitutionIcon(id: string) {
    return this.putInstitution(await this.institutionCalls.removeIcon(id));
  }

  async setArchived(id: string, archived: boolean): Promise<Account> {
    return this.put(await (archived ? this.calls.archive(id) : this.calls.unarchive(id)));
  }

  async remove(id: string): Promise<void> {
    const version = this.accounts.find((a) => a.id === id)?.version ?? 0;
    await this.calls.delete(id, version);
    this.accounts = this.accounts.filter((a) => a.id !== id);
  }
}

let instance: AccountsStore | undefined;

export function useAccounts(): AccountsStore {
  return (instance ??= new AccountsStore());
}
