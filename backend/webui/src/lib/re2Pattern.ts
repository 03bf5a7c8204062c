// The one place the browser compiles a statement pattern. Import profiles
// store RE2 patterns, which the server reads; the browser evaluates the same
// texts for counts, highlights and previews, so it must read them as RE2
// does. The pattern is rewritten into an equivalent JavaScript expression
// (compiled with the `u` flag, so it works on code points as RE2 does):
//
// - `\s` is RE2's tab, line feed, form feed, carriage return and space only;
//   the browser's own `\s` also takes U+00A0 and the other Unicode spaces,
//   which statement texts carry. `\S` (also inside classes) is its complement.
// - `\A` and `\z` are the start and the end of the whole text, also where `^`
//   and `$` match at line breaks.
// - `.` takes anything but a line feed (the browser's also refuses \r, U+2028
//   and U+2029); in multi-line mode `^` and `$` stand only beside a line feed.
// - Any ASCII punctuation may be escaped, a `]` or `}` that opens nothing and
//   a `{` that starts no repetition are plain characters, and a class may
//   begin with `]`.
//
// Syntax only RE2 reads (inline flags, `\Q…\E`, `\C`, POSIX classes, `\pN`,
// `\x{…}`, `(?P<name>…)`) and syntax only the browser reads (look-around,
// back-references) count as not compiling, as does anything either engine
// refuses. Nothing here throws: a pattern that does not compile is null.

export interface CompileOptions {
  /** `^` and `$` also match at line breaks. */
  multiline?: boolean;
  ignoreCase?: boolean;
  /** `.` also matches a line feed. */
  dotAll?: boolean;
  /** Matches carry the positions of their groups (`indices`). */
  indices?: boolean;
}

/** The characters of RE2's `\s`, as class members. */
const spaceMembers = '\\t\\n\\f\\r ';
/** Every code point but those, as class members. */
const nonSpaceMembers = '\\0-\\x08\\x0B\\x0E-\\x1F\\x21-\\u{10FFFF}';
/** Escapes both engines read alike, outside and inside classes. */
const sharedEscapes = new Set(['d', 'D', 'w', 'W', 'n', 'r', 't', 'f', 'v']);
/** Characters that JavaScript accepts escaped as themselves in `u` mode. */
const syntaxChars = new Set('^$\\.*+?()[]{}|/');

function isAsciiPunctuation(c: string): boolean {
  const code = c.charCodeAt(0);
  return code > 0x20 && code < 0x7f && !/[A-Za-z0-9]/.test(c);
}

function hexEscape(c: string): string {
  return '\\x' + c.charCodeAt(0).toString(16).padStart(2, '0');
}

interface Step {
  text: string;
  next: number;
}

// An escape at p[i] (a backslash) that both engines read; null otherwise.
function sharedEscape(p: string, i: number, inClass: boolean): Step | null {
  const c = p[i + 1];
  if (c === undefined) return null;
  if (sharedEscapes.has(c)) return { text: '\\' + c, next: i + 2 };
  if (c === 's') return { text: inClass ? spaceMembers : `[${spaceMembers}]`, next: i + 2 };
  if (c === 'S') return { text: inClass ? nonSpaceMembers : `[^${spaceMembers}]`, next: i + 2 };
  if ((c === 'b' || c === 'B') && !inClass) return { text: '\\' + c, next: i + 2 };
  if (c === 'x') {
    const hex = /^[0-9A-Fa-f]{2}/.exec(p.slice(i + 2, i + 4));
    return hex ? { text: '\\x' + hex[0], next: i + 4 } : null;
  }
  if (c === 'p' || c === 'P') {
    const name = /^\{[A-Za-z_]+\}/.exec(p.slice(i + 2, i + 40));
    return name ? { text: '\\' + c + name[0], next: i + 2 + name[0].length } : null;
  }
  if (isAsciiPunctuation(c)) return { text: syntaxChars.has(c) ? '\\' + c : hexEscape(c), next: i + 2 };
  return null;
}

// A class at p[i] (an opening bracket), up to its closing bracket.
function classAt(p: string, i: number): Step | null {
  let out = '[';
  let j = i + 1;
  if (p[j] === '^') {
    out += '^';
    j++;
  }
  if (p[j] === ']') {
    out += '\\]';
    j++;
  }
  while (j < p.length && p[j] !== ']') {
    const c = p[j];
    if (c === '\\') {
      const e = sharedEscape(p, j, true);
      if (!e) return null;
      // RE2 refuses a range that starts at \s or \S; here it would become
      // one from the class's last member.
      if ((p[j + 1] === 's' || p[j + 1] === 'S') && p[e.next] === '-' && p[e.next + 1] !== ']') return null;
      out += e.text;
      j = e.next;
    } else if (c === '[') {
      if (p[j + 1] === ':') return null;
      out += '\\[';
      j++;
    } else {
      out += c;
      j++;
    }
  }
  if (j >= p.length) return null;
  return { text: out + ']', next: j + 1 };
}

