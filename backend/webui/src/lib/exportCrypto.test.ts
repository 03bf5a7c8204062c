import { describe, expect, it } from 'vitest';
import { exportFileName, isEncryptedExport, isPlainBackup, type EncryptedExport } from './bookFiles';
import { base64Bytes, compactJson, decryptExport, encryptExport, encryptedFileParts, fromBase64, prepareEncryption, sealExport, toBase64, wrongPassword } from './exportCrypto';

// A known answer worked out apart from this code: salt 00..0f, nonce 10..1b,
// the password's UTF-8 bytes, and the document written as compact JSON.
const document = { app: 'Zorvane', type: 'full-export', name: 'Küche €' };
const password = 'pässword-1';
const vector = {
  salt: 'AAECAwQFBgcICQoLDA0ODw==',
  iv: 'EBESExQVFhcYGRob',
  ciphertext: 'TRzjJtXosGIgab0bdDiaXZs+8FiiAZioBgrLEaqJvEoXBjXb8pDeulfYblW8PruTLlaOhY+fUNL+eIhs/rXXoAFd9WKILEpLVSA=',
};
// The same document under 1,000 iterations: a file is read with its own count.
const fewIterations: EncryptedExport = {
  app: 'Zorvane',
  type: 'encrypted-export',
  iterations: 1000,
  salt: vector.salt,
  iv: vector.iv,
  ciphertext: 'IoHlFyct2Ueb0OwZr4hsCYUyTsWixwJXr6QF2k6OaociUo4Q1iXSislFu0HkrmNvWpZ7avUUQk6XzMJRmm8uNdyEy6+lXh9vaWA=',
};

describe('the encrypted export', () => {
  it('matches the known answer, members in order, and opens again', async () => {
    let next = 0;
    const random = (n: number) => Uint8Array.from({ length: n }, () => next++);
    const file = await encryptExport(document, password, random);
    expect(file).toEqual({ app: 'Zorvane', type: 'encrypted-export', version: 1, kdf: 'PBKDF2', hash: 'SHA-256', iterations: 300000, ...vector });
    expect(Object.keys(file)).toEqual(['app', 'type', 'version', 'kdf', 'hash', 'iterations', 'salt', 'iv', 'ciphertext']);
    expect(JSON.parse(await decryptExport(file, password))).toEqual(document);
  });

  it('reads a file with its own iteration count', async () => {
    expect(JSON.parse(await decryptExport(fewIterations, password))).toEqual(document);
  });

  const flipped = (b64: string, at: number) => {
    const bytes = fromBase64(b64);
    bytes[at] ^= 1;
    return toBase64(bytes);
  };
  it.each([
    ['a wrong password', fewIterations, 'pässword-2', wrongPassword],
    ['one altered ciphertext byte', { ...fewIterations, ciphertext: flipped(fewIterations.ciphertext, 5) }, password, wrongPassword],
    ['an altered tag', { ...fewIterations, ciphertext: flipped(fewIterations.ciphertext, 60) }, password, wrongPassword],
    ['a zero iteration count', { ...fewIterations, iterations: 0 }, password, 'the file has an unusable iteration count'],
    ['a fractional iteration count', { ...fewIterations, iterations: 1.5 }, password, 'the file has an unusable iteration count'],
    ['a salt that is not base64', { ...fewIterations, salt: '***' }, password, undefined],
  ])('%s fails with its own error', async (_, file, pw, message) => {
    const err = await decryptExport(file, pw).then(
      () => null,
      (e: Error) => e,
    );
    expect(err).toBeInstanceOf(Error);
    if (message) expect(err?.message).toBe(message);
    else expect(err?.message).not.toBe(wrongPassword);
  });

  it('writes standard padded base64 of any length, as text and as bytes', () => {
    for (const n of [0, 1, 2, 3, 4, 5, 40000]) {
      const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 37) & 255);
      const text = toBase64(bytes);
      expect(text).toBe(Buffer.from(bytes).toString('base64'));
      expect(fromBase64(text)).toEqual(bytes);
      expect(new TextDecoder().decode(base64Bytes(bytes))).toBe(text);
    }
  });

  it('writes a large file in parts that read as the file object written with two-space indentation', async () => {
    let next = 0;
    const k = await prepareEncryption(password, (n) => Uint8Array.from({ length: n }, () => next++));
    const served = new TextEncoder().encode(JSON.stringify(document) + '\n');
    const parts = encryptedFileParts(await sealExport(compactJson(served), k));
    const text = await new Blob(parts).text();
    expect(text).toBe(JSON.stringify({ app: 'Zorvane', type: 'encrypted-export', version: 1, kdf: 'PBKDF2', hash: 'SHA-256', iterations: 300000, ...vector }, null, 2));
  });
});

describe('book files', () => {
  it.each([
    [{ app: 'Zorvane', type: 'full-export' }, true, false],
    [{ app: 'Zorvane', type: 'encrypted-export', salt: 's', iv: 'i', ciphertext: 'c', iterations: 1 }, false, true],
    [{ app: 'Zorvane', type: 'encrypted-export', salt: 's', iv: 'i', ciphertext: 'c', iterations: '1' }, false, false],
    [{ app: 'Zorvane', configs: [] }, false, false],
    [[{ app: 'Zorvane', type: 'full-export' }], false, false],
    [null, false, false],
  ])('%j: plain %s, encrypted %s', (value, plain, encrypted) => {
    expect([isPlainBackup(value), isEncryptedExport(value)]).toEqual([plain, encrypted]);
  });

  const late = new Date('2026-12-31T22:00:00-08:00');
  it.each([
    [{ name: 'A/B: C' }, false, 'AB C-2027-01-01.json'],
    [{ name: ' x\\y*z?"<>|' }, true, 'xyz-2027-01-01.encrypted.json'],
    [{ name: ' :/ ' }, false, 'zorvane-export-2027-01-01.json'],
    [{}, true, 'zorvane-export-2027-01-01.encrypted.json'],
  ])('%j is saved as %s', (doc, encrypted, name) => {
    expect(exportFileName(doc, encrypted as boolean, late)).toBe(name);
  });
});
