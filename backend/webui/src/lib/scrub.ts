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

/** One match of a rule: where it starts, its text and its capture groups. */
interface Match {
  index: number;
  text: string;
  groups: (string | undefined)[];
}

interface Rule {
  kind: ScrubKind;
  re: RegExp;
  valueAfterGroups: 0 | 2;
  accept?: (matched: string) => boolean;
  /**
   * A hand-written matcher that finds exactly the matches of `re` (leftmost
   * first, each search resuming at the end of the previous match) in linear
   * time, for patterns on which the browser's backtracking engine is slow.
   */
  scan?: (text: string) => Iterable<Match>;
}

const uuidExact = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;
const hasLetter = (s: string) => /[A-Za-z]/.test(s);
const hasDigit = (s: string) => /[0-9]/.test(s);
const tokenLike = (s: string) => !uuidExact.test(s) && hasLetter(s) && hasDigit(s);
const notVersion = (s: string) => {
  const stripped = s.replace(/^[()-]+/, '').replace(/[()-]+$/, '');
  return stripped.split('.').length - 1 === 1;
};

function rule(
  kind: ScrubKind,
  pattern: string,
  opts: {
    ci?: boolean;
    /** The pattern names Unicode classes (\p{...}): it runs in the engine's Unicode mode. */
    unicode?: boolean;
    groups?: 0 | 2;
    accept?: (s: string) => boolean;
    scan?: (text: string) => Iterable<Match>;
  } = {},
): Rule {
  const flags = 'g' + (opts.ci ? 'i' : '') + (opts.unicode ? 'u' : '');
  return { kind, re: new RegExp(pattern, flags), valueAfterGroups: opts.groups ?? 0, accept: opts.accept, scan: opts.scan };
}

const isAsciiDigit = (c: string | undefined) => c !== undefined && c >= '0' && c <= '9';
const isAsciiLetter = (c: string | undefined) => c !== undefined && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
const isWordChar = (c: string | undefined) => isAsciiDigit(c) || isAsciiLetter(c) || c === '_';
const isMaskChar = (c: string | undefined) => c === 'x' || c === 'X' || c === '*' || c === '•';

function runEnd(text: string, from: number, inRun: (c: string | undefined) => boolean): number {
  let i = from;
  while (i < text.length && inRun(text[i])) i++;
  return i;
}

/**
 * The end of `(?:[Xx*•]{2,}[ -]?){1,4}\d{2,4}\b` matched at `start`, whose
 * mask run ends at `firstRunEnd`, or -1. A chunk ends either at a separator or
 * inside a run, and the digits must follow the last chunk directly, so the
 * chunks must cover whole runs joined by single separators: at most four runs
 * of at least two mask characters each, then one run of two to four digits
 * followed by no word character.
 */
function maskedEnd(text: string, start: number, firstRunEnd: number): number {
  if (firstRunEnd - start < 2) return -1;
  let pos = firstRunEnd;
  for (let runs = 1; ; runs++) {
    const afterSeparator = text[pos] === ' ' || text[pos] === '-' ? pos + 1 : pos;
    if (isAsciiDigit(text[afterSeparator])) {
      const end = runEnd(text, afterSeparator, isAsciiDigit);
      const digits = end - afterSeparator;
      return digits >= 2 && digits <= 4 && !isWordChar(text[end]) ? end : -1;
    }
    if (runs === 4 || afterSeparator === pos || !isMaskChar(text[afterSeparator])) return -1;
    pos = runEnd(text, afterSeparator, isMaskChar);
    if (pos - afterSeparator < 2) return -1;
  }
}

/** "..." or "…" followed by exactly four digits and no word character: the end, or -1. */
function ellipsisEnd(text: string, start: number): number {
  const digitsAt = text.startsWith('...', start) ? start + 3 : text[start] === '…' ? start + 1 : -1;
  if (digitsAt < 0) return -1;
  const end = runEnd(text, digitsAt, isAsciiDigit);
  return end - digitsAt === 4 && !isWordChar(text[end]) ? end : -1;
}

/** The masked-account rule, without the backtracking its nested repetition costs. */
function* maskedAccountMatches(text: string): Generator<Match> {
  let p = 0;
  while (p < text.length) {
    if (isMaskChar(text[p])) {
      // Every start inside one mask run sees the same runs after it, so the
      // run either matches from its first character or not at all.
      const firstRunEnd = runEnd(text, p, isMaskChar);
      const end = maskedEnd(text, p, firstRunEnd);
      if (end < 0) {
        p = firstRunEnd;
        continue;
      }
      yield { index: p, text: text.slice(p, end), groups: [] };
      p = end;
      continue;
    }
    const end = ellipsisEnd(text, p);
    if (end < 0) {
      p++;
      continue;
    }
    yield { index: p, text: text.slice(p, end), groups: [] };
    p = end;
  }
}

// The e-mail rule's classes, on whole code points (a letter outside the
// basic plane is two UTF-16 units).
const letterOrMark = /^[\p{L}\p{M}]$/u;
const letterMarkOrNumber = /^[\p{L}\p{M}\p{N}]$/u;
const idnaLabelChar = /^[A-Za-z0-9-]$/;
const isLocalChar = (c: string) => letterMarkOrNumber.test(c) || '._%+-'.includes(c);
const isDomainChar = (c: string) => letterMarkOrNumber.test(c) || c === '.' || c === '-';

/** The end of the run of code points from `from` for which `inRun` holds. */
function codePointRunEnd(text: string, from: number, inRun: (c: string) => boolean): number {
  let i = from;
  while (i < text.length) {
    const cp = text.codePointAt(i) as number;
    const c = String.fromCodePoint(cp);
    if (!inRun(c)) break;
    i += c.length;
  }
  return i;
}

