// What the layout shows over the page: the one context menu, the record
// dialogs it runs, and the sidebar's notice line.
import type { Envelope, Stack } from '../api/records';
import type { MenuTarget } from '../lib/contextMenu';
import type { RouteLocation } from '../lib/router';

export type DeleteKind = 'stack' | 'envelope' | 'account';
export type BookAction = 'create' | 'rename' | 'backup' | 'delete';

export const reconciliationRoutes = new Set(['reconciliation-mode', 'account-reconcile', 'reconciliation-detail']);

/** The account a route is about: the register's or reconciliation's id, or a reconciliation's accountId. */
export function selectedAccountId(route: RouteLocation | undefined): string | undefined {
  if (!route) return undefined;
  if (route.name === 'account-register' || route.name === 'account-reconcile') return route.params.id;
  if (route.name === 'reconciliation-detail') return route.query.accountId || undefined;
  return undefined;
}

export function selectedEnvelopeId(route: RouteLocation | undefined): string | undefined {
  if (!route) return undefined;
  if (route.name === 'envelope-transactions') return route.params.id;
  if (route.name === 'budget') return route.query.envelopeId || undefined;
  return undefined;
}

/** The narrowest sidebar: a window with less room beside the page's minimum width has the sidebar open over the page. */
export const sidebarMinWidthPx = 180;

class LayoutUi {
  /** The window is narrower than the sidebar and the page's minimum width together. */
  narrow = $state(false);
  /** On a narrow window, the sidebar is open over the page (it starts closed, and a choice closes it). */
  drawerOpen = $state(false);
  menu = $state<{ visible: boolean; x: number; y: number; target: MenuTarget | null }>({ visible: false, x: 0, y: 0, target: null });
  addAccount = $state({ open: false, name: '', type: 'checking', institution: '', error: '', saving: false });
  addEnvelope = $state({ open: false, name: '', stackName: '', error: '', saving: false });
  addStack = $state({ open: false, name: '', error: '', saving: false });
  edit = $state<{ kind: 'stack' | 'envelope' | null; id: string; name: string; sortOrder: number; stackId: string; error: string; saving: boolean }>({
    kind: null,
    id: '',
    name: '',
    sortOrder: 0,
    stackId: '',
    error: '',
    saving: false,
  });
  remove = $state<{ type: DeleteKind | null; id: string; name: string; error: string; busy: boolean }>({ type: null, id: '', name: '', error: '', busy: false });
  stuff = $state<{ envelope: Envelope | null; amount: string; error: string; busy: boolean }>({ envelope: null, amount: '', error: '', busy: false });
  notice = $state('');
  /** The open book dialog, from the book menu. */
  bookAction = $state<BookAction | null>(null);
  /** Opens the layout's hidden chooser of a book file. */
  chooseBookFile: () => void = () => {};
  #noticeTimer: ReturnType<typeof setTimeout> | undefined;

  openMenu(e: MouseEvent, target: MenuTarget): void {
    e.preventDefault();
    e.stopPropagation();
    this.menu = { visible: true, x: e.clientX, y: e.clientY, target };
  }

  openMenuAt(x: number, y: number, target: MenuTarget): void {
    this.menu = { visible: true, x, y, target };
  }

  closeMenu(): void {
    if (this.menu.visible) this.menu = { visible: false, x: 0, y: 0, target: null };
  }

  showNotice(text: string, ms: number): void {
    clearTimeout(this.#noticeTimer);
    this.notice = text;
    this.#noticeTimer = setTimeout(() => (this.notice = ''), ms);
  }

  openAddAccount(): void {
    this.addAccount = { open: true, name: '', type: 'checking', institution: '', error: '', saving: false };
  }

  openAddEnvelope(stackName = ''): void {
    this.addEnvelope = { open: true, name: '', stackName, error: '', saving: false };
  }

  openAddStack(): void {
    this.addStack = { open: true, name: '', error: '', saving: false };
  }

  openEditStack(s: Stack): void {
    this.edit = { kind: 'stack', id: s.id, name: s.name, sortOrder: s.sortOrder, stackId: '', error: '', saving: false };
  }

  openEditEnvelope(e: Envelope): void {
    this.edit = { kind: 'envelope', id: e.id, name: e.name, sortOrder: 0, stackId: e.stackId ?? '', error: '', saving: false };
  }

  openDelete(type: DeleteKind, id: string, name: string): void {
    this.remove = { type, id, name, error: '', busy: false };
  }

  openStuff(envelope: Envelope): void {
    this.stuff = { envelope, amount: '', error: '', busy: false };
  }

  /** Escape anywhere: the menu and the dialogs that close on it, together. */
  escape(): void {
    this.closeMenu();
    if (this.edit.kind && !this.edit.saving) this.edit.kind = null;
    if (!this.addAccount.saving) this.addAccount.open = false;
    if (!this.addEnvelope.saving) this.addEnvelope.open = false;
  }
}

let instance: LayoutUi | undefined;

export function useLayoutUi(): LayoutUi {
  return (instance ??= new LayoutUi());
}

export { failureText } from '../lib/failureText';
