// The settings page's frame: which sections exist, in which order, who sees
// which, the contents list's own order, and the page's small value rules (the
// content-width field and the date-format examples).
import { formatDate } from './date';
import type { DateFormat } from '../stores/settings.svelte';
import { sidebarMinWidthPx } from '../stores/layoutUi.svelte';

export interface SettingsSection {
  id: string;
  label: string;
  note: string;
  always: boolean;
  desktopOnly?: boolean;
  serverOnly?: boolean;
  adminOnly?: boolean;
}

/** Every section, in page order. */
export const settingsSections: readonly SettingsSection[] = [
  { id: 'appearance', label: 'Appearance', note: 'Theme, income and expense colours, date format, and sidebar layout.', always: true },
  { id: 'notifications', label: 'Notifications', note: 'Choose how reminders reach you, and see what is due or was emailed.', always: true },
  {
    id: 'passphrase-email',
    label: 'Passphrase & email server',
    note: 'Set the passphrase this app asks for at launch, and the mail server it sends through.',
    always: false,
  },
  { id: 'phones', label: 'Phones', note: 'Connect the phone app to record receipts straight into this desktop.', always: false, desktopOnly: true },
  { id: 'security', label: 'Security', note: 'Where you are signed in, your password, second factors and recent sign-ins.', always: false, serverOnly: true },
  {
    id: 'members',
    label: 'Members',
    note: 'Who shares this household, invitations, roles, and recent sign-in attempts.',
    always: false,
    serverOnly: true,
    adminOnly: true,
  },
  { id: 'feedback', label: 'Feedback', note: 'Crash reports: whether they are sent, and every one that was.', always: true },
  {
    id: 'simplefin',
    label: 'Bank connection (SimpleFIN)',
    note: 'Pull new transactions from your bank and card accounts with one click, no files.',
    always: true,
  },
  { id: 'importing', label: 'Importing', note: "Whether accepting a statement's transactions also reconciles them.", always: true },
  {
    id: 'import-profiles',
    label: 'Import Profiles',
    note: 'Saved column mappings so a repeat export from the same bank skips remapping. Also exports and imports these settings themselves.',
    always: true,
  },
  {
    id: 'assignment-rules',
    label: 'Envelope Assignment Rules',
    note: 'Payee patterns that pick an envelope automatically, plus rules suggested from what you have already categorised.',
    always: true,
  },
];

/** The contents list's order: Feedback comes last there. */
const contentsOrder = [
  'appearance',
  'notifications',
  'passphrase-email',
  'phones',
  'security',
  'members',
  'simplefin',
  'importing',
  'import-profiles',
  'assignment-rules',
  'feedback',
];

export interface Viewer {
  desktop: boolean;
  admin: boolean;
  /** The desktop passphrase lock applies to this installation. */
  lockApplies: boolean;
}

export function sectionShown(s: SettingsSection, v: Viewer): boolean {
  if (s.desktopOnly) return v.desktop;
  if (s.serverOnly) return !v.desktop && (!s.adminOnly || v.admin);
  return s.always || v.lockApplies;
}

/** The sections this viewer sees among those that have content, in page order and in contents order. */
export function visibleSections(v: Viewer, built: ReadonlySet<string>): { page: SettingsSection[]; contents: SettingsSection[] } {
  const page = settingsSections.filter((s) => built.has(s.id) && sectionShown(s, v));
  const contents = [...page].sort((a, b) => contentsOrder.indexOf(a.id) - contentsOrder.indexOf(b.id));
  return { page, contents };
}

export const contentMinWidthFloor = 320;

/** The stored width for what the field holds when committed; none keeps the stored value. */
export function committedWidth(field: string | number): number | null {
  const n = Number(field);
  if (!Number.isFinite(n)) return null;
  return Math.max(contentMinWidthFloor, Math.round(n));
}

/**
 * The content-width field's hint. A window narrower than this width and the
 * narrowest sidebar together (a phone's) has the sidebar over the page and the
 * content area as wide as the window allows, so there the minimum does not hold.
 */
export function contentWidthHint(minWidthPx: number, narrowWindow: boolean): string {
  const narrowBelow = `${minWidthPx + sidebarMinWidthPx} pixels (this width and the narrowest sidebar together)`;
  if (narrowWindow) {
    return (
      `This window is narrower than ${narrowBelow}, so the sidebar opens over the page and the content area fits the window, however narrow. ` +
      "On a wider window the main content area won't shrink narrower than this; below it, the page scrolls horizontally instead of squeezing content."
    );
  }
  return (
    "The main content area resizes with the browser window, but won't shrink narrower than this. Below it, the page scrolls horizontally instead of squeezing content. " +
    `On a window narrower than ${narrowBelow}, such as a phone's, the sidebar opens over the page instead and the content area fits the window.`
  );
}

/** "e.g. " and the sample date written in the format's order. */
export function dateExample(format: DateFormat, sample: string): string {
  return 'e.g. ' + formatDate(sample, format);
}
