// The page's first navigation: the guard's first read of the sign-in (the
// configuration and the user) needs the server's database. While the server
// cannot answer it, the page says so in place of the blank it would show and
// tries again by itself, and it loads once an answer comes. Any other failure
// is said too, and left for a reload.
import { outageText } from './api';
import { failureText } from './failureText';

export const firstLoadRetryMs = 2000;

export interface FirstLoadFailure {
  words: string;
  /** Whether the page is trying again by itself. */
  retrying: boolean;
}

const pause = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export class FirstLoad {
  failure = $state<FirstLoadFailure | null>(null);
  #last: unknown = undefined;

  /** Passes the guard's read through, keeping its failure for the words. */
  watch<T>(read: Promise<T>): Promise<T> {
    return read.catch((err: unknown) => {
      this.#last = err;
      throw err;
    });
  }

  /** A view has been shown since (a later try of the navigation went through): nothing is left to say. */
  loaded(): void {
    this.failure = null;
  }

  /** Runs `start` (the first navigation, false when it failed) until it succeeds or fails for a reason that waiting does not mend. */
  async run(start: () => Promise<boolean>, wait: (ms: number) => Promise<void> = pause): Promise<void> {
    for (;;) {
      this.#last = undefined;
      if (await start()) {
        this.failure = null;
        return;
      }
      const err = this.#last;
      const outage = outageText(err);
      if (!outage) {
        this.failure = { words: `This page could not be loaded: ${failureText(err, 'something went wrong')}. Reload the page to try again.`, retrying: false };
        return;
      }
      this.failure = {
        words: `${outage}. Trying again every ${firstLoadRetryMs / 1000} seconds: this page loads by itself as soon as it answers.`,
        retrying: true,
      };
      await wait(firstLoadRetryMs);
    }
  }
}

let instance: FirstLoad | undefined;

export function useFirstLoad(): FirstLoad {
  return (instance ??= new FirstLoad());
}
