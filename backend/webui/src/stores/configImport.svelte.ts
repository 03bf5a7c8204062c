// Bringing a configuration file's formats into the open book: the file is
// read and its entries offered with a checkbox each; the chosen ones are
// posted one after another, so one refused format does not stop the rest and
// the counts follow the file's order.
import { failureText } from '../lib/failureText';
import { readFileAsText } from '../lib/files';
import { entryBody, parseConfigFile, type ConfigEntry } from '../lib/configFiles';
import { useImports, type ImportsStore } from './imports.svelte';

export interface ConfigItem {
  config: ConfigEntry;
  selected: boolean;
}

type ProfileLists = Pick<ImportsStore, 'createProfile' | 'createPdfProfile' | 'fetchProfiles' | 'fetchPdfProfiles'>;

export class ConfigImportStore {
  visible = $state(false);
  items = $state<ConfigItem[]>([]);
  fileError = $state('');
  importing = $state(false);
  result = $state('');

  constructor(
    private readonly lists: () => ProfileLists = useImports,
    private readonly readText: (file: Blob) => Promise<string> = readFileAsText,
  ) {}

  async openWithFile(file: Blob): Promise<void> {
    this.fileError = '';
    this.result = '';
    this.items = [];
    let text: string;
    try {
      text = await this.readText(file);
    } catch {
      this.fileError = 'That file could not be read.';
      this.visible = true;
      return;
    }
    const parsed = parseConfigFile(text);
    if ('error' in parsed) {
      this.fileError = parsed.error;
    } else {
      this.items = parsed.configs.map((config) => ({ config, selected: true }));
      const n = parsed.skipped;
      if (n > 0) this.fileError = `${n} entr${n === 1 ? 'y' : 'ies'} in that file couldn't be read and will be skipped.`;
    }
    this.visible = true;
  }

  toggleItem(index: number): void {
    const item = this.items[index];
    if (item) item.selected = !item.selected;
  }

  setAllSelected(selected: boolean): void {
    for (const item of this.items) item.selected = selected;
  }

  async confirmImport(): Promise<void> {
    if (this.importing) return;
    this.importing = true;
    const lists = this.lists();
    let csv = 0;
    let pdf = 0;
    const failures: string[] = [];
    for (const { config, selected } of this.items) {
      if (!selected) continue;
      try {
        if (config.type === 'csv-import-profile') {
          await lists.createProfile(entryBody(config));
          csv++;
        } else {
          await lists.createPdfProfile(entryBody(config));
          pdf++;
        }
      } catch (err) {
        failures.push(`"${config.name}": ${failureText(err, 'failed to import')}`);
      }
    }
    // The posts are made whatever this reload brings: a failed reload leaves
    // the lists as the posts' own answers made them, and the result stands.
    await Promise.allSettled([lists.fetchProfiles(), lists.fetchPdfProfiles()]);
    this.importing = false;
    this.items = [];
    this.result = `Imported ${csv} CSV profile(s) and ${pdf} PDF profile(s).`;
    this.fileError = failures.length > 0 ? `${failures.length} failed: ${failures.join('; ')}` : '';
  }

  close(): void {
    this.visible = false;
    this.items = [];
    this.fileError = '';
    this.importing = false;
    this.result = '';
  }
}

let instance: ConfigImportStore | undefined;

export function useConfigImport(): ConfigImportStore {
  return (instance ??= new ConfigImportStore());
}
