// A file dropped on the window, waiting for the import view to take it.
export interface PendingFile {
  fileName: string;
  content: string;
  isOfx: boolean;
  isPdf: boolean;
}

class PendingImportStore {
  file = $state<PendingFile | null>(null);

  set(fileName: string, content: string, isOfx: boolean, isPdf: boolean): void {
    this.file = { fileName, content, isOfx, isPdf };
  }

  /** Hands the file over once. */
  take(): PendingFile | null {
    const f = this.file;
    this.file = null;
    return f;
  }
}

let instance: PendingImportStore | undefined;

export function usePendingImport(): PendingImportStore {
  return (instance ??= new PendingImportStore());
}
