import { describe, expect, it, vi } from 'vitest';
import { ApiError } from './api';
import { FirstLoad } from './firstLoad.svelte';

describe('the first load', () => {
  it('says the server cannot reach its database, tries again until it can, and then shows nothing', async () => {
    const load = new FirstLoad();
    const unreachable = new ApiError(503, 'The server cannot reach its database right now.', { error: 'database unreachable' });
    const answers: (Error | null)[] = [unreachable, new TypeError('Failed to fetch'), null];
    const seen: (string | undefined)[] = [];
    const start = vi.fn(async () => {
      const a = answers.shift();
      return load.watch(a ? Promise.reject(a) : Promise.resolve()).then(
        () => true,
        () => false,
      );
    });
    const wait = vi.fn(async () => void seen.push(load.failure?.words));
    await load.run(start, wait);
    expect(start).toHaveBeenCalledTimes(3);
    expect(seen).toEqual([
      'The server cannot reach its database ("database unreachable"). Trying again every 2 seconds: this page loads by itself as soon as it answers.',
      'No answer from the server. Trying again every 2 seconds: this page loads by itself as soon as it answers.',
    ]);
    expect(load.failure).toBeNull();
  });

  it('says why for any other failure and leaves it for a reload', async () => {
    const load = new FirstLoad();
    const wait = vi.fn(async () => undefined);
    const start = vi.fn(async () => load.watch(Promise.reject(new ApiError(500, 'Something went wrong', {}))).catch(() => false));
    await load.run(start, wait);
    expect(load.failure).toEqual({ words: 'This page could not be loaded: Something went wrong. Reload the page to try again.', retrying: false });
    expect([start.mock.calls.length, wait.mock.calls.length]).toEqual([1, 0]);
  });
});