/** The end of `[\p{L}\p{M}]{2,}` at `from`, or -1. */
function lettersEnd(text: string, from: number): number {
  const end = codePointRunEnd(text, from, (c) => letterOrMark.test(c));
  const first = end > from ? String.fromCodePoint(text.codePointAt(from) as number).length : 0;
  return end > from + first ? end : -1;
}

/** The end of `[Xx][Nn]--[A-Za-z0-9-]+` at `from`, or -1. */
function idnaEnd(text: string, from: number): number {
  if (text.slice(from, from + 4).toLowerCase() !== 'xn--') return -1;
  const end = runEnd(text, from + 4, (c) => c !== undefined && idnaLabelChar.test(c));
  return end > from + 4 ? end : -1;
}

/**
 * The end of `@[\p{L}\p{M}\p{N}.-]+\.(?:[Xx][Nn]--[A-Za-z0-9-]+|[\p{L}\p{M}]{2,})`
 * after the "@" at `at`, or -1: the last dot of the domain run that has a
 * character before it and a top-level domain after it (its IDNA form first,
 * else two letters or more), then all of that domain.
 */
function domainEnd(text: string, at: number): number {
  const first = at + 1;
  const end = codePointRunEnd(text, first, isDomainChar);
  for (let dot = end - 2; dot > first; dot--) {
    if (text[dot] !== '.') continue;
    const tld = idnaEnd(text, dot + 1);
    if (tld >= 0) return tld;
    const letters = lettersEnd(text, dot + 1);
    if (letters >= 0) return letters;
  }
  return -1;
}

/** The e-mail rule in one pass: each start in a run of local characters meets the same "@". */
function* emailMatches(text: string): Generator<Match> {
  let p = 0;
  while (p < text.length) {
    const c = String.fromCodePoint(text.codePointAt(p) as number);
    if (!isLocalChar(c)) {
      p += c.length;
      continue;
    }
    const local = codePointRunEnd(text, p, isLocalChar);
    const end = text[local] === '@' ? domainEnd(text, local) : -1;
    if (end < 0) {
      p = local;
      continue;
    }
    yield { index: p, text: text.slice(p, end), groups: [] };
    p = end;
  }
}

function* regexMatches(re: RegExp, text: string): Generator<Match> {
  for (const m of text.matchAll(re)) yield { index: m.index, text: m[0], groups: m.slice(1) };
}

/** Every match of a rule, in order (exported for the tests that hold the scanners to their patterns). */
export function ruleMatches(index: number, text: string): Match[] {
  const r = rules[index];
  return [...(r.scan ? r.scan(text) : regexMatches(r.re, text))];
}

/** The same matches by the pattern alone, whatever it costs. */
export function patternMatches(index: number, text: string): Match[] {
  return [...regexMatches(rules[index].re, text)];
}

const rules: Rule[] = [
  rule('keep', String.raw`\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b`),
  rule('token', String.raw`https?://[^\s/@:]+:[^\s/@]+@[^\s"'<>]+`),
  rule('token', String.raw`[A-Za-z0-9_+-]{32,}=*`, { accept: tokenLike }),
  // Letters of any script in the local part and the domain (internationalised
  // addresses), and a top-level domain in its IDNA form (xn--...).
  rule('email', String.raw`[\p{L}\p{M}\p{N}._%+-]+@[\p{L}\p{M}\p{N}.-]+\.(?:[Xx][Nn]--[A-Za-z0-9-]+|[\p{L}\p{M}]{2,})`, {
    unicode: true,
    scan: emailMatches,
  }),
  rule('path', String.raw`(?:/Users|/home)/[^/\s"']+(?:/[^\s"']*)?|[A-Za-z]:\\Users\\[^\\\s"']+(?:\\[^\s"']*)?`),
  rule('ip', String.raw`\b(?:\d{1,3}\.){3}\d{1,3}\b`),
  rule('ip', String.raw`\b(?:[0-9A-Fa-f]{1,4}:){4,7}[0-9A-Fa-f]{1,4}\b|(?:[0-9A-Fa-f]{1,4})?::(?:[0-9A-Fa-f]{1,4}:){0,5}[0-9A-Fa-f]{1,4}\b`),
  rule('amount', String.raw`\b([A-Za-z_]*(?:amount|balance|cents|total|price)[A-Za-z_]*)("?\s*[:=]\s*"?)(-?\$?\d(?:[\d,]*\d)?(?:\.\d+)?)`, { ci: true, groups: 2 }),
  rule('amount', String.raw`\(?-?\$\s?\d(?:[\d,]*\d)?(?:\.\d{1,2})?\)?-?`),
  rule('amount', String.raw`\(?-?\b\d{1,3}(?:,\d{3})+(?:\.\d{2})?\)?-?`),
  rule('amount', String.raw`\(?-?\b\d+\.\d{2}(?:\.\d+)?\b\)?-?`, { accept: notVersion }),
  rule('account', String.raw`(?:[Xx*•]{2,}[ -]?){1,4}\d{2,4}\b|(?:\.\.\.|…)\d{4}\b`, { scan: maskedAccountMatches }),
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
    for (const m of r.scan ? r.scan(text) : regexMatches(r.re, text)) {
      if (r.accept && !r.accept(m.text)) continue;
      let start = m.index;
      for (let g = 0; g < r.valueAfterGroups; g++) start += m.groups[g]?.length ?? 0;
      const end = m.index + m.text.length;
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
