// Fetches a stale store again while someone looks at it, pausing after each
// failure: the first pause is `firstMs`, each further failure doubles it up to
// `maxMs`, and a success starts over. Nothing is ever fetched twice at once.

export interface Refreshable {
  readonly stale: boolean;
  fetch(): Promise<boolean>;
}

export class PacedRefresh {
  #active = false;
  #running = false;
  #timer: ReturnType<typeof setTimeout> | undefined;
  #failures = 0;
  #notBefore = 0;

  constructor(
    private readonly store: Refreshable,
    private readonly firstMs = 5_000,
    private readonly maxMs = 300_000,
  ) {}

  /** The pause after `failures` failures in a row. */
  pauseAfter(failures: number): number {
    return failures <= 0 ? 0 : Math.min(this.maxMs, this.firstMs * 2 ** (failures - 1));
  }

  /** Call whenever the view's interest or the store's staleness may have changed. */
  poke(active: boolean): void {
    this.#active = active;
    if (!active) {
      clearTimeout(this.#timer);
      this.#timer = undefined;
      return;
    }
    if (!this.store.stale || this.#running || this.#timer !== undefined) return;
    const wait = this.#notBefore - Date.now();
    if (wait > 0) {
      this.#timer = setTimeout(() => {
        this.#timer = undefined;
        this.poke(this.#active);
      }, wait);
      return;
    }
    this.#running = true;
    void this.store.fetch().then((ok) => {
      this.#running = false;
      this.#failures = ok ? 0 : this.#failures + 1;
      this.#notBefore = Date.now() + this.pauseAfter(this.#failures);
      this.poke(this.#active);
    });
  }

  stop(): void {
    this.poke(false);
  }
}
