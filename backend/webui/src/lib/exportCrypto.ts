// The password-protected book file: the server's backup document encrypted in
// the browser, so the password never leaves the page and the server only ever
// sees the plain document. The key is PBKDF2 with HMAC-SHA-256 over the
// password's UTF-8 bytes; the cipher AES-256-GCM with its 16-byte tag appended
// to the ciphertext and no additional data. Only the browser's own
// cryptography interface is used, which exists on secure pages alone (HTTPS or
// the loopback address).
import type { EncryptedExport } from './bookFiles';

export const exportIterations = 300_000;
export const wrongPassword = 'Incorrect password, or this file is corrupted.';

type Random = (length: number) => Uint8Array<ArrayBuffer>;

const secureRandom: Random = (length) => crypto.getRandomValues(new Uint8Array(length));

/** Whether this page can encrypt and decrypt: the interface is there only on secure pages. */
export function canEncrypt(): boolean {
  return typeof globalThis.crypto?.subtle?.deriveKey === 'function';
}

type Base64Bytes = { toBase64?: () => string };
type Base64Ctor = { fromBase64?: (text: string) => Uint8Array<ArrayBuffer> };

/** Standard base64 with padding. */
export function toBase64(bytes: Uint8Array): string {
  const own = (bytes as Base64Bytes).toBase64;
  if (own) return own.call(bytes);
  let binary = '';
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) binary += String.fromCharCode(...bytes.subarray(i, i + chunk));
  return btoa(binary);
}

/** The bytes of standard base64 text; text that is not base64 throws. */
export function fromBase64(text: string): Uint8Array<ArrayBuffer> {
  const own = (Uint8Array as unknown as Base64Ctor).fromBase64;
  if (own) return own(text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

async function deriveKey(password: string, salt: Uint8Array<ArrayBuffer>, iterations: number, use: KeyUsage): Promise<CryptoKey> {
  const material = await crypto.subtle.importKey('raw', new TextEncoder().encode(password), 'PBKDF2', false, ['deriveKey']);
  return crypto.subtle.deriveKey({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations }, material, { name: 'AES-GCM', length: 256 }, false, [use]);
}

/** A fresh salt and nonce with the key the password gives: the slow part, which can run while the document is fetched. */
export interface EncryptionKey {
  salt: Uint8Array<ArrayBuffer>;
  iv: Uint8Array<ArrayBuffer>;
  key: CryptoKey;
}

export async function prepareEncryption(password: string, random: Random = secureRandom): Promise<EncryptionKey> {
  const salt = random(16);
  const iv = random(12);
  return { salt, iv, key: await deriveKey(password, salt, exportIterations, 'encrypt') };
}

/** The backup document, written as compact JSON, encrypted under the password into the file's object. */
export async function encryptExport(document: unknown, password: string | EncryptionKey, random: Random = secureRandom): Promise<EncryptedExport> {
  const { salt, iv, key } = typeof password === 'string' ? await prepareEncryption(password, random) : password;
  const plaintext = new TextEncoder().encode(JSON.stringify(document));
  const ciphertext = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, plaintext));
  return {
    app: 'Zorvane',
    type: 'encrypted-export',
    version: 1,
    kdf: 'PBKDF2',
    hash: 'SHA-256',
    iterations: exportIterations,
    salt: toBase64(salt),
    iv: toBase64(iv),
    ciphertext: toBase64(ciphertext),
  };
}

/**
 * The plaintext of an encrypted file. Only a failed decryption (a wrong
 * password, or an altered file) gives the wrong-password error; anything that
 * fails before it (no cryptography interface, text that is not base64, an
 * iteration count that is not a positive whole number) throws its own error.
 */
export async function decryptExport(file: EncryptedExport, password: string): Promise<string> {
  if (!canEncrypt()) throw new Error('this page cannot decrypt');
  const { iterations } = file;
  if (!Number.isSafeInteger(iterations) || iterations <= 0) throw new Error('the file has an unusable iteration count');
  const salt = fromBase64(file.salt);
  const iv = fromBase64(file.iv);
  const ciphertext = fromBase64(file.ciphertext);
  const key = await deriveKey(password, salt, iterations, 'decrypt');
  let plaintext: ArrayBuffer;
  try {
    plaintext = await crypto.subtle.decrypt({ name: 'AES-GCM', iv }, key, ciphertext);
  } catch {
    throw new Error(wrongPassword);
  }
  return new TextDecoder().decode(plaintext);
}