// RE2 refuses repetition counts above 1000.
const maxRepeat = 1000;

function translate(p: string, o: CompileOptions): string | null {
  let out = '';
  let i = 0;
  while (i < p.length) {
    const c = p[i];
    if (c === '\\') {
      const n = p[i + 1];
      if (n === 'A' || n === 'z') {
        out += n === 'A' ? '(?<![^])' : '(?![^])';
        i += 2;
        continue;
      }
      const e = sharedEscape(p, i, false);
      if (!e) return null;
      out += e.text;
      i = e.next;
    } else if (c === '[') {
      const k = classAt(p, i);
      if (!k) return null;
      out += k.text;
      i = k.next;
    } else if (c === '(') {
      if (p[i + 1] !== '?') {
        out += '(';
        i++;
      } else if (p[i + 2] === ':') {
        out += '(?:';
        i += 3;
      } else if (p[i + 2] === '<' && /[A-Za-z_]/.test(p[i + 3] ?? '')) {
        // A named group counts as a plain group on both sides.
        const close = p.indexOf('>', i);
        if (close < 0) return null;
        out += p.slice(i, close + 1);
        i = close + 1;
      } else {
        return null;
      }
    } else if (c === '.') {
      out += o.dotAll ? '[^]' : '[^\\n]';
      i++;
    } else if ((c === '^' || c === '$') && o.multiline) {
      out += c === '^' ? '(?<![^\\n])' : '(?![^\\n])';
      i++;
    } else if (c === '{') {
      const m = /^\{(\d+)(?:,(\d*))?\}/.exec(p.slice(i, i + 24));
      if (m) {
        if (Number(m[1]) > maxRepeat || (m[2] && Number(m[2]) > maxRepeat)) return null;
        out += m[0];
        i += m[0].length;
      } else {
        out += '\\{';
        i++;
      }
    } else if (c === '}' || c === ']') {
      out += '\\' + c;
      i++;
    } else {
      out += c;
      i++;
    }
  }
  return out;
}

const cache = new Map<string, RegExp | null>();
const cacheLimit = 256;

/**
 * The pattern as a global JavaScript expression with RE2's meaning, or null
 * when it does not compile. Compiled expressions are shared: callers set
 * `lastIndex` before each search.
 */
export function compilePattern(pattern: string, options: CompileOptions = {}): RegExp | null {
  const key = `${options.multiline ? 'm' : ''}${options.ignoreCase ? 'i' : ''}${options.dotAll ? 's' : ''}${options.indices ? 'd' : ''}:${pattern}`;
  const hit = cache.get(key);
  if (hit !== undefined) return hit;
  let re: RegExp | null = null;
  const source = translate(pattern, options);
  if (source !== null) {
    try {
      re = new RegExp(source, `gu${options.ignoreCase ? 'i' : ''}${options.indices ? 'd' : ''}`);
    } catch {
      re = null;
    }
  }
  if (cache.size >= cacheLimit) cache.delete(cache.keys().next().value as string);
  cache.set(key, re);
  return re;
}

/** The number of capture groups of a compiled expression. */
export function groupCount(re: RegExp): number {
  return new RegExp(`${re.source}|`, 'u').exec('')!.length - 1;
}

/** The first match at or after `from`, or null. */
export function execAt(re: RegExp, text: string, from = 0): RegExpExecArray | null {
  re.lastIndex = from;
  return re.exec(text);
}

/** The position one character (code point) after `i`. */
export function nextCharIndex(text: string, i: number): number {
  const code = text.charCodeAt(i);
  if (code >= 0xd800 && code <= 0xdbff && i + 1 < text.length) {
    const low = text.charCodeAt(i + 1);
    if (low >= 0xdc00 && low <= 0xdfff) return i + 2;
  }
  return i + 1;
}

/** RE2's whitespace: tab, line feed, form feed, carriage return, space. */
export function isSpace(c: string | undefined): boolean {
  return c === ' ' || c === '\t' || c === '\n' || c === '\f' || c === '\r';
}

/** Trims what the server trims from a line: RE2's whitespace and \v. */
export function trimSpace(s: string): string {
  let b = 0;
  let e = s.length;
  while (b < e && (isSpace(s[b]) || s[b] === '\v')) b++;
  while (e > b && (isSpace(s[e - 1]) || s[e - 1] === '\v')) e--;
  return b === 0 && e === s.length ? s : s.slice(b, e);
}

/** The whitespace-separated words of a text with their positions. */
export function tokensOf(text: string, offset = 0): { text: string; start: number; end: number }[] {
  const out: { text: string; start: number; end: number }[] = [];
  let i = 0;
  while (i < text.length) {
    while (i < text.length && isSpace(text[i])) i++;
    if (i >= text.length) break;
    const start = i;
    while (i < text.length && !isSpace(text[i])) i++;
    out.push({ text: text.slice(start, i), start: start + offset, end: i + offset });
  }
  return out;
}
