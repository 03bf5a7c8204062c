// What the two account registers (one account's, and all accounts') share:
// the add and edit forms (what they hold kept as it is typed, and given back
// after a reload or the next sign-in), the rows as filtered and sorted, selection,
// the row menu, envelope splits, deleting and merging. Each register says where its
// rows come from, which account a write goes to and what follows a write;
// components/RegisterPage.svelte draws the table.
import { tick, untrack } from 'svelte';
import type { Transaction, TransactionBody } from '../api/transactions';
import { toDeleteItem, useEnvelopeDeleteConfirm } from './envelopeDeleteConfirm.svelte';
import { isVersionConflict } from './api';
import { blankSplit, sameRows, splitsFromAllocations, validateSplits, type SplitRow } from './envelopeSplits';
import { forgetDraft, keepDraft, keptDraft, keptWords, saveDraft, type DraftScope } from './formDrafts';
import { filterRows, useMergeFlow } from './mergeTransactions.svelte';
import { currentDay } from './today.svelte';
import { formatMoney, parseMoney } from './money';
import {
  changedFieldWords,
  deleteFailureText,
  editFieldsOf,
  errorText,
  rebaseEdit,
  restoreBody,
  staleEditText,
  transactionBody,
  type EditFields,
} from './registerForm';
import { rowMenuEntries, type RowMenuEntry } from './registerMenu';
import { registerRows, sortRegisterRows } from './registerRows';
import { useRowContextMenu, useRowSelection } from './rowSelection.svelte';
import type { SortState } from './sortableTable.svelte';
import { useSplitEdit } from './splitEdit.svelte';
import { useStickyHeader } from './stickyHeader.svelte';
import { useWindowedRows } from './windowedRows.svelte';
import { useAuth } from '../stores/auth.svelte';
import { useBooks } from '../stores/books.svelte';
import { useEnvelopes } from '../stores/envelopes.svelte';
import { useSettings } from '../stores/settings.svelte';
import { useTransactions } from '../stores/transactions.svelte';

export interface RegisterForm {
  /** The account a new row goes to, where the register lets the user choose it. */
  accountId: string;
  date: string;
  payee: string;
  memo: string;
  amount: string;
  status: string;
  envelopeSplits: SplitRow[];
}

export interface RegisterOptions {
  /** The register's rows. */
  list: () => Transaction[];
  /** The rows come newest first (else oldest first, with their running balances). */
  newestFirst?: boolean;
  /** Of rows newest first: the running balance at the first, from which the others' follow. */
  newestBalanceCents?: () => number | undefined;
  /** The register's own account; none where each row names its own and the add form chooses one. */
  account?: () => string;
  /** The account column's text of a row, where the register shows one. */
  accountLabel?: (t: Transaction) => string;
  /** Reads on to a row not among those read so far, where the register holds only its newest rows. */
  readTo?: (id: string) => Promise<Transaction | undefined>;
  /** Whether a row is an account's initial balance (asked before deleting). */
  isInitialBalance: (id: string) => boolean;
  /** Whether a row opens in the editor. */
  isEditable: (t: Transaction) => boolean;
  /** Runs after a row was added or edited. */
  afterSave: () => Promise<unknown>;
  /** Runs after rows were deleted. */
  afterDelete?: () => Promise<unknown>;
  /** Runs after an edit was saved, with the saved row. */
  onEdited?: (saved: Transaction) => void;
  /** Runs after a row's envelopes were changed, with the saved row. */
  onSplitSaved?: (saved: Transaction) => void;
  /** The register's own entries of the row menu, for the rows chosen. */
  menuExtras: (ids: string[], chosen: Transaction[]) => RowMenuEntry[];
  /** How far below the top of its scroller a row scrolled to must stop, to clear the table head. */
  scrollMargin: (headRow: HTMLElement | undefined) => number;
}

