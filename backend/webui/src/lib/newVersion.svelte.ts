// A page left open while the server is upgraded still runs the old build,
// whose chunks the new one no longer has: the first view it has not loaded
// yet cannot be fetched. The page then loads the address it was going to
// afresh (the new build), once; should that not mend it, it says a new
// version is there and offers the reload.
//
// Only the server's own answer that it has no such file (a 404) tells of a
// new build. A view that could not be fetched for any other reason (the
// network is away, the server restarting or failing) is no new version, and
// loading afresh would lose what the open page holds: the page stays as it
// is, says that the view could not be loaded, and tries again.
// Set when the page loads afresh for a view it could not load, until a view
// loads: a page that still cannot load one then says so rather than load again.
const markKey = 'zorv.reloadedForNewVersion';

/** Why a view could not be loaded: its file is not on the server, no answer came, or another failure. */
export type LoadFailure = 'missing' | 'unreachable' | 'failed';

export interface NewVersionDeps {
  storage: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'> | null;
  load: (path: string) => void;
  /** Asks the server about the file whose loading failed with `err`. */
  probe?: (err: unknown) => Promise<LoadFailure>;
}

/** The address of the script or style sheet a failed module load names, when it names one. */
export function failedFile(err: unknown): string | undefined {
  const text = err instanceof Error ? err.message : typeof err === 'string' ? err : '';
  return /(?:https?:\/\/[^\s'"]+?)?\/assets\/[^\s'"?#]+?\.(?:js|css)\b/.exec(text)?.[0];
}

/** The entry script an entry page names. */
export function entryScript(html: string): string | undefined {
  return /<script\b[^>]*\bsrc="([^"]*\/assets\/[^"]+\.js)"/.exec(html)?.[1];
}

/** The entry script this page runs, as its entry page named it. */
function runningEntry(): string | undefined {
  const src = document.querySelector<HTMLScriptElement>('script[type="module"][src*="/assets/"]')?.getAttribute('src');
  return src ?? undefined;
}

/**
 * Asks the server for the file a failed load names: a 404 is the server
 * saying this build does not have it. Where the failure names no file (a
 * browser that does not say), the entry page the server serves now is asked
 * for: another entry script than this page's is a new build. No answer at
 * all is the network or the server away.
 */
export async function probeServer(err: unknown, fetcher: typeof fetch = fetch, running: () => string | undefined = runningEntry): Promise<LoadFailure> {
  const file = failedFile(err);
  try {
    if (file) {
      const res = await fetcher(file, { method: 'HEAD', cache: 'no-store' });
      return res.status === 404 ? 'missing' : 'failed';
    }
    const res = await fetcher('/', { cache: 'no-store' });
    if (!res.ok) return 'failed';
    const now = running();
    return !now || entryScript(await res.text()) !== now ? 'missing' : 'failed';
  } catch {
    return 'unreachable';
  }
}

/** How long the page waits between tries of a view it could not load. */
export const viewRetryMs = 5000;

export const unreachableWords = "This page couldn't be loaded: no answer from the server (is the connection away?). What you typed stays as it is; the page tries again by itself.";
export const failedWords = "This page couldn't be loaded. What you typed stays as it is; the page tries again by itself.";

const browserDeps = (): NewVersionDeps => ({
  storage: (() => {
    try {
      return window.sessionStorage;
    } catch {
      return null;
    }
  })(),
  load: (path) => window.location.assign(path),
  probe: (err) => probeServer(err),
});

export class NewVersion {
  /** The page could not load a view even after loading afresh: the words show. */
  shown = $state(false);
  /** A view that could not be loaded for another reason than a new build: what the page says, and how it tries again. */
  failed = $state.raw<{ words: string; retry: () => Promise<boolean> } | null>(null);
  /** A try again is under way. */
  retrying = $state(false);
  #deps: NewVersionDeps;

  constructor(deps: NewVersionDeps = browserDeps()) {
    this.#deps = deps;
  }

  /**
   * A navigation to `path` could not load its views (failing with `err`):
   * a new build loads afresh; anything else says so and keeps `retry`.
   */
  async viewLoadFailed(path: string, err?: unknown, retry?: () => Promise<boolean>): Promise<void> {
    const why = this.#deps.probe && retry ? await this.#deps.probe(err) : 'missing';
    if (why !== 'missing' && retry) {
      this.failed = { words: why === 'unreachable' ? unreachableWords : failedWords, retry };
      return;
    }
    this.#newBuild(path);
  }

  /** Runs the failed navigation again; the words stay until it goes through. */
  async tryAgain(): Promise<void> {
    const f = this.failed;
    if (!f || this.retrying) return;
    this.retrying = true;
    try {
      if (await f.retry()) this.failed = null;
    } finally {
      this.retrying = false;
    }
  }

  #newBuild(path: string): void {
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
    this.failed = null;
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
