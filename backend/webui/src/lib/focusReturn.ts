// Where the keyboard goes back to when a menu, a dialog or a form that took it
// goes away: the control that opened it, or, when the page has drawn that
// control anew (the record was renamed or moved) the control standing for the
// same record, or, when it is gone for good (the record was deleted), its
// neighbour in the Tab order. Never the top of the page.

const tabbable =
  'a[href], button:not([disabled]), input:not([disabled]):not([type=hidden]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

const shown = (el: Element) => el instanceof HTMLElement && el.isConnected && el.offsetParent !== null;

/**
 * The attribute that names the record a control stands for: a selector that
 * finds it again, and one that finds the controls of its list (the rows of
 * the other records).
 */
function recordSelectors(el: HTMLElement): { twin: string; list: string } | null {
  for (const { name, value } of el.attributes) {
    if (/^data-[a-z-]*id$/.test(name) && value) {
      const list = `${el.tagName.toLowerCase()}[${name}]`;
      return { twin: `${el.tagName.toLowerCase()}[${name}="${CSS.escape(value)}"]`, list };
    }
  }
  return null;
}

/** After `at` first, then before it, nearest first. */
const around = (all: HTMLElement[], at: number, n: number) => (at < 0 ? [] : [...all.slice(at + 1, at + 1 + n), ...all.slice(Math.max(0, at - n), at).reverse()]);

export interface FocusReturn {
  /** Gives the focus back: to the opener, its twin, or a neighbour; false when none of them is there. */
  restore(): boolean;
}

/**
 * Remembers `opener` (by default the focused element) and its neighbours in
 * the Tab order now, to give the focus back to later.
 */
export function rememberFocus(opener: Element | null = document.activeElement): FocusReturn {
  const el = opener instanceof HTMLElement && opener !== document.body ? opener : null;
  if (!el) return { restore: () => false };
  const record = recordSelectors(el);
  // The rows of the same list first (a deleted row's neighbour is the next row), then whatever is next in the Tab order.
  const rows = record ? [...document.querySelectorAll<HTMLElement>(record.list)].filter(shown) : [];
  const all = [...document.querySelectorAll<HTMLElement>(tabbable)].filter(shown);
  const neighbours = [...around(rows, rows.indexOf(el), 1), ...around(all, all.indexOf(el), 3)];
  return {
    restore() {
      const again = el.isConnected ? el : record ? document.querySelector<HTMLElement>(record.twin) : null;
      const target = [again, ...neighbours].find((n): n is HTMLElement => !!n && shown(n));
      if (!target) return false;
      target.focus();
      return true;
    },
  };
}

/** Whether the focus is nowhere in particular: on the body, or inside `box`, which is going. */
export function focusIsLost(box?: Element | null): boolean {
  const a = document.activeElement;
  return !a || a === document.body || !a.isConnected || (!!box && box.contains(a));
}
