// A page left open while the server is upgraded still runs the old build,
// whose chunks the new one no longer has: the first view it has not loaded
// yet cannot be fetched. The page then loads the address it was going to
// afresh (the new build), once; should that not mend it, it says a new
// version is there and offers the reload.
// Set when the page loads afresh for a view it could not load, until a view
// loads: a page that still cannot load one then says so rather than load again.
const markKey = 'zorv.reloadedForNewVersion';

export interface NewVersionDeps {
  storage: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'> | null;
  load: (path: string) => void;
}

const browserDeps = (): NewVersionDeps => ({
  storage: (() => {
    try {
      return window.sessionStorage;
    } catch {
      return null;
    }
  })(),
  load: (path) => window.location.assign(path),
});

export class NewVersion {
  /** The page could not load a view even after loading afresh: the words show. */
  shown = $state(false);
  #deps: NewVersionDeps;

  constructor(deps: NewVersionDeps = browserDeps()) {
    this.#deps = deps;
  }

  /** A navigation to `path` could not load its views. */
  viewLoadFailed(path: string): void {
    const { storage } = this.#deps;
    let marked = true;
    try {
      marked = storage?.getItem(markKey) != null;
    } catch {
      // No storage: the words, as a reload could not be told from the first load.
    }
    if (storage && !marked) {
      try {
        storage.setItem(markKey, path);
        this.#deps.load(path);
        return;
      } catch {
        // Storage refused the mark: a reload could loop, so the words instead.
      }
    }
    this.shown = true;
  }

  /** A view loaded: the next missing chunk (another upgrade) may reload again. */
  viewsLoaded(): void {
    try {
      this.#deps.storage?.removeItem(markKey);
    } catch {
      // Nothing to forget.
    }
  }

  /** The person asks for the new version. */
  reload(): void {
    this.#deps.load(window.location.pathname + window.location.search + window.location.hash);
  }
}

let instance: NewVersion | undefined;

export function useNewVersion(): NewVersion {
  return (instance ??= new NewVersion());
}
