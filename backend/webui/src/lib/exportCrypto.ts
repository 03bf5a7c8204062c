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

/** An encrypted file whose ciphertext is still bytes: a large one is written out without ever becoming one long text. */
export interface SealedExport {
  header: Omit<EncryptedExport, 'ciphertext'>;
  ciphertext: Uint8Array<ArrayBuffer>;
}

/** JSON text as bytes without the whitespace after it (a server ends its answer with a line break). */
export function compactJson(bytes: Uint8Array<ArrayBuffer>): Uint8Array<ArrayBuffer> {
  let end = bytes.length;
  while (end > 0 && (bytes[end - 1] === 10 || bytes[end - 1] === 13 || bytes[end - 1] === 32 || bytes[end - 1] === 9)) end--;
  return bytes.subarray(0, end);
}

/** Encrypts a document's compact JSON, already as UTF-8 bytes. */
export async function sealExport(plaintext: Uint8Array<ArrayBuffer>, k: EncryptionKey): Promise<SealedExport> {
  const ciphertext = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv: k.iv }, k.key, plaintext));
  const header = {
    app: 'Zorvane',
    type: 'encrypted-export',
    version: 1,
    kdf: 'PBKDF2',
    hash: 'SHA-256',
    iterations: exportIterations,
    salt: toBase64(k.salt),
    iv: toBase64(k.iv),
  } as const;
  return { header, ciphertext };
}

/** The backup document, written as compact JSON, encrypted under the password into the file's object. */
export async function encryptExport(document: unknown, password: string | EncryptionKey, random: Random = secureRandom): Promise<EncryptedExport> {
  const k = typeof password === 'string' ? await prepareEncryption(password, random) : password;
  const { header, ciphertext } = await sealExport(new TextEncoder().encode(JSON.stringify(document)), k);
  return { ...header, ciphertext: toBase64(ciphertext) };
}

const alphabet = new TextEncoder().encode('ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/');
const pad = 61; // "="

/** Standard padded base64 of the bytes, as ASCII bytes. */
export function base64Bytes(bytes: Uint8Array): Uint8Array<ArrayBuffer> {
  const out = new Uint8Array(Math.ceil(bytes.length / 3) * 4);
  let o = 0;
  let i = 0;
  for (; i + 2 < bytes.length; i += 3) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out[o++] = alphabet[n >> 18];
    out[o++] = alphabet[(n >> 12) & 63];
    out[o++] = alphabet[(n >> 6) & 63];
    out[o++] = alphabet[n & 63];
  }
  if (i < bytes.length) {
    const two = i + 1 < bytes.length;
    const n = (bytes[i] << 16) | (two ? bytes[i + 1] << 8 : 0);
    out[o++] = alphabet[n >> 18];
    out[o++] = alphabet[(n >> 12) & 63];
    out[o++] = two ? alphabet[(n >> 6) & 63] : pad;
    out[o++] = pad;
  }
  return out;
}

/**
 * The file's text in parts, exactly as the file object written with
 * two-space indentation: the ciphertext's base64 goes in as bytes, since base64
 * needs no escaping in JSON.
 */
export function encryptedFileParts({ header, ciphertext }: SealedExport): BlobPart[] {
  const marker = '\u0000';
  const text = JSON.stringify({ ...header, ciphertext: marker }, null, 2);
  const at = text.indexOf(JSON.stringify(marker));
  return [text.slice(0, at + 1), base64Bytes(ciphertext), text.slice(at + JSON.stringify(marker).length - 1)];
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
