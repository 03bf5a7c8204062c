// What a person has typed in the open forms, kept in this browser so that the
// forms can give it back: after the tab is reloaded (or dropped by the browser
// and opened again), and after the next sign-in when the session ended. A form
// keeps its own as it is typed; when the session ends every open form's is
// kept at once. Kept for one person and one book; a form forgets its own when
// it is saved or cancelled, and signing out forgets the person's in every
// book. Nothing is ever sent from here: the form shows it, and the person
// saves it.

export interface DraftScope {
  userId: string;
  bookId: string;
}

/** What a form given back after a sign-in says above what it holds. */
export const keptFormWords = 'Your session timed out while this was open: what you had typed is kept here. Nothing is saved until you press Save.';
/** What a form given back when the page opens again says above what it holds. */
export const reloadedFormWords = 'What you had typed here before the page was reloaded is kept. Nothing is saved until you press Save.';

const prefix = 'zorv.drafts:';
const keyOf = (scope: DraftScope) => `${prefix}${scope.userId}:${scope.bookId}`;
// Beside the forms' own: set when the session ended, so the forms given back say so.
const endedMark = '#sessionEnded';

// The open forms, each by its key, with what it would keep now (undefined for nothing).
const open = new Map<string, () => unknown>();

const browserStorage = (): Storage | undefined => globalThis.localStorage;

function read(storage: Storage | undefined, scope: DraftScope): Record<string, unknown> {
  try {
    const v: unknown = JSON.parse(storage?.getItem(keyOf(scope)) ?? '{}');
    return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

function write(storage: Storage | undefined, scope: DraftScope, drafts: Record<string, unknown>) {
  try {
    if (Object.keys(drafts).every((k) => k === endedMark)) storage?.removeItem(keyOf(scope));
    else storage?.setItem(keyOf(scope), JSON.stringify(drafts));
  } catch {
    // A full or refused storage keeps nothing; the form is lost as it was before.
  }
}

/** While a form is open, `take` answers what of it to keep should the session end. Answers the function that ends that. */
export function keepDraft(key: string, take: () => unknown): () => void {
  open.set(key, take);
  return () => {
    if (open.get(key) === take) open.delete(key);
  };
}

/**
 * A form keeps what it holds now, as it is typed (undefined: nothing, and
 * what it kept before goes). A change clears the mark of an ended session:
 * what is kept from then on was typed since.
 */
export function saveDraft(scope: DraftScope, key: string, value: unknown, storage = browserStorage()): void {
  const drafts = read(storage, scope);
  const before = key in drafts ? JSON.stringify(drafts[key]) : undefined;
  const now = value === undefined ? undefined : JSON.stringify(value);
  if (before === now) return;
  if (now === undefined) delete drafts[key];
  else drafts[key] = JSON.parse(now);
  delete drafts[endedMark];
  write(storage, scope, drafts);
}

/** The session ended: keeps what every open form has typed, beside what was kept before and not yet given back. */
export function storeDrafts(scope: DraftScope, storage = browserStorage()): void {
  const drafts = read(storage, scope);
  for (const [key, take] of open) {
    const value = take();
    if (value !== undefined) drafts[key] = value;
  }
  drafts[endedMark] = true;
  write(storage, scope, drafts);
}

/** What was kept of a form; it stays kept until the form forgets it. */
export function keptDraft<T>(scope: DraftScope, key: string, storage = browserStorage()): T | undefined {
  return key === endedMark ? undefined : (read(storage, scope)[key] as T | undefined);
}

/** What a form given back now says of what it holds: kept when the session ended, or before the page opened again. */
export function keptWords(scope: DraftScope, storage = browserStorage()): string {
  return read(storage, scope)[endedMark] === true ? keptFormWords : reloadedFormWords;
}

export function forgetDraft(scope: DraftScope, key: string, storage = browserStorage()): void {
  const drafts = read(storage, scope);
  if (!(key in drafts)) return;
  delete drafts[key];
  write(storage, scope, drafts);
}

/** Signing out: the person's kept forms, in every book, are forgotten. */
export function forgetDrafts(userId: string, storage = browserStorage()): void {
  if (!storage) return;
  const mine = `${prefix}${userId}:`;
  const keys: string[] = [];
  for (let i = 0; i < storage.length; i++) {
    const k = storage.key(i);
    if (k?.startsWith(mine)) keys.push(k);
  }
  for (const k of keys) storage.removeItem(k);
}