export function useRegister(o: RegisterOptions) {
  const store = useTransactions();
  const envelopes = useEnvelopes();
  const settings = useSettings();
  const freshForm = (): RegisterForm => ({ accountId: '', date: currentDay(), payee: '', memo: '', amount: '', status: 'pending', envelopeSplits: [blankSplit()] });
  const accountOf = (chosen: string) => o.account?.() ?? chosen;

  // What the page shows and edits; components/RegisterPage.svelte binds to it.
  const ui = $state({
    menuError: '',
    /** What the last row added became, in words ("Saved …"), until the next change. */
    saved: '',
    /** The row deleted last, while it can be added back. */
    undo: null as { text: string; accountId: string; body: TransactionBody; busy: boolean } | null,
    sort: { sortKey: 'date', sortDir: 'desc' } as SortState,
    filterText: '',
    addOpen: false,
    addForm: freshForm(),
    addError: '',
    /** Words that the add form holds what was kept when the session ended. */
    addKept: '',
    addSaving: false,
    editId: null as string | null,
    editForm: freshForm(),
    editIsTransfer: false,
    editError: '',
    editKept: '',
    editSaving: false,
    headRow: undefined as HTMLElement | undefined,
  });

  // The add form's date is today's until the person changes it: it moves to
  // the new day at local midnight on a page left open.
  let formDay = untrack(() => ui.addForm.date);
  $effect(() => {
    const day = currentDay();
    untrack(() => {
      if (ui.addForm.date === formDay) ui.addForm.date = day;
      formDay = day;
    });
  });

  const envelopeNames = $derived(new Map(envelopes.envelopes.map((e) => [e.id, e.name])));
  const envelopeName = (eid: string | null | undefined) => (eid ? (envelopeNames.get(eid) ?? '') : '');

  const list = $derived(o.list());
  const rows = $derived(
    registerRows(list, { dateFormat: settings.dateFormat, envelopeName, accountLabel: o.accountLabel, newestFirst: o.newestFirst, newestBalanceCents: o.newestBalanceCents?.() }),
  );
  const filtered = $derived(filterRows(rows, ui.filterText, (r) => r.text, (r) => r.t.amountCents));
  const sorted = $derived(sortRegisterRows(filtered, ui.sort));
  const visibleIds = $derived(sorted.map((r) => r.t.id));
  const byId = $derived(new Map(list.map((t) => [t.id, t])));

  const selection = useRowSelection(() => visibleIds);
  const menu = useRowContextMenu();
  const merge = useMergeFlow(store);
  const splitEdit = useSplitEdit((t, allocations) => store.assignEnvelopeSplits(accountOf(t.accountId), t.id, allocations, t.version), o.onSplitSaved);
  const deleting = useEnvelopeDeleteConfirm({ store, envelopes: () => envelopes.envelopes, isInitialBalance: o.isInitialBalance });
  const win = useWindowedRows(() => sorted.length, { rowHeight: 34 });
  const header = useStickyHeader();

  async function scrollToRow(tid: string, block: 'center' | 'start') {
    const index = visibleIds.indexOf(tid);
    if (index < 0) return;
    await win.scrollToIndex(index, block);
    const el = document.getElementById('txn-' + tid);
    if (!el) return;
    el.style.scrollMarginTop = o.scrollMargin(ui.headRow) + 'px';
    el.scrollIntoView({ behavior: 'smooth', block });
  }

  async function saveAdd() {
    if (ui.addSaving) return;
    ui.addError = '';
    const accountId = accountOf(ui.addForm.accountId);
    if (!accountId) return void (ui.addError = 'Account is required');
    const amountCents = parseMoney(ui.addForm.amount);
    if (amountCents === null) return void (ui.addError = 'Amount must be a valid number, e.g. -42.50');
    const splitMessage = validateSplits(ui.addForm.envelopeSplits, amountCents);
    if (splitMessage) return void (ui.addError = splitMessage);
    const body = transactionBody(ui.addForm, amountCents);
    if (!body.date || !body.payee) return void (ui.addError = 'Date and payee are required');
    ui.addSaving = true;
    ui.saved = '';
    try {
      await store.create(accountId, body);
      ui.saved = `Saved "${body.payee}", ${formatMoney(amountCents)}.`;
      await o.afterSave();
      ui.addForm = freshForm();
      closeAdd();
    } catch (err) {
      ui.addError = errorText(err, 'Failed to add transaction');
    } finally {
      ui.addSaving = false;
    }
  }

  // The row as the edit form last took it from the server: what differs from
  // it in the form is what the person changed.
  let editOpened: EditFields = editFieldsOf({ id: '', accountId: '', date: '', payee: '', amountCents: 0, status: '', envelopeAllocations: [], version: 0 });
  // The version of that row: the one a Save is made from.
  let editVersion = 0;

  function openEdit(t: Transaction) {
    ui.editId = t.id;
    ui.editIsTransfer = !!t.transferAccountName;
    ui.editError = '';
    ui.editKept = '';
    editOpened = editFieldsOf(t);
    editVersion = t.version;
    ui.editForm = { accountId: t.accountId, ...editOpened };
  }

  /**
   * A save refused because someone changed the row since: the row is read
   * again (so a Save again goes from its new version), the fields the person
   * did not change take what the other member saved, the typed ones stay, and
   * the words say what changed and what to do.
   */
  async function rebaseStaleEdit(id: string, err: unknown) {
    // The form as the person left it: the split editor follows the row read
    // again, so what it shows afterwards is no longer only theirs.
    const typed = $state.snapshot(ui.editForm) as RegisterForm;
    let fresh: Transaction;
    try {
      fresh = await store.reload(id);
    } catch {
      ui.editError = errorText(err, 'Failed to save transaction');
      return;
    }
    if (ui.editId !== id) return;
    const freshFields = editFieldsOf(fresh);
    const changes = changedFieldWords(editOpened, freshFields);
    ui.editForm = rebaseEdit(typed, editOpened, freshFields);
    editOpened = freshFields;
    editVersion = fresh.version;
    ui.editError = staleEditText(err, changes, auth.user?.email);
  }

  async function saveEdit() {
    const id = ui.editId;
    if (!id || ui.editSaving) return;
    ui.editError = '';
    const amountCents = parseMoney(ui.editForm.amount);
    if (amountCents === null) return void (ui.editError = 'Amount must be a valid number');
    const splitMessage = validateSplits(ui.editForm.envelopeSplits, amountCents, ui.editIsTransfer);
    if (splitMessage) return void (ui.editError = splitMessage);
    ui.editSaving = true;
    try {
      const saved = await store.update(accountOf(ui.editForm.accountId), id, transactionBody(ui.editForm, amountCents), editVersion);
      await o.afterSave();
      closeEdit();
      o.onEdited?.(saved);
    } catch (err) {
      if (isVersionConflict(err)) await rebaseStaleEdit(id, err);
      else ui.editError = errorText(err, 'Failed to save transaction');
    } finally {
      ui.editSaving = false;
    }
  }

  // ---- What the forms keep as they are typed (and when the session ends), and
  // give back when the register opens again: after a reload, or the next sign-in.

  interface KeptEdit {
    account: string;
    id: string;
    form: RegisterForm;
    opened: EditFields;
    version: number;
  }
  interface KeptAdd {
    account: string;
    form: RegisterForm;
  }
  interface KeptSplit {
    account: string;
    id: string;
    rows: SplitRow[];
    version: number;
  }
  const auth = useAuth();
  const books = useBooks();
  const thisRegister = () => o.account?.() ?? '';
  const draftScope = (): DraftScope | null => (auth.user && books.active ? { userId: auth.user.id, bookId: books.active.id } : null);
  // Each register keeps its own: two tabs on two accounts keep both.
  const addKey = () => 'register-add:' + thisRegister();
  const editKey = () => 'register-edit:' + thisRegister();
  const splitKey = () => 'register-split:' + thisRegister();

  const takeEdit = (): KeptEdit | undefined => {
    if (!ui.editId) return undefined;
    const form = $state.snapshot(ui.editForm) as RegisterForm;
    if (changedFieldWords(editOpened, form).length === 0) return undefined;
    return { account: thisRegister(), id: ui.editId, form, opened: editOpened, version: editVersion };
  };
  const takeAdd = (): KeptAdd | undefined => {
    const f = ui.addForm;
    if (!ui.addOpen || !(f.payee.trim() || f.memo.trim() || f.amount.trim())) return undefined;
    return { account: thisRegister(), form: $state.snapshot(ui.addForm) as RegisterForm };
  };
  const takeSplit = (): KeptSplit | undefined => {
    const t = splitEdit.id ? byId.get(splitEdit.id) : undefined;
    if (!t) return undefined;
    const rows = $state.snapshot(splitEdit.rows) as SplitRow[];
    if (sameRows(rows, splitsFromAllocations(t.envelopeAllocations))) return undefined;
    return { account: thisRegister(), id: t.id, rows, version: t.version };
  };

  // Kept as typed once what was kept before is given back (until then the
  // forms would only write over it). A register moving to another account
  // takes its open forms along.
  let keepAsTyped = $state(false);
  for (const [key, take] of [
    [addKey, takeAdd],
    [editKey, takeEdit],
    [splitKey, takeSplit],
  ] as const) {
    $effect(() => keepDraft(key(), take));
    let keptUnder = '';
    $effect(() => {
      const scope = draftScope();
      const k = key();
      const value = take();
      if (!keepAsTyped || !scope) return;
      untrack(() => {
        if (keptUnder && keptUnder !== k) forgetDraft(scope, keptUnder);
        keptUnder = k;
        saveDraft(scope, k, value);
      });
    });
  }

  /**
   * Gives back what was kept of this register's forms: for the register's
   * view to call once its rows are in (`edits` false when the view opens an
   * edit of its own). The edit opens on its row as it was when the form
   * opened, so a Save of it is judged stale if the row changed since; the
   * envelopes of a row changed since are not given back.
   */
  async function restoreKept(edits = true) {
    await books.ensureLoaded().catch(() => {});
    const scope = draftScope();
    if (!scope) return;
    try {
      const words = keptWords(scope);
      const add = keptDraft<KeptAdd>(scope, addKey());
      if (add?.account === thisRegister() && add.form) {
        ui.addForm = { ...freshForm(), ...add.form };
        ui.addOpen = true;
        ui.addKept = words;
      }
      if (!edits) return;
      const edit = keptDraft<KeptEdit>(scope, editKey());
      const mine = edit?.account === thisRegister() && edit.form && edit.opened;
      const t = mine ? (byId.get(edit.id) ?? (await o.readTo?.(edit.id).catch(() => undefined))) : undefined;
      if (edit && t && o.isEditable(t)) {
        openEdit(t);
        ui.editForm = { ...ui.editForm, ...edit.form };
        editOpened = edit.opened;
        editVersion = edit.version;
        ui.editKept = words;
        await scrollToRow(t.id, 'center');
        return;
      }
      const split = keptDraft<KeptSplit>(scope, splitKey());
      const row = split?.account === thisRegister() && Array.isArray(split.rows) ? byId.get(split.id) : undefined;
      if (split && row && row.version === split.version) {
        splitEdit.open(row);
        splitEdit.rows = split.rows;
        splitEdit.kept = words;
        await scrollToRow(row.id, 'center');
      }
    } finally {
      keepAsTyped = true;
    }
  }

  function forgetKept(key: string) {
    const scope = draftScope();
    if (scope) forgetDraft(scope, key);
  }

  /** The edit form closes, saved or cancelled: what was kept of it goes, and the row's Edit has the focus again. */
  function closeEdit() {
    const id = ui.editId;
    ui.editId = null;
    ui.editKept = '';
    forgetKept(editKey());
    if (id) void tick().then(() => document.getElementById('txn-' + id)?.querySelector<HTMLElement>('td.reg-actions button')?.focus({ preventScroll: true }));
  }

  // What had focus when the add form opened: it has it again when the form closes.
  let addOpener: HTMLElement | null = null;

  function openAdd() {
    addOpener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    ui.addOpen = true;
  }

  function closeAdd() {
    ui.addOpen = false;
    ui.addKept = '';
    forgetKept(addKey());
    const back = addOpener;
    addOpener = null;
    if (back) void tick().then(() => back.isConnected && back.focus());
  }

  // A typed row is deleted at once and can be added back with Undo; one
  // that Undo cannot bring back whole (from a bank, a transfer's leg, with
  // a receipt) is asked about first.
  async function deleteOne(t: Transaction) {
    ui.menuError = '';
    ui.saved = '';
    ui.undo = null;
    const body = restoreBody(t);
    try {
      await deleting.request([toDeleteItem(t)], async (items) => {
        await store.remove(accountOf(items[0].accountId), items[0].id);
        if (body) ui.undo = { text: `Deleted "${t.payee || 'the transaction'}".`, accountId: accountOf(t.accountId), body, busy: false };
        await o.afterDelete?.();
      }, { undoable: !!body });
    } catch (err) {
      ui.menuError = "Couldn't delete: " + errorText(err, 'Failed to delete');
    }
  }

  /** Adds the row deleted last back (as a new row with what it held). */
  async function undoDelete() {
    const u = ui.undo;
    if (!u || u.busy) return;
    u.busy = true;
    ui.menuError = '';
    try {
      await store.create(u.accountId, u.body);
      ui.undo = null;
      await o.afterSave();
    } catch (err) {
      u.busy = false;
      ui.menuError = errorText(err, "Couldn't add the row back");
    }
  }

  async function deleteMany(ids: string[]) {
    menu.close();
    selection.clear();
    const items = ids.map((x) => byId.get(x)).filter((t): t is Transaction => !!t).map((t) => toDeleteItem(t));
    if (items.length === 0) return;
    await deleting.request(items, async (pendingItems) => {
      const result = await store.removeMany(pendingItems);
      await o.afterDelete?.();
      ui.menuError = deleteFailureText(result.failures, pendingItems.length);
      return { failedIds: result.failures.map((f) => f.id) };
    });
  }

  const menuEntries = $derived.by((): RowMenuEntry[] => {
    const m = menu.menu;
    if (!m.visible) return [];
    const chosen = m.ids.map((x) => byId.get(x)).filter((t): t is Transaction => !!t);
    return rowMenuEntries(m.ids.length, chosen, {
      merge: () => {
        menu.close();
        merge.request(chosen);
      },
      remove: (ids) => void deleteMany(ids),
    }, o.menuExtras(m.ids, chosen), { isInitialBalance: o.isInitialBalance });
  });

  return {
    ui,
    selection,
    menu,
    merge,
    splitEdit,
    deleting,
    win,
    header,
    envelopeName,
    isEditable: o.isEditable,
    get list() {
      return list;
    },
    get sorted() {
      return sorted;
    },
    get visibleIds() {
      return visibleIds;
    },
    get byId() {
      return byId;
    },
    get menuEntries() {
      return menuEntries;
    },
    /** A row is being edited, whole or its envelopes only. */
    inEdit: (tid: string) => tid === ui.editId || tid === splitEdit.id,
    scrollToRow,
    saveAdd,
    openEdit,
    saveEdit,
    closeEdit,
    closeAdd,
    openAdd,
    toggleAdd: () => (ui.addOpen ? closeAdd() : openAdd()),
    restoreKept,
    deleteOne,
    undoDelete,
    rowMenu(e: MouseEvent, t: Transaction) {
      ui.menuError = '';
      menu.open(e, selection.dragIds(t.id));
    },
  };
}

export type Register = ReturnType<typeof useRegister>;
