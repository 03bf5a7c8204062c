// Moving a whole book's backup between the server and a file without the page
// ever holding it: a plain backup is downloaded by the browser itself, as it
// arrives, and restored by sending the chosen file as it is; the browser reads
// it from the disk while it goes. Only an encrypted backup is held whole, since
// its cipher is one piece over the whole document: the page can encrypt and
// decrypt one up to `encryptableBytes`, and says so before it starts.
import { ApiError, apiBase } from './api';
import { isBookFile } from './bookFiles';

/** The largest backup document the page encrypts or decrypts, in bytes. */
export const encryptableBytes = 256 * 1024 * 1024;
/** That size in the words the page shows. */
export const encryptableWords = '256 MB';
/** The largest encrypted file the page opens: its document up to that size, in base64, and its few header members. */
export const decryptableFileBytes = Math.ceil(encryptableBytes / 3) * 4 + 16 * 1024;

export const exportRoute = apiBase + '/settings/export';

/** Starts the browser's own download of the plain backup into a file of that name. */
export function downloadBackup(fileName: string): void {
  const link = document.createElement('a');
  link.href = exportRoute;
  link.download = fileName;
  document.body.appendChild(link);
  link.click();
  link.remove();
}

/**
 * The backup document's bytes as the server sends them, the count so far
 * told as they come; one past `encryptableBytes` stops the download and
 * throws `tooLarge`.
 */
export async function fetchBackupBytes(tooLarge: string, progress: (got: number, total: number) => void): Promise<Uint8Array<ArrayBuffer>> {
  const stop = new AbortController();
  const res = await fetch(exportRoute, { credentials: 'include', signal: stop.signal });
  if (!res.ok) throw await refusal(res);
  const total = Number(res.headers.get('Content-Length')) || 0;
  if (total > encryptableBytes) {
    stop.abort();
    throw new ApiError(413, tooLarge, undefined);
  }
  const parts: Uint8Array[] = [];
  let got = 0;
  const reader = res.body!.getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    got += value.length;
    if (got > encryptableBytes) {
      stop.abort();
      throw new ApiError(413, tooLarge, undefined);
    }
    parts.push(value);
    progress(got, total);
  }
  const whole = new Uint8Array(got);
  let at = 0;
  for (const p of parts.splice(0)) {
    whole.set(p, at);
    at += p.length;
  }
  return whole;
}

/** An answer that is not a success, as the API client reports it: the server's own words when it gave them. */
async function refusal(res: Response): Promise<ApiError> {
  const value: unknown = await res.json().catch(() => undefined);
  return refusalOf(res.status, value, res.statusText);
}

function refusalOf(status: number, value: unknown, statusText: string): ApiError {
  const said = typeof value === 'object' && value !== null ? (value as Record<string, unknown>).error : undefined;
  return new ApiError(status, typeof said === 'string' && said ? said : statusText || 'Failed to import this book', value);
}

/**
 * Sends `body` (the file as chosen, wrapped as the restore route takes it) to
 * the restore route, its bytes sent so far told as they go; the job it
 * starts, or the server's refusal in its words.
 */
export function uploadBackup(body: Blob, progress: (sent: number, total: number) => void): Promise<{ jobId: string }> {
  return new Promise((resolve, reject) => {
    const x = new XMLHttpRequest();
    x.open('POST', apiBase + '/books/import');
    x.withCredentials = true;
    x.setRequestHeader('Content-Type', 'application/json');
    x.responseType = 'text';
    x.upload.onprogress = (e) => progress(e.loaded, e.lengthComputable ? e.total : body.size);
    x.onerror = () => reject(new TypeError('No response from the server'));
    x.onabort = () => reject(new TypeError('The upload was stopped'));
    x.onload = () => {
      let value: unknown;
      try {
        value = JSON.parse(x.responseText);
      } catch {
        value = undefined;
      }
      if (x.status === 202 || x.status === 200) {
        const id = typeof value === 'object' && value !== null ? (value as Record<string, unknown>).jobId : undefined;
        if (typeof id === 'string') return resolve({ jobId: id });
      }
      reject(refusalOf(x.status, value, x.statusText));
    };
    x.send(body);
  });
}

/** The restore route's body around a backup document: the document's own bytes, never read here. */
export const restoreBody = (document: Blob): Blob => new Blob(['{"data":', document, '}'], { type: 'application/json' });

/**
 * The members of a JSON object's top level that are text, numbers, true,
 * false or null, in the order they come, as far as `text` (the start of a
 * file) holds them whole; lists and objects among them are passed over.
 * Nothing when the text is not the start of a JSON object.
 */
export function leadingMembers(text: string): Record<string, unknown> | undefined {
  const out: Record<string, unknown> = {};
  const blank = (c: string) => c === ' ' || c === '\n' || c === '\r' || c === '\t';
  let i = 0;
  const skip = () => {
    while (i < text.length && blank(text[i])) i++;
  };
  // The end of the string opening at `from` (its closing quote), or -1 past the text.
  const stringEnd = (from: number) => {
    for (let k = from + 1; k < text.length; k++) {
      if (text[k] === '\\') k++;
      else if (text[k] === '"') return k;
    }
    return -1;
  };
  skip();
  if (text.charCodeAt(0) === 0xfeff) i++;
  if (text[i] !== '{') return undefined;
  i++;
  for (;;) {
    skip();
    if (i >= text.length || text[i] === '}') return out;
    if (text[i] === ',') {
      i++;
      continue;
    }
    if (text[i] !== '"') return undefined;
    const keyEnd = stringEnd(i);
    if (keyEnd < 0) return out;
    const key = JSON.parse(text.slice(i, keyEnd + 1)) as string;
    i = keyEnd + 1;
    skip();
    if (i >= text.length) return out;
    if (text[i] !== ':') return undefined;
    i++;
    skip();
    if (i >= text.length) return out;
    const c = text[i];
    if (c === '"') {
      const end = stringEnd(i);
      if (end < 0) return out;
      out[key] = JSON.parse(text.slice(i, end + 1));
      i = end + 1;
    } else if (c === '{' || c === '[') {
      let depth = 0;
      for (; i < text.length; i++) {
        const d = text[i];
        if (d === '"') {
          const end = stringEnd(i);
          if (end < 0) return out;
          i = end;
        } else if (d === '{' || d === '[') depth++;
        else if ((d === '}' || d === ']') && --depth === 0) break;
      }
      if (i >= text.length) return out;
      i++;
    } else {
      const m = /^(?:-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?|true|false|null)/.exec(text.slice(i, i + 64));
      if (!m) return undefined;
      if (i + m[0].length >= text.length) return out;
      out[key] = JSON.parse(m[0]);
      i += m[0].length;
    }
  }
}

/** How much of a file's start is read to know what it is. */
export const headBytes = 64 * 1024;

/** Whether a file is a book file (plain or protected) by its start alone: it may be larger than the page can hold. */
export async function startsBookFile(file: Blob): Promise<boolean> {
  const members = leadingMembers(await file.slice(0, headBytes).text());
  return members !== undefined && isBookFile({ ciphertext: '', ...members });
}

/** Whether a file ends as a JSON object does (a closing brace, then blanks at most): one cut short does not. */
export async function endsWhole(file: Blob): Promise<boolean> {
  const tail = await file.slice(Math.max(0, file.size - 256)).text();
  return tail.trimEnd().endsWith('}');
}
