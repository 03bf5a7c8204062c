// The page's side of the desktop shell. Inside the shell's windows every page
// gets one injected global object (named by SHELL_OBJECT_NAME, the same name
// the shell uses) through which it reaches the few native operations the
// shell admits; in a plain browser there is no such object and everything
// here falls back to the browser, or to nothing.
//
// The object, as the shell injects it (each group present only where the
// shell admits it):
//   updater.check()                      → an update handle, or null when no newer release
//     handle: { version, notes?, manifest (the release manifest as read), downloadAndInstall() }
//   process.relaunch()                   → restarts the shell
//   opener.openUrl(address)              → opens an address of the product web site outside the shell
//   windows.getByLabel(label)            → a window handle { unminimize(), setFocus() }, or null
//   windows.create(label, options)       → a new web-view window; options { url, title, width, height, minWidth, minHeight }
import { useAuth } from '../stores/auth.svelte';

export const SHELL_OBJECT_NAME = '__ZORVANE_SHELL__';

export interface ShellWindow {
  unminimize(): Promise<void>;
  setFocus(): Promise<void>;
}

export interface ShellWindowOptions {
  url: string;
  title: string;
  width: number;
  height: number;
  minWidth: number;
  minHeight: number;
}

export interface ShellUpdate {
  version: string;
  notes?: string | null;
  manifest?: Record<string, unknown> | null;
  downloadAndInstall(): Promise<void>;
}

export interface ShellObject {
  updater?: { check(): Promise<ShellUpdate | null | undefined> };
  process?: { relaunch(): Promise<void> };
  opener?: { openUrl(address: string): Promise<void> };
  windows?: {
    getByLabel(label: string): Promise<ShellWindow | null | undefined>;
    create(label: string, options: ShellWindowOptions): Promise<unknown>;
  };
}

export const UPDATE_CHECK_INTERVAL_MS = 86_400_000;
export const NOTES_LIMIT = 2000;
export const HELP_WINDOW = { label: 'help', path: '/help/window', title: 'Zorvane Help', width: 900, height: 820, minWidth: 480, minHeight: 400 };
export const HELP_POPUP = { name: 'zorv-help', features: 'popup,width=900,height=820' };

/** The shell's object, or none outside the shell (also where there is no window at all). */
export function shellBridge(): ShellObject | undefined {
  if (typeof window === 'undefined') return undefined;
  const shell = (window as unknown as Record<string, unknown>)[SHELL_OBJECT_NAME];
  return shell && typeof shell === 'object' ? (shell as ShellObject) : undefined;
}

/**
 * Opens an address outside this page; true when it was opened. The shell opens
 * only addresses of the product web site; a browser opens a new browsing
 * context that gets no access back to this page.
 */
export async function openExternal(address: string): Promise<boolean> {
  const opener = shellBridge()?.opener;
  if (opener) {
    try {
      await opener.openUrl(address);
      return true;
    } catch {
      return false;
    }
  }
  const opened = window.open('about:blank', '_blank');
  if (!opened) return false;
  opened.opener = null;
  opened.location.replace(address);
  return true;
}

/** The download page of the product web site: the site address without trailing "/" plus "/download". */
export function downloadLink(siteUrl: string | undefined | null): string | undefined {
  const site = (siteUrl ?? '').replace(/\/+$/, '');
  return site ? site + '/download' : undefined;
}

/** The product web site's links, following the server's configuration. */
export function siteLinks(): { readonly download: string | undefined } {
  const auth = useAuth();
  return {
    get download() {
      return downloadLink(auth.config?.siteUrl);
    },
  };
}

/**
 * Opens the help manual in its own window, or brings that window back. Inside
 * the shell a failure to find or focus the window reaches the caller.
 */
export async function openHelpWindow(): Promise<void> {
  const url = new URL(HELP_WINDOW.path, window.location.origin).href;
  const windows = shellBridge()?.windows;
  if (windows) {
    const existing = await windows.getByLabel(HELP_WINDOW.label);
    if (existing) {
      await existing.unminimize().catch(() => undefined);
      await existing.setFocus();
      return;
    }
    const { label, title, width, height, minWidth, minHeight } = HELP_WINDOW;
    void windows.create(label, { url, title, width, height, minWidth, minHeight }).catch(() => undefined);
    return;
  }
  window.open(url, HELP_POPUP.name, HELP_POPUP.features)?.focus();
}

/** A newer release, as the update card offers it. */
export interface UpdateOffer {
  version: string;
  notes: string;
  important: boolean;
  update: ShellUpdate;
}

export function updaterAvailable(): boolean {
  return !!shellBridge()?.updater;
}

/** The offer of the shell's handle: notes cut to their limit; important only when the manifest says exactly true. */
export function offerOf(update: ShellUpdate): UpdateOffer {
  return {
    version: update.version,
    notes: (update.notes ?? '').slice(0, NOTES_LIMIT),
    important: update.manifest?.['important'] === true,
    update,
  };
}

/** Asks the shell for a newer release; none outside the shell or when there is none. Fails when the check fails. */
export async function checkForUpdate(): Promise<UpdateOffer | null> {
  const updater = shellBridge()?.updater;
  if (!updater) return null;
  const update = await updater.check();
  return update ? offerOf(update) : null;
}

/** Downloads and installs, then relaunches (on Windows the shell ends during the install). */
export async function installUpdate(offer: UpdateOffer): Promise<void> {
  await offer.update.downloadAndInstall();
  await shellBridge()?.process?.relaunch();
}

/** The shell's answer to every updater call in a build made without an update address and key. */
export const UPDATES_OFF = 'updates are off for this build';
export const UPDATES_OFF_NOTED_KEY = 'zorv.updatesOffNoted';

/** True when a failed check means this build has updates off. */
export function updatesOff(err: unknown): boolean {
  return err instanceof Error && err.message === UPDATES_OFF;
}

export interface OfferState {
  offer: UpdateOffer | null;
  putOff: boolean;
}

/** A check's result: a different version clears "Later"; the result replaces the offer (nothing removes it). */
export function afterCheck(state: OfferState, result: UpdateOffer | null): OfferState {
  const putOff = result && result.version !== state.offer?.version ? false : state.putOff;
  return { offer: result, putOff };
}

/** The card shows an offer unless it was put off; an important one cannot be put off. */
export function cardShown(state: OfferState): boolean {
  return !!state.offer && (!state.putOff || state.offer.important);
}

/** The card's primary button: installing, or for a package-managed installation the download page when there is one. */
export function primaryAction(installKind: string | undefined, download: string | undefined): 'install' | 'download' | null {
  if (installKind !== 'deb') return 'install';
  return download ? 'download' : null;
}
