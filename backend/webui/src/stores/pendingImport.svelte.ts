// A file dropped on the window, waiting for the import view to take it. At
// most one waits; a new one replaces it.
export interface PendingFile {
  filename: string;
  content: string;
  isOfx: boolean;
  isPdf: boolean;
}

export class PendingImportStore {
  filename = $state('');
  content = $state('');
  isOfx = $state(false);
  isPdf = $state(false);

  set(filename: string, content: string, isOfx: boolean, isPdf = false): void {
    this.filename = filename;
    this.content = content;
    this.isOfx = isOfx;
    this.isPdf = isPdf;
  }

  /** Hands the file over once; nothing while no content waits. */
  take(): PendingFile | null {
    if (!this.content) return null;
    const f = { filename: this.filename, content: this.content, isOfx: this.isOfx, isPdf: this.isPdf };
    this.clear();
    return f;
  }

  clear(): void {
    this.set('', '', false, false);
  }
}

let instance: PendingImportStore | undefined;

export function usePendingImport(): PendingImportStore {
  return (instance ??= new PendingImportStore());
}
