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

/**
 * Whether a text that is not JSON is one cut short: it opens an object and
 * ends inside it (or inside a string), as a download stopped part way does,
 * rather than holding something else.
 */
export function endsEarly(text: string): boolean {
  const start = text.search(/\S/);
  if (start < 0 || text[start] !== '{') return false;
  let depth = 0;
  let inString = false;
  for (let i = start; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (c === '\\') i++;
      else if (c === '"') inString = false;
    } else if (c === '"') {
      inString = true;
    } else if (c === '{' || c === '[') {
      depth++;
    } else if (c === '}' || c === ']') {
      if (--depth === 0) return false;
    }
  }
  return true;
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
