// The two kinds of book file: the server's plain backup document, and the
// password-protected wrapper the browser makes around it.
import { isJsonObject } from './configFiles';
import { datedFileName, safeFileName } from './files';

export interface PlainBackup {
  app: 'Zorvane';
  type: 'full-export';
  name?: unknown;
  [member: string]: unknown;
}

export interface EncryptedExport {
  app: 'Zorvane';
  type: 'encrypted-export';
  version?: unknown;
  kdf?: unknown;
  hash?: unknown;
  iterations: number;
  salt: string;
  iv: string;
  ciphertext: string;
}

export function isPlainBackup(v: unknown): v is PlainBackup {
  return isJsonObject(v) && v.app === 'Zorvane' && v.type === 'full-export';
}

export function isEncryptedExport(v: unknown): v is EncryptedExport {
  return (
    isJsonObject(v) &&
    v.app === 'Zorvane' &&
    v.type === 'encrypted-export' &&
    typeof v.salt === 'string' &&
    typeof v.iv === 'string' &&
    typeof v.ciphertext === 'string' &&
    typeof v.iterations === 'number'
  );
}

export const isBookFile = (v: unknown): boolean => isPlainBackup(v) || isEncryptedExport(v);

/**
 * The name an export is saved under: the book's name without the characters
 * file systems refuse (or "zorvane-export" when nothing is left), the UTC date,
 * and ".encrypted.json" or ".json".
 */
export function exportFileName(document: { name?: unknown }, encrypted: boolean, now: Date = new Date()): string {
  const stem = typeof document.name === 'string' ? safeFileName(document.name) : '';
  return datedFileName(stem || 'zorvane-export', encrypted ? '.encrypted.json' : '.json', now);
}
