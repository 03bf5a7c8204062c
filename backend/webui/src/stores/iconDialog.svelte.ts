// The change-icon dialog: an address to fetch an icon from, or an image file.
import { ApiError } from '../lib/api';
import { readFileAsBase64 } from '../lib/files';
import { useAccounts, type AccountsStore } from './accounts.svelte';
import { useEnvelopes, type EnvelopesStore } from './envelopes.svelte';

export type IconKind = 'account' | 'envelope' | 'stack' | 'institution';

export interface IconDialogState {
  visible: boolean;
  kind: IconKind;
  id: string;
  name: string;
  url: string;
  saving: boolean;
  error: string;
}

export function iconErrorMessage(err: unknown, fallback: string): string {
  if (err instanceof ApiError) return err.message;
  if (err instanceof Error && err.message) return `${fallback} (${err.message})`;
  return fallback;
}

/** An image by its type, or an SVG by its name (browsers often give SVG files no type). */
export function isImageFile(file: { name: string; type: string }): boolean {
  return file.type.startsWith('image/') || file.name.toLowerCase().endsWith('.svg');
}

export class IconDialogStore {
  state = $state<IconDialogState>({ visible: false, kind: 'account', id: '', name: '', url: '', saving: false, error: '' });

  constructor(
    private readonly accounts: () => AccountsStore = useAccounts,
    private readonly envelopes: () => EnvelopesStore = useEnvelopes,
  ) {}

  open(kind: IconKind, id: string, name: string): void {
    this.state = { visible: true, kind, id, name, url: '', saving: false, error: '' };
  }

  close(): void {
    if (!this.state.saving) this.state.visible = false;
  }

  errorMessage = iconErrorMessage;

  async submit(): Promise<void> {
    const url = this.state.url.trim();
    if (!url) {
      this.state.error = 'Enter a website or image address';
      return;
    }
    await this.run('Couldn\'t fetch an icon from that address', async () => {
      const { kind, id, name } = this.state;
      if (kind === 'account') await this.accounts().setAccountIcon(id, url);
      else if (kind === 'envelope') await this.envelopes().setEnvelopeIcon(id, url);
      else if (kind === 'stack') await this.envelopes().setStackIcon(id, url);
      else await this.accounts().setInstitutionIcon(name, url);
    });
  }

  async uploadFile(file: File): Promise<void> {
    if (!isImageFile(file)) {
      this.state.error = 'Drop or choose an image file (PNG, JPEG, GIF or SVG)';
      return;
    }
    await this.run('Couldn\'t use that image', async () => {
      const data = await readFileAsBase64(file);
      const { kind, id, name } = this.state;
      if (kind === 'account') await this.accounts().uploadAccountIcon(id, data);
      else if (kind === 'envelope') await this.envelopes().uploadEnvelopeIcon(id, data);
      else if (kind === 'stack') await this.envelopes().uploadStackIcon(id, data);
      else await this.accounts().uploadInstitutionIcon(name, data);
    });
  }

  private async run(fallback: string, work: () => Promise<void>): Promise<void> {
    this.state.error = '';
    this.state.saving = true;
    try {
      await work();
      this.state.visible = false;
    } catch (err) {
      this.state.error = iconErrorMessage(err, fallback);
    } finally {
      this.state.saving = false;
    }
  }
}

let instance: IconDialogStore | undefined;

export function useIconDialog(): IconDialogStore {
  return (instance ??= new IconDialogStore());
}
