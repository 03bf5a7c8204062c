// Receipt pictures before upload: small JPEG, PNG and WebP files go as they
// are; anything else the browser can decode is drawn on white, scaled down to
// a longest side of 2400 pixels and sent as a JPEG. And how long the viewer
// waits before asking again for a picture the server answered busy.
import { ApiError } from './api';
import { readFileAsBase64 } from './files';

export const UNCHANGED_TYPES = ['image/jpeg', 'image/png', 'image/webp'];
export const UNCHANGED_MAX_BYTES = 1_500_000;
export const MAX_SIDE = 2400;
export const JPEG_QUALITY = 0.85;

/** A picture that cannot be prepared; its message is shown as it is. */
export class PictureError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'PictureError';
  }
}

/** Whether the file goes as it is: one of the three types, and not too large. */
export function sentUnchanged(file: Pick<File, 'type' | 'size'>): boolean {
  return UNCHANGED_TYPES.includes(file.type) && file.size <= UNCHANGED_MAX_BYTES;
}

/** The drawn size: scaled so the longer side is at most MAX_SIDE, never enlarged. */
export function scaledSize(width: number, height: number): { width: number; height: number } {
  const scale = Math.min(1, MAX_SIDE / Math.max(width, height));
  return { width: Math.round(width * scale), height: Math.round(height * scale) };
}

const noCanvas = 'This browser could not prepare the picture.';

/** The base64 text of the picture to send, or a PictureError. */
export async function preparePicture(file: File): Promise<string> {
  if (sentUnchanged(file)) return readFileAsBase64(file);
  let bitmap: ImageBitmap;
  try {
    bitmap = await createImageBitmap(file);
  } catch {
    throw new PictureError(`${file.name} could not be read as a picture. Use a JPEG, PNG or WebP image.`);
  }
  const { width, height } = scaledSize(bitmap.width, bitmap.height);
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext('2d');
  if (!context) {
    bitmap.close();
    throw new PictureError(noCanvas);
  }
  // Transparent parts would turn black in a JPEG.
  context.fillStyle = '#fff';
  context.fillRect(0, 0, width, height);
  context.drawImage(bitmap, 0, 0, width, height);
  bitmap.close();
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/jpeg', JPEG_QUALITY));
  if (!blob) throw new PictureError(noCanvas);
  return readFileAsBase64(new File([blob], 'receipt.jpg', { type: 'image/jpeg' }));
}

/** How many times a receipt picture is asked for before the viewer leaves it to the person to try again. */
export const pictureAsks = 5;
/** The longest wait a busy answer may ask for and still be waited out. */
export const pictureLongestWaitSeconds = 60;

/**
 * The seconds to wait before asking again for a picture whose `tried`th ask
 * (from 0) failed: what a busy answer (429 or 503) said in its Retry-After, a
 * second when it said nothing. Undefined to stop: another failure, the last
 * ask, or a wait too long to keep the viewer waiting.
 */
export function pictureRetryWait(err: unknown, tried: number): number | undefined {
  if (!(err instanceof ApiError) || (err.status !== 429 && err.status !== 503)) return undefined;
  const wait = err.retryAfterSeconds ?? 1;
  return tried + 1 >= pictureAsks || wait > pictureLongestWaitSeconds ? undefined : wait;
}

/**
 * The seconds before a picture that got no answer at all (the connection
 * away) is asked for again, the `away`th time (from 0), unless the browser
 * says the connection is back first: 2, 4, 8, 16, then every 30.
 */
export function outageAskSeconds(away: number): number {
  return Math.min(30, 2 ** (away + 1));
}
