// The configuration file of import formats: saved spreadsheet and PDF
// statement formats bundled into one JSON file, to move them to another
// installation or to bring in one written elsewhere. A file is data: it is
// read with JSON.parse only, and every entry is rebuilt from the members it
// is known by, so nothing else in the file reaches the server.
import type { ColumnMapping, CsvProfileBody, PdfProfileBody } from '../api/imports';
import { datedFileName, downloadText } from './files';

export const csvEntryType = 'csv-import-profile';
export const pdfEntryType = 'pdf-import-profile';

export interface CsvConfigEntry {
  type: typeof csvEntryType;
  name: string;
  columnMapping: ColumnMapping;
  dateFormat: string;
  amountSignConvention: string;
}

export interface PdfConfigEntry {
  type: typeof pdfEntryType;
  name: string;
  patterns: Record<string, unknown>;
  signConvention: string;
  skipZeroAmountRows: boolean;
  amountsReversed: boolean;
}

export type ConfigEntry = CsvConfigEntry | PdfConfigEntry;

export interface ConfigFile {
  app: 'Zorvane';
  configs: ConfigEntry[];
}

export type ParsedConfigFile = { configs: ConfigEntry[]; skipped: number } | { error: string };

export const noneSelected = 'Select at least one configuration to export.';

type Json = Record<string, unknown>;

/** A JSON object: not null and not a list. */
export function isJsonObject(v: unknown): v is Json {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** The text as JSON, or undefined when it is not JSON at all. */
export function parseJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

const isText = (v: unknown): v is string => typeof v === 'string';

function csvEntry(o: Json): CsvConfigEntry | undefined {
  const { name, columnMapping, dateFormat, amountSignConvention } = o;
  if (!isText(name) || !isJsonObject(columnMapping) || !isText(dateFormat) || !isText(amountSignConvention)) return undefined;
  return { type: csvEntryType, name, columnMapping: columnMapping as unknown as ColumnMapping, dateFormat, amountSignConvention };
}

function pdfEntry(o: Json): PdfConfigEntry | undefined {
  const { name, patterns, signConvention, skipZeroAmountRows, amountsReversed } = o;
  if (!isText(name) || !isJsonObject(patterns) || !isText(signConvention) || typeof skipZeroAmountRows !== 'boolean') return undefined;
  return { type: pdfEntryType, name, patterns, signConvention, skipZeroAmountRows, amountsReversed: amountsReversed === true };
}

/** One entry of a file, numbered from 1: the rebuilt entry or why it cannot be read. */
function readEntry(v: unknown, n: number): ConfigEntry | string {
  if (!isJsonObject(v)) return `Entry ${n} is not an object.`;
  const label = isText(v.name) && v.name !== '' ? `"${v.name}"` : `entry ${n}`;
  if (v.type === csvEntryType) return csvEntry(v) ?? `${label}: missing one of name, columnMapping, dateFormat, amountSignConvention.`;
  if (v.type === pdfEntryType) return pdfEntry(v) ?? `${label}: missing one of name, patterns, signConvention, skipZeroAmountRows.`;
  return `${label}: unknown or missing "type" (expected "${csvEntryType}" or "${pdfEntryType}").`;
}

/**
 * Reads a configuration file: its readable entries in file order with the
 * count of those skipped, or the reason nothing can be taken from it. A file
 * without a `configs` list is one entry itself.
 */
export function parseConfigFile(text: string): ParsedConfigFile {
  const file = parseJson(text);
  if (file === undefined) return { error: 'That file is not valid JSON.' };
  if (!isJsonObject(file) || file.app !== 'Zorvane') return { error: 'That file is not a Zorvane configuration file.' };
  const raw = Array.isArray(file.configs) ? file.configs : [file];
  const configs: ConfigEntry[] = [];
  const errors: string[] = [];
  raw.forEach((v, i) => {
    const entry = readEntry(v, i + 1);
    if (typeof entry === 'string') errors.push(entry);
    else configs.push(entry);
  });
  if (configs.length === 0) return { error: raw.length === 0 ? 'That file has no configurations to import.' : errors.join(' ') };
  return { configs, skipped: errors.length };
}

/** The entries of saved formats, spreadsheet ones first, each in the order given; an account link is not carried. */
export function configEntries(csv: readonly CsvProfileBody[], pdf: readonly PdfProfileBody[]): ConfigEntry[] {
  return [
    ...csv.map((p): CsvConfigEntry => ({
      type: csvEntryType,
      name: p.name,
      columnMapping: p.columnMapping,
      dateFormat: p.dateFormat,
      amountSignConvention: p.amountSignConvention,
    })),
    ...pdf.map((p): PdfConfigEntry => ({
      type: pdfEntryType,
      name: p.name,
      patterns: p.patterns,
      signConvention: p.signConvention,
      skipZeroAmountRows: p.skipZeroAmountRows,
      amountsReversed: p.amountsReversed,
    })),
  ];
}

export function buildConfigFile(entries: ConfigEntry[]): ConfigFile {
  return { app: 'Zorvane', configs: entries };
}

export function configFileName(now: Date = new Date()): string {
  return datedFileName('zorvane-configs', '.json', now);
}

/** What the server's create call takes: the entry without its `type`. */
export function entryBody(entry: CsvConfigEntry): CsvProfileBody;
export function entryBody(entry: PdfConfigEntry): PdfProfileBody;
export function entryBody(entry: ConfigEntry): CsvProfileBody | PdfProfileBody {
  const { type: _type, ...body } = entry;
  return body;
}

/**
 * Saves the chosen formats as one configuration file. Gives the text to show
 * when nothing was chosen (and saves nothing), else an empty text.
 */
export function exportConfigFile(csv: readonly CsvProfileBody[], pdf: readonly PdfProfileBody[], now: Date = new Date()): string {
  const entries = configEntries(csv, pdf);
  if (entries.length === 0) return noneSelected;
  downloadText(JSON.stringify(buildConfigFile(entries), null, 2), configFileName(now));
  return '';
}
