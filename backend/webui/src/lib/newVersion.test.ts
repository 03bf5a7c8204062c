import { describe, expect, it, vi } from 'vitest';
import { failedWords, NewVersion, probeServer, unreachableWords, type LoadFailure } from './newVersion.svelte';
import { memoryStorage } from './testStorage';

describe('a view of another build', () => {
  function page() {
    const loads: string[] = [];
    const storage = memoryStorage();
    const make = () => new NewVersion({ storage, load: (p) => loads.push(p) });
    return { loads, make, storage };
  }

  it('loads the address afresh once, then says a new version is there', () => {
    const p = page();
    const first = p.make();
    first.viewLoadFailed('/budget?x=1');
    expect(p.loads).toEqual(['/budget?x=1']);
    expect(first.shown).toBe(false);
    // The page loaded afresh and still cannot load the view: no second reload.
    const second = p.make();
    second.viewLoadFailed('/budget?x=1');
    expect(p.loads).toEqual(['/budget?x=1']);
    expect(second.shown).toBe(true);
  });

  it('loads afresh again for a later upgrade, once a view has loaded since', () => {
    const p = page();
    p.make().viewLoadFailed('/reports');
    const after = p.make();
    after.viewsLoaded();
    after.viewLoadFailed('/budget');
    expect(p.loads).toEqual(['/reports', '/budget']);
    expect(after.shown).toBe(false);
  });

  it('says so at once where no mark can be kept', () => {
    const loads: string[] = [];
    const v = new NewVersion({ storage: null, load: (x) => loads.push(x) });
    v.viewLoadFailed('/budget');
    expect([loads, v.shown]).toEqual([[], true]);
  });
});

describe('a view that could not be loaded for another reason', () => {
  it.each([
    ['no answer', 'unreachable', unreachableWords],
    ['another failure', 'failed', failedWords],
  ] as const)('%s: the page stays, says so, and goes on once a try again goes through', async (_n, why, words) => {
    const loads: string[] = [];
    const v = new NewVersion({ storage: memoryStorage(), load: (p) => loads.push(p), probe: async () => why as LoadFailure });
    let through = false;
    const retry = vi.fn(async () => through);
    await v.viewLoadFailed('/reports', new TypeError('x'), retry);
    expect([loads, v.shown, v.failed?.words]).toEqual([[], false, words]);
    await v.tryAgain();
    expect(v.failed?.words).toBe(words);
    through = true;
    await v.tryAgain();
    expect([retry.mock.calls.length, v.failed, loads, v.shown]).toEqual([2, null, [], false]);
  });

  it('a file the server says it lacks is a new build: loads afresh', async () => {
    const loads: string[] = [];
    const v = new NewVersion({ storage: memoryStorage(), load: (p) => loads.push(p), probe: async () => 'missing' });
    await v.viewLoadFailed('/reports', new TypeError('x'), async () => false);
    expect([loads, v.failed]).toEqual([['/reports'], null]);
  });
});

describe('asking the server about a failed load', () => {
  const chunk = 'http://zorv.test/assets/ReportsView-a1B2.js';
  const answer = (status: number, body: string | null = null) => vi.fn(async () => new Response(body, { status }));
  const noAnswer = () => vi.fn(async () => Promise.reject(new TypeError('Failed to fetch')));
  const page = (entry: string) => `<!doctype html><script type="module" crossorigin src="${entry}"></script>`;
  const running = () => '/assets/index-Old1.js';
  it.each([
    ['the named file is missing', `Failed to fetch dynamically imported module: ${chunk}`, answer(404), chunk, 'missing'],
    ['the named file is there', `Failed to fetch dynamically imported module: ${chunk}`, answer(200), chunk, 'failed'],
    ['the server fails', `error loading dynamically imported module: ${chunk}`, answer(503), chunk, 'failed'],
    ['a style sheet', 'Unable to preload CSS for /assets/ReportsView-x9.css', answer(404), '/assets/ReportsView-x9.css', 'missing'],
    ['no answer at all', `Failed to fetch dynamically imported module: ${chunk}`, noAnswer(), chunk, 'unreachable'],
    ['no file named, the server serves another build', 'Importing a module script failed.', answer(200, page('/assets/index-New2.js')), '/', 'missing'],
    ['no file named, the server serves this build', 'Importing a module script failed.', answer(200, page('/assets/index-Old1.js')), '/', 'failed'],
    ['no file named, no answer', 'Importing a module script failed.', noAnswer(), '/', 'unreachable'],
  ])('%s', async (_n, message, fetcher, asked, why) => {
    expect(await probeServer(new TypeError(message), fetcher as unknown as typeof fetch, running)).toBe(why);
    expect(fetcher).toHaveBeenCalledWith(asked, expect.objectContaining({ cache: 'no-store' }));
  });
});
