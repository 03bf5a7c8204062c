// What the record stores share about loading: whether a load ever succeeded,
// the failure of the last one, and one first load shared by its callers. A
// failed load keeps the records the store held, so a view shows the failure
// beside them and never an empty book in their place.

export abstract class LoadableStore {
  loaded = $state(false);
  /** The last load's failure; cleared by the next load that succeeds. */
  loadError = $state<unknown>(undefined);

  private firstLoad: Promise<void> | undefined;

  /** Fetches the records and puts them in place; may only assign once every answer is in. */
  protected abstract load(): Promise<void>;

  async fetchAll(): Promise<void> {
    try {
      await this.load();
    } catch (err) {
      this.loadError = err;
      throw err;
    }
    this.loadError = undefined;
    this.loaded = true;
  }

  /**
   * Loads the records unless they are; callers while that load is out share
   * it (the layout and the routed view both ask on a page's first load), and
   * a failed load is tried again by the next caller.
   */
  ensureLoaded(): Promise<void> {
    if (this.loaded) return Promise.resolve();
    return (this.firstLoad ??= this.fetchAll().finally(() => (this.firstLoad = undefined)));
  }
}
