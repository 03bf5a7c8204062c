// Reading chosen or dropped files, offering generated text as a download,
// and putting text on the clipboard.
import { dateText } from './calendar';

function read(file: Blob, how: (r: FileReader) => void): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result ?? ''));
    reader.onerror = () => reject(reader.error ?? new Error('could not read the file'));
    how(reader);
  });
}

/** The file's bytes as base64 (the data URL without its header). */
export async function readFileAsBase64(file: Blob): Promise<string> {
  const url = await read(file, (r) => r.readAsDataURL(file));
  return url.slice(url.indexOf(',') + 1);
}

/** The file as UTF-8 text (a book or configuration file). */
export function readFileAsText(file: Blob): Promise<string> {
  return read(file, (r) => r.readAsText(file));
}

/** A bank statement's text, read as `decodeStatement` says. */
export async function readStatementText(file: Blob): Promise<string> {
  return decodeStatement(new Uint8Array(await file.arrayBuffer()));
}

// The charset a statement names in its first lines: an OFX header line
// (CHARSET:1252, CHARSET:ISO-8859-1) or an XML declaration's encoding.
function declaredCharset(bytes: Uint8Array): string | null {
  const head = new TextDecoder('windows-1252').decode(bytes.subarray(0, 4096));
  const xml = /^\s*<\?xml[^>]*?\bencoding\s*=\s*["']([^"']+)["']/i.exec(head);
  if (xml) return xml[1].trim();
  // The header lines come before the first tag.
  const header = head.slice(0, head.indexOf('<') < 0 ? head.length : head.indexOf('<'));
  if (!/^\s*OFXHEADER[ \t]*:/i.test(header)) return null;
  const ofx = /^[ \t]*CHARSET[ \t]*:[ \t]*(\S+)/im.exec(header);
  if (!ofx || /^none$/i.test(ofx[1])) return null;
  // OFX names Windows code pages by number.
  return /^\d+$/.test(ofx[1]) ? `windows-${ofx[1]}` : ofx[1];
}

function decodeStrictly(bytes: Uint8Array, label: string): string | null {
  try {
    return new TextDecoder(label, { fatal: true }).decode(bytes);
  } catch {
    return null; // an unknown label, or bytes the charset does not have
  }
}

// UTF-16 saved without its byte-order mark, told by where its NUL bytes
// fall in the first few thousand: statement text is mostly ASCII, whose
// characters are a NUL and a letter in UTF-16. NUL padding falls on both.
function utf16WithoutMark(bytes: Uint8Array): 'utf-16le' | 'utf-16be' | null {
  const pairs = Math.min(bytes.length, 4096) >> 1;
  if (pairs < 2) return null;
  let even = 0;
  let odd = 0;
  for (let i = 0; i < pairs; i++) {
    if (bytes[2 * i] === 0) even++;
    if (bytes[2 * i + 1] === 0) odd++;
  }
  if (odd >= pairs * 0.6 && even <= pairs * 0.1) return 'utf-16le';
  if (even >= pairs * 0.6 && odd <= pairs * 0.1) return 'utf-16be';
  return null;
}

/**
 * A statement file's text: by its UTF-8 or UTF-16 byte-order mark; else as
 * UTF-16 when its NUL bytes say it is; else as UTF-8 when it is valid UTF-8;
 * else as the charset its OFX header or XML declaration names; else as
 * Windows-1252, which reads every byte. Bank exports outside UTF-8 are mostly
 * Windows-1252, so a readable file never reaches the server with replacement
 * marks. NUL characters, which some exports pad a file or a name with, are
 * no part of a statement and are left out.
 */
export function decodeStatement(bytes: Uint8Array): string {
  return decodeStatementBytes(bytes).replaceAll('\u0000', '');
}

function decodeStatementBytes(bytes: Uint8Array): string {
  const bom = (...b: number[]) => b.every((v, i) => bytes[i] === v);
  if (bom(0xef, 0xbb, 0xbf)) return new TextDecoder('utf-8').decode(bytes);
  if (bom(0xff, 0xfe)) return new TextDecoder('utf-16le').decode(bytes);
  if (bom(0xfe, 0xff)) return new TextDecoder('utf-16be').decode(bytes);
  const utf16 = utf16WithoutMark(bytes);
  if (utf16) return new TextDecoder(utf16).decode(bytes);
  const utf8 = decodeStrictly(bytes, 'utf-8');
  if (utf8 !== null) return utf8;
  const declared = declaredCharset(bytes);
  const named = declared ? decodeStrictly(bytes, declared) : null;
  return named ?? new TextDecoder('windows-1252').decode(bytes);
}

/** A name that every file system takes: without / \ : * ? " < > | and trimmed. */
export function safeFileName(name: string): string {
  return name.replace(/[/\\:*?"<>|]/g, '').trim();
}

/** A saved file's name: the stem, a hyphen, today's local date (YYYY-MM-DD) and the ending. */
export function datedFileName(stem: string, ending: string, now: Date = new Date()): string {
  return `${stem}-${dateText(now)}${ending}`;
}

export function downloadText(text: string, fileName: string, type = 'application/json'): void {
  downloadParts([text], fileName, type);
}

/** Saves a file made of parts: texts, or bytes that need no conversion (far quicker for a large file). */
export function downloadParts(parts: BlobPart[], fileName: string, type = 'application/json'): void {
  const url = URL.createObjectURL(new Blob(parts, { type }));
  try {
    const link = document.createElement('a');
    link.href = url;
    link.download = fileName;
    document.body.appendChild(link);
    link.click();
    link.remove();
  } finally {
    URL.revokeObjectURL(url);
  }
}

/** Puts the text on the clipboard; a browser that refuses changes nothing. */
export async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // a refused clipboard is no failure of the page
  }
}
