// Row selection of the registers (click, Ctrl/Cmd-click, Shift-click,
// Ctrl/Cmd+A), the right-click menu's state, and the selection carried from
// one register into the next one opened.
import { onMount, tick } from 'svelte';
import { closeOnEscape } from './dialogOverlay';

export interface SelectionState {
  /** Selected ids, in the order they entered the selection. */
  ids: string[];
  anchor: string | null;
}

export interface ClickKeys {
  shiftKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
}

export function selectRowIn(state: SelectionState, keys: ClickKeys, id: string, visibleIds: readonly string[]): SelectionState {
  if (keys.shiftKey && state.anchor !== null) {
    const a = visibleIds.indexOf(state.anchor);
    const b = visibleIds.indexOf(id);
    if (a >= 0 && b >= 0) return { ids: visibleIds.slice(Math.min(a, b), Math.max(a, b) + 1), anchor: state.anchor };
  }
  let ids: string[];
  if (keys.ctrlKey || keys.metaKey) ids = state.ids.includes(id) ? state.ids.filter((x) => x !== id) : [...state.ids, id];
  else ids = [id];
  return { ids, anchor: id };
}

/** The rows a drag or a right click on `id` acts on: the selection when it holds the row, else the row alone. */
export function dragIdsIn(state: SelectionState, id: string): SelectionState {
  return state.ids.includes(id) ? state : { ids: [id], anchor: id };
}

const textTargets = new Set(['INPUT', 'TEXTAREA', 'SELECT']);

export function isTextTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return textTargets.has(target.tagName) || target.isContentEditable || !!target.closest('.app-select');
}

// Carried selection: what the last register had selected.
let carried = $state<string[]>([]);
export const crossViewSelection = {
  get transactionIds() {
    return carried;
  },
  set(ids: readonly string[]) {
    carried = [...ids];
  },
};

export function useRowSelection(visibleIds?: () => readonly string[]) {
  let state = $state<SelectionState>({ ids: [], anchor: null });
  const selected = $derived(new Set(state.ids));

  if (visibleIds) {
    onMount(() => {
      const onKey = (e: KeyboardEvent) => {
        if (!(e.ctrlKey || e.metaKey) || e.key.toLowerCase() !== 'a') return;
        if (state.ids.length === 0 || isTextTarget(e.target)) return;
        e.preventDefault();
        state = { ids: [...visibleIds()], anchor: state.anchor };
      };
      window.addEventListener('keydown', onKey);
      return () => window.removeEventListener('keydown', onKey);
    });
  }

  return {
    get selectedIds(): Set<string> {
      return selected;
    },
    get orderedIds(): string[] {
      return state.ids;
    },
    selectRow(e: ClickKeys, id: string, visible: readonly string[]) {
      state = selectRowIn(state, e, id, visible);
      crossViewSelection.set(state.ids);
    },
    dragIds(id: string): string[] {
      state = dragIdsIn(state, id);
      crossViewSelection.set(state.ids);
      return state.ids;
    },
    set(ids: readonly string[]) {
      state = { ids: [...ids], anchor: ids[0] ?? null };
      crossViewSelection.set(state.ids);
    },
    clear() {
      state = { ids: [], anchor: null };
      crossViewSelection.set([]);
    },
    /** Takes up the carried ids that this view shows, and scrolls the first into view. */
    async restoreSelection(visible: readonly string[], scrollTo?: (id: string) => Promise<void> | void) {
      const shown = new Set(visible);
      const ids = crossViewSelection.transactionIds.filter((id) => shown.has(id));
      if (ids.length === 0) return;
      state = { ids, anchor: ids[0] };
      await tick();
      await scrollTo?.(ids[0]);
    },
  };
}

export function useRowContextMenu() {
  let menu = $state<{ visible: boolean; x: number; y: number; ids: string[] }>({ visible: false, x: 0, y: 0, ids: [] });
  onMount(() => {
    const close = () => {
      if (menu.visible) menu = { visible: false, x: 0, y: 0, ids: [] };
    };
    const onKey = closeOnEscape(close);
    window.addEventListener('click', close);
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('click', close);
      window.removeEventListener('keydown', onKey);
    };
  });
  return {
    get menu() {
      return menu;
    },
    open(e: MouseEvent, ids: string[]) {
      e.preventDefault();
      e.stopPropagation();
      menu = { visible: true, x: e.clientX, y: e.clientY, ids };
    },
    close() {
      menu = { visible: false, x: 0, y: 0, ids: [] };
    },
  };
}
