// The logic of the choice control AppSelect that does not need a page: which
// choices are listed, where the list opens, and moving the highlight.

export interface SelectOption {
  value: string;
  label: string;
  icon?: string;
  glyph?: string;
  disabled?: boolean;
  indent?: number;
}

/** A listed choice; `empty` marks the placeholder choice. */
export interface Choice extends SelectOption {
  empty?: boolean;
}

export function normaliseOptions(options: readonly (string | SelectOption)[]): SelectOption[] {
  return options.map((o) => (typeof o === 'string' ? { value: o, label: o } : o));
}

export interface ListingInput {
  options: SelectOption[];
  placeholder?: string;
  emptyOption: boolean;
  freeText: boolean;
  textMode: boolean;
  /** What the user typed, while searching. */
  typed: string;
  searching: boolean;
}

export function listedChoices(input: ListingInput): Choice[] {
  const filter = input.textMode && input.searching ? input.typed.trim().toLowerCase() : '';
  if (filter !== '') return input.options.filter((o) => o.label.toLowerCase().includes(filter));
  const choices: Choice[] = [...input.options];
  if (input.placeholder && input.emptyOption && !input.freeText) choices.unshift({ value: '', label: input.placeholder, empty: true });
  return choices;
}

/**
 * Whether the list says that nothing matches: a search (not free text, where
 * any text is a value) typed that no choice's label contains.
 */
export function nothingMatches(input: ListingInput, listed: readonly Choice[]): boolean {
  return input.textMode && !input.freeText && input.searching && input.typed.trim() !== '' && listed.length === 0;
}

/**
 * The choice Enter takes after a search typed with nothing highlighted: the
 * one whose label is what was typed, else the only one listed, else the only
 * one whose label begins with it; -1 when the typing names none for sure.
 */
export function typedPick(listed: readonly Choice[], typed: string): number {
  const t = typed.trim().toLowerCase();
  if (t === '') return -1;
  const usable = listed.flatMap((c, i) => (c.disabled || c.empty ? [] : [i]));
  const exact = usable.filter((i) => listed[i].label.toLowerCase() === t);
  if (exact.length === 1) return exact[0];
  if (usable.length === 1) return usable[0];
  const prefixed = usable.filter((i) => listed[i].label.toLowerCase().startsWith(t));
  return prefixed.length === 1 ? prefixed[0] : -1;
}

/** The text the closed control shows for a value: the chosen option's label, else the value itself. */
export function shownText(options: SelectOption[], value: string): string {
  return options.find((o) => o.value === value)?.label ?? value;
}

export interface Rect {
  top: number;
  bottom: number;
  left: number;
  width: number;
}

export interface ListPlacement {
  upwards: boolean;
  /** Distance from the viewport's top (downwards) or bottom (upwards). */
  offset: number;
  left: number;
  width: number;
  maxHeight: number;
}

const margin = 8;
const gap = 3;

/** Where the list goes: below unless under 160 px are left there and more is above. */
export function placeList(control: Rect, viewportWidth: number, viewportHeight: number): ListPlacement {
  const below = viewportHeight - control.bottom - margin;
  const above = control.top - margin;
  const upwards = below < 160 && above > below;
  const space = upwards ? above : below;
  const maxHeight = Math.min(256, Math.max(80, space));
  const width = control.width;
  const left = Math.max(margin, Math.min(control.left, viewportWidth - margin - width));
  const offset = upwards ? viewportHeight - control.top + gap : control.bottom + gap;
  return { upwards, offset, left, width, maxHeight };
}

/** The next choice that is not disabled, one step up or down, wrapping around; -1 when none is. */
export function moveHighlight(choices: Choice[], from: number, step: 1 | -1): number {
  const n = choices.length;
  for (let i = 1; i <= n; i++) {
    const at = (((from + step * i) % n) + n) % n;
    if (!choices[at].disabled) return at;
  }
  return -1;
}

/** The first enabled choice after `after` (wrapping) whose label begins with the search text; -1 when none does. */
export function typeAheadMatch(choices: Choice[], search: string, after: number): number {
  const n = choices.length;
  for (let i = 1; i <= n; i++) {
    const at = (after + i) % n;
    const c = choices[at];
    if (!c.disabled && c.label.toLowerCase().startsWith(search)) return at;
  }
  return -1;
}

export const typeAheadForgetMs = 600;
