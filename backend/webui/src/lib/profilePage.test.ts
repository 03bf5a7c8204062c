import { describe, expect, it, vi } from 'vitest';
import { ApiError } from './api';
import { ProfilePageState } from './profilePage.svelte';

function page(update: () => Promise<unknown>, remove: () => Promise<unknown>) {
  const leave = vi.fn(() => Promise.resolve());
  const p = new ProfilePageState<string>({ update, remove, leave });
  p.edit();
  return { p, leave };
}

describe('a saved profile’s page', () => {
  it('returns to view mode after a save, and stays in the builder with the reason after a refused one', async () => {
    const ok = page(() => Promise.resolve(), () => Promise.resolve());
    await ok.p.save('body');
    expect([ok.p.mode, ok.p.saving, ok.p.saveError]).toEqual(['view', false, '']);

    const refused = page(() => Promise.reject(new ApiError(400, 'name is required', {})), () => Promise.resolve());
    await refused.p.save('body');
    expect([refused.p.mode, refused.p.saving, refused.p.saveError]).toEqual(['build', false, 'name is required']);
    const broken = page(() => Promise.reject(new TypeError('x')), () => Promise.resolve());
    await broken.p.save('body');
    expect(broken.p.saveError).toBe('Failed to save this profile');
  });

  it('leaves for the settings page after a removal, and stays with the button enabled after a failed one', async () => {
    const ok = page(() => Promise.resolve(), () => Promise.resolve());
    await ok.p.remove();
    expect(ok.leave).toHaveBeenCalledOnce();

    const refused = page(() => Promise.resolve(), () => Promise.reject(new ApiError(404, 'import profile not found', {})));
    await refused.p.remove();
    expect(refused.leave).not.toHaveBeenCalled();
    expect([refused.p.removing, refused.p.removeError]).toEqual([false, 'import profile not found']);
  });
});
