// The rows of the sidebar's two lists, from the store records and the
// display switches.
import type { Account, Envelope, Stack } from '../api/records';
import { byName } from '../stores/records';
import { accountLabel } from './accountLabel';

export type AccountRow =
  | { kind: 'account'; key: string; account: Account; label: string }
  | { kind: 'institution'; key: string; name: string; accounts: Account[] };

export type EnvelopeRow =
  | { kind: 'stack'; key: string; stack: Stack; envelopes: Envelope[] }
  | { kind: 'envelope'; key: string; envelope: Envelope; label: string };

export function shownAccounts(accounts: readonly Account[], showArchived: boolean): Account[] {
  return accounts.filter((a) => showArchived || !a.isArchived).sort((a, b) => byName(a.name, b.name));
}

export function accountRows(accounts: readonly Account[], opts: { groupByInstitution: boolean; showArchived: boolean }): AccountRow[] {
  const shown = shownAccounts(accounts, opts.showArchived);
  if (!opts.groupByInstitution) {
    return shown.map((a) => ({ kind: 'account', key: a.id, account: a, label: accountLabel(a.name, a.institution) }));
  }
  const groups = new Map<string, Account[]>();
  const rows: { sortName: string; row: AccountRow }[] = [];
  for (const a of shown) {
    if (a.institution) {
      const g = groups.get(a.institution);
      if (g) g.push(a);
      else groups.set(a.institution, [a]);
    } else {
      rows.push({ sortName: a.name, row: { kind: 'account', key: a.id, account: a, label: a.name } });
    }
  }
  for (const [name, list] of groups) rows.push({ sortName: name, row: { kind: 'institution', key: 'institution:' + name, name, accounts: list } });
  return rows.sort((a, b) => byName(a.sortName, b.sortName)).map((r) => r.row);
}

export function envelopeRows(
  stacks: readonly Stack[],
  envelopes: readonly Envelope[],
  opts: { groupByStack: boolean; showArchived: boolean },
): EnvelopeRow[] {
  const shown = envelopes.filter((e) => opts.showArchived || !e.isArchived).sort((a, b) => byName(a.name, b.name));
  const stackById = new Map(stacks.map((s) => [s.id, s]));
  if (!opts.groupByStack) {
    return shown.map((e) => {
      const s = e.stackId ? stackById.get(e.stackId) : undefined;
      return { kind: 'envelope', key: e.id, envelope: e, label: s ? e.name + ' - ' + s.name : e.name };
    });
  }
  const system = stacks.find((s) => s.systemKind === 'default');
  const rows: { sortName: string; row: EnvelopeRow }[] = [];
  for (const s of stacks) {
    if (s === system) continue;
    rows.push({ sortName: s.name, row: { kind: 'stack', key: s.id, stack: s, envelopes: shown.filter((e) => e.stackId === s.id) } });
  }
  for (const e of shown) {
    if (!e.stackId || !stackById.has(e.stackId)) rows.push({ sortName: e.name, row: { kind: 'envelope', key: e.id, envelope: e, label: e.name } });
  }
  const sorted = rows.sort((a, b) => byName(a.sortName, b.sortName)).map((r) => r.row);
  if (system) sorted.unshift({ kind: 'stack', key: system.id, stack: system, envelopes: shown.filter((e) => e.stackId === system.id) });
  return sorted;
}
