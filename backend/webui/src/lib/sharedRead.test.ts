import { describe, expect, it, vi } from 'vitest';
import { SharedRead } from './sharedRead';

describe('a read shared by a page load', () => {
  it('is sent once for every caller, again after a failure, and answers a replaced value after a change', async () => {
    const read = vi.fn().mockRejectedValueOnce(new Error('refused')).mockResolvedValueOnce('first').mockResolvedValue('again');
    const shared = new SharedRead<string>(read);
    await expect(Promise.all([shared.get(), shared.get()])).rejects.toThrow('refused');
    expect(await Promise.all([shared.get(), shared.get()])).toEqual(['first', 'first']);
    expect(await shared.get()).toBe('first');
    expect(read).toHaveBeenCalledTimes(2);
    shared.replace('saved');
    expect(await shared.get()).toBe('saved');
    expect(read).toHaveBeenCalledTimes(2);
  });
});
