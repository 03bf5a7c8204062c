import { describe, expect, it } from 'vitest';
import { NewVersion } from './newVersion.svelte';
import { memoryStorage } from './testStorage';

describe('a view of another build', () => {
  function page(start = 0) {
    const loads: string[] = [];
    let now = start;
    const storage = memoryStorage();
    const make = () => new NewVersion({ storage, load: (p) => loads.push(p), now: () => now });
    return { loads, make, storage, later: (ms: number) => (now += ms) };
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

  it('reloads again for a later upgrade: after a view loaded, or once the mark is old', () => {
    const p = page();
    p.make().viewLoadFailed('/reports');
    const after = p.make();
    after.viewsLoaded();
    after.viewLoadFailed('/budget');
    expect(p.loads).toEqual(['/reports', '/budget']);
    p.later(60 * 60_000);
    p.make().viewLoadFailed('/budget');
    expect(p.loads).toEqual(['/reports', '/budget', '/budget']);
  });

  it('says so at once where no mark can be kept', () => {
    const loads: string[] = [];
    const v = new NewVersion({ storage: null, load: (x) => loads.push(x), now: () => 0 });
    v.viewLoadFailed('/budget');
    expect([loads, v.shown]).toEqual([[], true]);
  });
});
