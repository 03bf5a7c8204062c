// The one context menu of the page: what it was opened on, its entries, and
// where it is drawn.
import type { Account, Envelope, Institution, Stack } from '../api/records';

export type MenuTarget =
  | { type: 'book' }
  | { type: 'accounts-heading' }
  | { type: 'envelopes-heading' }
  | { type: 'account'; account: Account }
  | { type: 'institution'; institutionName: string }
  | { type: 'stack'; stack: Stack }
  | { type: 'system-stack'; stack: Stack }
  | { type: 'envelope'; envelope: Envelope }
  | { type: 'system-envelope'; envelope: Envelope };

export type MenuAction =
  | 'create-account'
  | 'import-file'
  | 'bank-connection'
  | 'group-institution'
  | 'show-archived-accounts'
  | 'create-envelope'
  | 'create-stack'
  | 'group-stack'
  | 'show-archived-envelopes'
  | 'settings'
  | 'change-icon'
  | 'default-icon'
  | 'remove-icon'
  | 'archive'
  | 'unarchive'
  | 'delete'
  | 'edit'
  | 'stuff-zero'
  | 'stuff-amount'
  | 'stuff-budget'
  | 'find-transfers'
  | 'book-create'
  | 'book-import'
  | 'book-rename'
  | 'book-backup'
  | 'book-delete';

export type MenuEntry = { divider: true } | { divider?: false; label: string; action: MenuAction; checked?: boolean; danger?: boolean };

export interface MenuFacts {
  groupByInstitution: boolean;
  showArchivedAccounts: boolean;
  groupByStack: boolean;
  showArchivedEnvelopes: boolean;
  /** The record as the store has it now (stacks and envelopes) or the institution record found by name. */
  current?: { hasFavicon: boolean } | Institution;
}

const divider: MenuEntry = { divider: true };
const e = (label: string, action: MenuAction, more: { checked?: boolean; danger?: boolean } = {}): MenuEntry => ({ label, action, ...more });

export function menuEntries(target: MenuTarget, facts: MenuFacts): MenuEntry[] {
  const ownIcon = facts.current?.hasFavicon ?? false;
  const iconEntries = (has: boolean) => [e('Change icon…', 'change-icon'), ...(has ? [e('Use default icon', 'default-icon')] : [])];
  switch (target.type) {
    case 'book':
      return [
        e('Create new book…', 'book-create'),
        e('Import a book…', 'book-import'),
        divider,
        e('Rename book…', 'book-rename'),
        e('Export book…', 'book-backup'),
        divider,
        e('Delete book…', 'book-delete', { danger: true }),
      ];
    case 'accounts-heading':
      return [
        e('Create Account', 'create-account'),
        e('Import a File…', 'import-file'),
        e('Bank connection (SimpleFIN)…', 'bank-connection'),
        divider,
        e('Group by Institution', 'group-institution', { checked: facts.groupByInstitution }),
        e('Show Archived', 'show-archived-accounts', { checked: facts.showArchivedAccounts }),
      ];
    case 'envelopes-heading':
      return [
        e('Create Envelope', 'create-envelope'),
        e('Create Stack', 'create-stack'),
        divider,
        e('Group by Stack', 'group-stack', { checked: facts.groupByStack }),
        e('Show Archived', 'show-archived-envelopes', { checked: facts.showArchivedEnvelopes }),
      ];
    case 'account': {
      const a = target.account;
      return [
        e('Settings…', 'settings'),
        ...iconEntries(a.hasFavicon),
        e('Find unmarked transfers…', 'find-transfers'),
        a.isArchived ? e('Unarchive', 'unarchive') : e('Archive', 'archive'),
        ...(a.canDelete ? [e('Delete', 'delete', { danger: true })] : []),
      ];
    }
    case 'institution':
      return [e('Change icon…', 'change-icon'), ...(ownIcon ? [e('Remove icon', 'remove-icon')] : [])];
    case 'stack':
      return [e('Create Envelope', 'create-envelope'), e('Edit', 'edit'), ...iconEntries(ownIcon), e('Delete', 'delete', { danger: true })];
    case 'system-stack':
    case 'system-envelope':
      return iconEntries(ownIcon);
    case 'envelope': {
      const v = target.envelope;
      return [
        e('Edit', 'edit'),
        ...(v.balanceCents < 0 ? [e('Stuff to Zero', 'stuff-zero')] : []),
        e('Stuff Amount…', 'stuff-amount'),
        e('Stuff by Budget', 'stuff-budget'),
        ...iconEntries(ownIcon),
        ...(v.isArchived ? [e('Unarchive', 'unarchive')] : !v.isEmpty ? [e('Archive', 'archive')] : []),
        ...(v.isEmpty ? [e('Delete', 'delete', { danger: true })] : []),
      ];
    }
  }
}

/**
 * Where a menu of the given size goes when opened at the pointer: at the
 * pointer, or mirrored to its other side when it would pass the viewport's
 * edge, kept at least 8 pixels inside.
 */
export function placeMenu(pointer: { x: number; y: number }, size: { width: number; height: number }, viewport: { width: number; height: number }) {
  const margin = 8;
  const axis = (p: number, extent: number, room: number) => {
    if (p + extent <= room - margin) return p;
    if (p - extent >= margin) return p - extent;
    return Math.max(margin, room - extent - margin);
  };
  return { x: axis(pointer.x, size.width, viewport.width), y: axis(pointer.y, size.height, viewport.height) };
}

/**
 * Draws the menu it is attached to at `pointer`, placed as placeMenu says
 * for the menu's own size in the window.
 */
export function placedAt(pointer: { x: number; y: number }) {
  return (menu: HTMLElement) => {
    const r = menu.getBoundingClientRect();
    const at = placeMenu(pointer, { width: r.width, height: r.height }, { width: window.innerWidth, height: window.innerHeight });
    menu.style.left = `${at.x}px`;
    menu.style.top = `${at.y}px`;
  };
}
