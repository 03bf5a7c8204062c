import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from './api';
import { PictureError, pictureAsks, pictureRetryWait, preparePicture, scaledSize, sentUnchanged } from './pictures';

describe('which pictures go unchanged', () => {
  it.each([
    ['image/jpeg', 1_500_000, true],
    ['image/png', 900_000, true],
    ['image/webp', 10, true],
    ['image/jpeg', 1_500_001, false],
    ['image/png', 2_000_000, false],
    ['image/gif', 100, false],
    ['image/heic', 100, false],
    ['', 100, false],
  ])('%j of %i bytes: %s', (type, size, unchanged) => {
    expect(sentUnchanged({ type, size })).toBe(unchanged);
  });
});

describe('the size a picture is drawn at', () => {
  it.each([
    [3200, 1600, 2400, 1200],
    [1600, 3200, 1200, 2400],
    [2400, 2400, 2400, 2400],
    [4000, 3001, 2400, 1801],
    [800, 600, 800, 600],
    [1, 1, 1, 1],
  ])('%i x %i → %i x %i', (w, h, width, height) => {
    expect(scaledSize(w, h)).toEqual({ width, height });
  });
});

describe('preparing a picture', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('refuses a file the browser cannot decode, by its name', async () => {
    vi.stubGlobal('createImageBitmap', () => Promise.reject(new DOMException('bad', 'InvalidStateError')));
    const err = await preparePicture(new File(['just text'], 'notes <b>.txt', { type: 'text/plain' })).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(PictureError);
    expect((err as Error).message).toBe('notes <b>.txt could not be read as a picture. Use a JPEG, PNG or WebP image.');
  });
});

describe('asking again for a picture answered busy', () => {
  const busy = (status: number, after?: number) => new ApiError(status, 'busy', undefined, after);
  it.each([
    ['busy, wait as said', busy(503, 3), 0, 3],
    ['too many requests', busy(429, 2), 1, 2],
    ['busy without a wait: a second', busy(503), 0, 1],
    ['the last ask: no more', busy(503, 1), pictureAsks - 1, undefined],
    ['a wait too long to hold the viewer', busy(503, 120), 0, undefined],
    ['another refusal', busy(404), 0, undefined],
    ['no answer at all', new TypeError('Failed to fetch'), 0, undefined],
  ])('%s', (_n, err, tried, wait) => {
    expect(pictureRetryWait(err, tried)).toBe(wait);
  });
});
