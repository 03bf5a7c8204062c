// Short texts of the security and members sections: a browser's label from
// its user agent, a sign-in outcome's badge, how many recovery codes left
// counts as few, and which actions a member's row offers.

const browsers: readonly [marker: string, name: string][] = [
  ['Firefox', 'Firefox'],
  ['Edg', 'Edge'],
  ['Chrome', 'Chrome'],
  ['Safari', 'Safari'],
  ['OPR', 'Opera'],
];

const systems: readonly [test: (ua: string) => boolean, name: string][] = [
  [(ua) => ua.includes('Windows'), 'Windows'],
  [(ua) => ua.includes('Mac OS X') || ua.includes('Macintosh'), 'macOS'],
  [(ua) => ua.includes('Android'), 'Android'],
  [(ua) => ua.includes('iPhone') || ua.includes('iPad'), 'iOS'],
  [(ua) => ua.includes('Linux'), 'Linux'],
];

/** The browser whose marker, followed by "/" and a version, stands first in the text. */
function browserName(ua: string): string {
  let best = { at: Infinity, name: '' };
  for (const [marker, name] of browsers) {
    const m = new RegExp(marker + '/[\\d.]+').exec(ua);
    if (m && m.index < best.at) best = { at: m.index, name };
  }
  return best.name;
}

/**
 * "Browser on System", or the one of the two found; else the first `cut`
 * characters of the text. A missing agent reads `missing`.
 */
export function browserLabel(ua: string | undefined | null, cut: number, missing: string): string {
  if (!ua) return missing;
  const browser = browserName(ua);
  const system = systems.find(([test]) => test(ua))?.[1] ?? '';
  if (browser && system) return `${browser} on ${system}`;
  return browser || system || ua.slice(0, cut);
}

/** The label in the security section's tables. */
export const sessionBrowser = (ua: string | undefined | null) => browserLabel(ua, 60, 'Unknown browser');
/** The label in a sign-in history table. */
export const historyBrowser = (ua: string | undefined | null) => browserLabel(ua, 40, '—');

export type Tone = 'ok' | 'bad' | 'warn' | 'info';

const outcomes: Record<string, { label: string; tone: Tone }> = {
  password_ok: { label: 'Password accepted', tone: 'ok' },
  password_failed: { label: 'Wrong password', tone: 'bad' },
  factor_ok: { label: 'Code accepted', tone: 'ok' },
  factor_failed: { label: 'Wrong code', tone: 'bad' },
  recovery_used: { label: 'Recovery code used', tone: 'warn' },
  unknown_account: { label: 'Unknown account', tone: 'bad' },
  factor_cleared_by_admin: { label: 'Second factor cleared by admin', tone: 'info' },
  oidc_ok: { label: 'Signed in via identity provider', tone: 'ok' },
  oidc_failed: { label: 'Identity provider sign-in refused', tone: 'bad' },
  disabled_by_admin: { label: 'Access revoked by admin', tone: 'info' },
  enabled_by_admin: { label: 'Access restored by admin', tone: 'info' },
  signin_refused_disabled: { label: 'Refused — account disabled', tone: 'bad' },
  signin_paused: { label: 'Sign-ins paused — too many wrong passwords', tone: 'warn' },
};

/** The badge of a sign-in outcome; one not known here shows as it came, neutral. */
export function outcomeBadge(outcome: string): { label: string; tone: Tone } {
  return Object.hasOwn(outcomes, outcome) ? outcomes[outcome] : { label: outcome, tone: 'info' };
}

/** Few enough recovery codes left to show the count in the warning colour. */
export const fewCodesLeft = (n: number) => n <= 2;

export type MemberStatus = 'active' | 'pending' | 'disabled';

/** An action of a member's row: absent, or shown and whether it is disabled. */
export type Offer = 'absent' | 'disabled' | 'enabled';

export interface MemberActions {
  role: Offer;
  reset: Offer;
  clearFactor: Offer;
  /** A disabled member is enabled again at once; anyone else is disabled after a question. */
  access: { action: 'enable' | 'disable'; offer: Offer };
  withdraw: Offer;
}

/** What a member's row offers: nothing that acts on the viewer's own account, nothing while an action runs on it. */
export function memberActions(status: MemberStatus | string, own: boolean, busy: boolean): MemberActions {
  const offer = (blocked: boolean): Offer => (blocked || busy ? 'disabled' : 'enabled');
  const disabled = status === 'disabled';
  return {
    role: offer(own),
    reset: disabled ? 'absent' : offer(own),
    clearFactor: offer(own),
    access: disabled ? { action: 'enable', offer: offer(false) } : { action: 'disable', offer: offer(own) },
    withdraw: status === 'pending' ? offer(false) : 'absent',
  };
}
