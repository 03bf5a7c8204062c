// Reading chosen or dropped files, offering generated text as a download,
// and putting text on the clipboard.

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

export function readFileAsText(file: Blob): Promise<string> {
  return read(file, (r) => r.readAsText(file));
}

/** A name that every file system takes: without / \ : * ? " < > | and trimmed. */
export function safeFileName(name: string): string {
  return name.replace(/[/\\:*?"<>|]/g, '').trim();
}

/** A saved file's name: the stem, a hyphen, today's date in UTC (YYYY-MM-DD) and the ending. */
export function datedFileName(stem: string, ending: string, now: Date = new Date()): string {
  return `${stem}-${now.toISOString().slice(0, 10)}${ending}`;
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
