// A read that a page load makes once and shares: the layout and the view it
// shows often want the same record at start-up, and every extra request
// spends the per-address limit that a household behind one router shares.

export class SharedRead<T> {
  #pending: Promise<T> | undefined;

  constructor(private readonly read: () => Promise<T>) {}

  /** The first call sends the read; later calls get its answer. A failed read is sent again by the next call. */
  get(): Promise<T> {
    return (this.#pending ??= this.read().catch((err: unknown) => {
      this.#pending = undefined;
      throw err;
    }));
  }

  /** What a later call answers, once a change has made the value read stale. */
  replace(value: T): void {
    this.#pending = Promise.resolve(value);
  }
}
