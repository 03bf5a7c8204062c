// What a person had typed in the open forms when their session ended, kept in
// this browser so that the forms can give it back after the next sign-in.
// Kept for one person and one book; a form forgets its own when it is saved
// or cancelled, and signing out forgets the person's in every book. Nothing
// is ever sent from here: the form shows it, and the person saves it.

export interface DraftScope {
  userId: string;
  bookId: string;
}

/** What a form given back after a sign-in says above what it holds. */
export const keptFormWords = 'Your session timed out while this was open: what you had typed is kept here. Nothing is saved until you press Save.';

const prefix = 'zorv.drafts:';
const keyOf = (scope: DraftScope) => `${prefix}${scope.userId}:${scope.bookId}`;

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
    if (Object.keys(drafts).length === 0) storage?.removeItem(keyOf(scope));
    else storage?.setItem(keyOf(scope), JSON.stringify(drafts));
  } catch {
    // A full or refused storage keeps nothing; the form is lost as it was before.
  }
}

/** While a form is open, `take` answers what of it to keep should the session end. Answers the function that ends that. */
export function keepOnSessionEnd(key: string, take: () => unknown): () => void {
  open.set(key, take);
  return () => {
    if (open.get(key) === take) open.delete(key);
  };
}

/** The session ended: keeps what every open form has typed, beside what was kept before and not yet given back. */
export function storeDrafts(scope: DraftScope, storage = browserStorage()): void {
  const drafts = read(storage, scope);
  for (const [key, take] of open) {
    const value = take();
    if (value !== undefined) drafts[key] = value;
  }
  write(storage, scope, drafts);
}

/** What was kept of a form; it stays kept until the form forgets it. */
export function keptDraft<T>(scope: DraftScope, key: string, storage = browserStorage()): T | undefined {
  return read(storage, scope)[key] as T | undefined;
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
