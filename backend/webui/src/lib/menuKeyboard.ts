// A menu by keyboard, as the platform's menus go: when it opens the focus
// moves to its first entry; the arrows (round the ends), Home and End move it;
// Enter or Space chooses (its entries are buttons); Tab closes it; when it
// goes, the focus goes back to what had it before (Escape is the page's, which
// closes the menu with whatever else closes on it).
import { focusIsLost, rememberFocus, type FocusReturn } from './focusReturn';

const entries = (menu: HTMLElement) => [...menu.querySelectorAll<HTMLElement>('[role="menuitem"]:not([disabled])')];

/** The next entry's index for a key, or null when the key does not move the focus. */
export function menuStep(key: string, at: number, count: number): number | null {
  if (count === 0) return null;
  if (key === 'ArrowDown') return at < 0 || at >= count - 1 ? 0 : at + 1;
  if (key === 'ArrowUp') return at <= 0 ? count - 1 : at - 1;
  if (key === 'Home') return 0;
  if (key === 'End') return count - 1;
  return null;
}

export interface KeyboardMenu {
  /** The attachment of the menu's element, for as long as it is open. */
  attach: (menu: HTMLElement) => () => void;
  /** Gives the focus back now, before an entry's action opens what should give it back there later. */
  giveBack: () => void;
}

export function keyboardMenu(close: () => void): KeyboardMenu {
  let opener: FocusReturn | null = null;
  const giveBack = () => {
    const back = opener;
    opener = null;
    back?.restore();
  };
  return {
    attach(menu) {
      opener = rememberFocus();
      entries(menu)[0]?.focus();
      const onKey = (e: KeyboardEvent) => {
        if (e.key === 'Tab') {
          e.preventDefault();
          return close();
        }
        const list = entries(menu);
        const next = menuStep(e.key, list.indexOf(document.activeElement as HTMLElement), list.length);
        if (next === null) return;
        e.preventDefault();
        list[next]?.focus();
      };
      menu.addEventListener('keydown', onKey);
      return () => {
        menu.removeEventListener('keydown', onKey);
        if (focusIsLost(menu)) giveBack();
        opener = null;
      };
    },
    giveBack,
  };
}
