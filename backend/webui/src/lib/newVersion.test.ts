import { describe, expect, it } from 'vitest';
import { NewVersion } from './newVersion.svelte';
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
