// Removes personal data from free text before it is kept in the error ring or
// put into a report. The same ordered rule table runs on the server; both
// sides pass the same test vectors.

export type ScrubKind = 'keep' | 'token' | 'email' | 'path' | 'ip' | 'amount' | 'account' | 'code';

export interface ScrubSpan {
  kind: ScrubKind;
  start: number;
  end: number;
}

export interface ScrubResult {
  text: string;
  removed: Partial<Record<Exclude<ScrubKind, 'keep'>, number>>;
  total: number;
}

interface Rule {
  kind: ScrubKind;
  re: RegExp;
  valueAfterGroups: 0 | 2;
  accept?: (matched: string) => boolean;
}

const uuidExact = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;
const hasLetter = (s: string) => /[A-Za-z]/.test(s);
const hasDigit = (s: string) => /[0-9]/.test(s);
const tokenLike = (s: string) => !uuidExact.test(s) && hasLetter(s) && hasDigit(s);
const notVersion = (s: string) => {
  const stripped = s.replace(/^[()-]+/, '').replace(/[()-]+$/, '');
  return stripped.split('.').length - 1 === 1;
};

function rule(kind: ScrubKind, pattern: string, opts: { ci?: boolean; groups?: 0 | 2; accept?: (s: string) => boolean } = {}): Rule {
  return { kind, re: new RegExp(pattern, opts.ci ? 'gi' : 'g'), valueAfterGroups: opts.groups ?? 0, accept: opts.accept };
}

const rules: Rule[] = [
  rule('keep', String.raw`\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b`),
  rule('token', String.raw`https?://[^\s/@:]+:[^\s/@]+@[^\s"'<>]+`),
  rule('token', String.raw`[A-Za-z0-9_+-]{32,}=*`, { accept: tokenLike }),
  rule('email', String.raw`[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}`),
  rule('path', String.raw`(?:/Users|/home)/[^/\s"']+(?:/[^\s"']*)?|[A-Za-z]:\\Users\\[^\\\s"']+(?:\\[^\s"']*)?`),
  rule('ip', String.raw`\b(?:\d{1,3}\.){3}\d{1,3}\b`),
  rule('ip', String.raw`\b(?:[0-9A-Fa-f]{1,4}:){4,7}[0-9A-Fa-f]{1,4}\b|(?:[0-9A-Fa-f]{1,4})?::(?:[0-9A-Fa-f]{1,4}:){0,5}[0-9A-Fa-f]{1,4}\b`),
  rule('amount', String.raw`\b([A-Za-z_]*(?:amount|balance|cents|total|price)[A-Za-z_]*)("?\s*[:=]\s*"?)(-?\$?\d(?:[\d,]*\d)?(?:\.\d+)?)`, { ci: true, groups: 2 }),
  rule('amount', String.raw`\(?-?\$\s?\d(?:[\d,]*\d)?(?:\.\d{1,2})?\)?-?`),
  rule('amount', String.raw`\(?-?\b\d{1,3}(?:,\d{3})+(?:\.\d{2})?\)?-?`),
  rule('amount', String.raw`\(?-?\b\d+\.\d{2}(?:\.\d+)?\b\)?-?`, { accept: notVersion }),
  rule('account', String.raw`(?:[Xx*•]{2,}[ -]?){1,4}\d{2,4}\b|(?:\.\.\.|…)\d{4}\b`),
  rule('account', String.raw`\b(account|acct|card|routing)(\s*(?:number|num|no\.?)?\s*[:#]?\s*)(\d[\d -]{2,}\d)`, { ci: true, groups: 2 }),
  rule('account', String.raw`\b((?:ending(?:\s+in)?|last\s+four|last\s*4))(\s*:?\s*)(\d{4})\b`, { ci: true, groups: 2 }),
  rule('account', String.raw`#\s?\d{4,}\b`),
  rule('account', String.raw`\b\d{4}[ -]\d{4}[ -]\d{4}[ -]\d{1,4}\b`),
  rule('account', String.raw`\b\d{9,}\b`),
  rule('code', String.raw`\b\d{6}\b|\b\d{8}\b`),
  rule('code', String.raw`\b[a-z2-7]{5}-[a-z2-7]{5}\b`, { accept: hasDigit }),
];

function find(text: string): ScrubSpan[] {
  const taken: ScrubSpan[] = [];
  for (const r of rules) {
    for (const m of text.matchAll(r.re)) {
      if (r.accept && !r.accept(m[0])) continue;
      let start = m.index;
      for (let g = 1; g <= r.valueAfterGroups; g++) start += m[g]?.length ?? 0;
      const end = m.index + m[0].length;
      if (start >= end) continue;
      if (taken.some((t) => start < t.end && t.start < end)) continue;
      taken.push({ kind: r.kind, start, end });
    }
  }
  return taken.sort((a, b) => a.start - b.start);
}

/** The spans that scrub() would replace ("keep" spans left out). */
export function scrubSpans(text: string): ScrubSpan[] {
  return find(text).filter((s) => s.kind !== 'keep');
}

export function scrub(text: string): ScrubResult {
  const result: ScrubResult = { text: '', removed: {}, total: 0 };
  if (!text) return result;
  let last = 0;
  let out = '';
  for (const s of find(text)) {
    if (s.kind === 'keep') continue;
    out += text.slice(last, s.start) + '[' + s.kind + ']';
    const kind = s.kind as Exclude<ScrubKind, 'keep'>;
    result.removed[kind] = (result.removed[kind] ?? 0) + 1;
    result.total++;
    last = s.end;
  }
  result.text = out + text.slice(last);
  return result;
}

const uuidSegment = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;

/** A request path with every UUID or all-digit segment replaced by ":id". */
export function routeTemplate(path: string): string {
  const cut = path.search(/[?#]/);
  const p = cut >= 0 ? path.slice(0, cut) : path;
  return p
    .split('/')
    .map((seg) => (uuidSegment.test(seg) || /^[0-9]+$/.test(seg) ? ':id' : seg))
    .join('/');
}
