// The book's saved spreadsheet and PDF import formats: the one client copy of
// both lists, loaded on first need and kept current by the store's own
// changes. Failures reach the caller as the API client's error.
import {
  csvProfilesApi,
  pdfProfilesApi,
  type CsvProfile,
  type CsvProfileBody,
  type CsvProfilesCalls,
  type PdfProfile,
  type PdfProfileBody,
  type PdfProfilesCalls,
} from '../api/imports';

function replaced<T extends { id: string }>(list: readonly T[], id: string, next: T | undefined): T[] {
  return next ? list.map((p) => (p.id === id ? next : p)) : [...list];
}

export class ImportsStore {
  profiles = $state<CsvProfile[]>([]);
  loaded = $state(false);
  pdfProfiles = $state<PdfProfile[]>([]);
  pdfProfilesLoaded = $state(false);

  constructor(
    private readonly csv: CsvProfilesCalls = csvProfilesApi,
    private readonly pdf: PdfProfilesCalls = pdfProfilesApi,
  ) {}

  async fetchProfiles(): Promise<void> {
    this.profiles = (await this.csv.list()) ?? [];
    this.loaded = true;
  }

  async createProfile(format: CsvProfileBody): Promise<CsvProfile> {
    const p = await this.csv.create(format);
    this.profiles = [...this.profiles, p];
    return p;
  }

  async updateProfile(id: string, format: CsvProfileBody): Promise<CsvProfile> {
    const p = await this.csv.update(id, format);
    this.profiles = replaced(this.profiles, id, p);
    return p;
  }

  async deleteProfile(id: string): Promise<void> {
    await this.csv.delete(id);
    this.profiles = this.profiles.filter((p) => p.id !== id);
  }

  async fetchPdfProfiles(): Promise<void> {
    this.pdfProfiles = (await this.pdf.list()) ?? [];
    this.pdfProfilesLoaded = true;
  }

  async createPdfProfile(format: PdfProfileBody): Promise<PdfProfile> {
    const p = await this.pdf.create(format);
    this.pdfProfiles = [...this.pdfProfiles, p];
    return p;
  }

  async updatePdfProfile(id: string, format: PdfProfileBody): Promise<PdfProfile> {
    const p = await this.pdf.update(id, format);
    this.pdfProfiles = replaced(this.pdfProfiles, id, p);
    return p;
  }

  async deletePdfProfile(id: string): Promise<void> {
    await this.pdf.delete(id);
    this.pdfProfiles = this.pdfProfiles.filter((p) => p.id !== id);
  }
}

let instance: ImportsStore | undefined;

export function useImports(): ImportsStore {
  return (instance ??= new ImportsStore());
}
