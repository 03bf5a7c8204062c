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

const cacheLimit = 256;

/** A memo of at most `cacheLimit` entries, the oldest dropped first. */
function memo<T>(): (key: string, make: () => T) => T {
  const entries = new Map<string, T>();
  return (key, make) => {
    if (entries.has(key)) return entries.get(key)!;
    const value = make();
    if (entries.size >= cacheLimit) entries.delete(entries.keys().next().value as string);
    entries.set(key, value);
    return value;
  };
}

function expression(source: string | null, options: CompileOptions): RegExp | null {
  if (source === null) return null;
  try {
    return new RegExp(source, `gu${options.ignoreCase ? 'i' : ''}${options.indices ? 'd' : ''}`);
  } catch {
    return null;
  }
}

const compiled = memo<RegExp | null>();

/**
 * The pattern as a global JavaScript expression with RE2's meaning, or null
 * when it does not compile. Compiled expressions are shared: callers set
 * `lastIndex` before each search.
 */
export function compilePattern(pattern: string, options: CompileOptions = {}): RegExp | null {
  const key = `${options.multiline ? 'm' : ''}${options.ignoreCase ? 'i' : ''}${options.dotAll ? 's' : ''}${options.indices ? 'd' : ''}:${pattern}`;
  return compiled(key, () => expression(translate(pattern, options), options));
}

// ------------------------------------------------------- group positions

/**
 * A pattern compiled for the positions of its groups in every match.
 * Match indices (the `d` flag) cost about as much again as the match itself
 * on every match, since the engine builds them apart from it; where rows run
 * into the thousands that is most of the work. So where every group of the
 * pattern stands at its top level (not inside another group, not repeated
 * beyond an optional `?`, and no `|` at the top), the stretches between the
 * groups are captured as well, unless their width is fixed (a `/`, a `^`):
 * each group then starts where the captures and fixed stretches before it
 * end, counted from the match's start. Other patterns are compiled with
 * match indices.
 */
export interface SpannedPattern {
  re: RegExp;
  /** The pattern's own groups. */
  groups: number;
  /**
   * Writes where groups 0 to n of a match of `re` lie into `spans` (start at
   * 2g, end at 2g + 1; -1 for a group that took no part), n being the
   * pattern's last group or the last that `spans` holds.
   */
  spansOf(m: RegExpExecArray, spans: Int32Array): void;
}

/** One atom of a translated source and its quantifier. */
interface Atom {
  end: number;
  /** A capture of the pattern's own. */
  capture: boolean;
  holdsCapture: boolean;
  /** The UTF-16 units it always matches; null when that varies. */
  width: number | null;
}

// Escapes of a translated source that match one unit, and those that match none.
const unitEscapes = new Set(['d', 'w', 'n', 'r', 't', 'f', 'v', 'x']);
const emptyEscapes = new Set(['b', 'B']);

/** The atom that starts at `i` of a translated source, its quantifier included. */
function atomAt(source: string, i: number): Atom {
  const c = source[i];
  let end: number;
  let capture = false;
  let holdsCapture = false;
  let width: number | null = null;
  if (c === '\\') {
    const n = source[i + 1];
    end = n === 'x' ? i + 4 : (n === 'p' || n === 'P') && source[i + 2] === '{' ? source.indexOf('}', i) + 1 : i + 2;
    if (emptyEscapes.has(n)) width = 0;
    else if (unitEscapes.has(n) || isAsciiPunctuation(n)) width = 1;
  } else if (c === '[') {
    end = classEnd(source, i);
    // A class of single units only: not negated, no property, complement or astral member.
    const members = source.slice(i + 1, end - 1);
    if (members[0] !== '^' && !/\\[pPDWu]|[\ud800-\udfff]/.test(members)) width = 1;
  } else if (c === '(') {
    capture = source[i + 1] !== '?' || (source[i + 2] === '<' && source[i + 3] !== '=' && source[i + 3] !== '!');
    // Look-arounds (the translation's anchors) match no text.
    if (source[i + 1] === '?' && !capture && source[i + 2] !== ':') width = 0;
    let depth = 0;
    end = i;
    while (end < source.length) {
      const d = source[end];
      if (d === '\\') {
        end += 2;
      } else if (d === '[') {
        end = classEnd(source, end);
      } else if (d === '(') {
        if (end > i && (source[end + 1] !== '?' || (source[end + 2] === '<' && source[end + 3] !== '=' && source[end + 3] !== '!'))) holdsCapture = true;
        depth++;
        end++;
      } else if (d === ')') {
        end++;
        if (--depth === 0) break;
      } else {
        end++;
      }
    }
  } else {
    end = nextCharIndex(source, i);
    if (c === '^' || c === '$') width = 0;
    else width = end - i;
  }
  // The quantifier, if any: only a count keeps the width fixed.
  let q = end;
  const count = source[end] === '{' ? /^\{(\d+)(,\d*)?\}/.exec(source.slice(end, end + 24)) : null;
  if (source[end] === '*' || source[end] === '+' || source[end] === '?') q = end + 1;
  else if (count) q = end + count[0].length;
  if (q > end) {
    if (source[q] === '?') q++;
    width = count && count[2] === undefined && width !== null ? width * Number(count[1]) : null;
  }
  return { end: q, capture, holdsCapture, width: capture ? null : width };
}

/** One past the `]` that closes the class opening at `i` of a translated source (where a `[` or `]` inside is escaped). */
function classEnd(source: string, i: number): number {
  let j = i + 1;
  while (j < source.length && source[j] !== ']') j += source[j] === '\\' ? 2 : 1;
  return j + 1;
}

/**
 * The translated source with the stretches between its groups captured
 * where their width varies; for each capture of it, the fixed width before
 * it and whether it is a group of the pattern. Null where a group is not at
 * the top level.
 */
function contiguousGroups(source: string): { source: string; skip: number[]; own: boolean[] } | null {
  let out = '';
  let between = '';
  let fixed: number | null = 0;
  const skip = [0];
  const own = [false];
  for (let i = 0; i < source.length; ) {
    if (source[i] === '|') return null;
    const atom = atomAt(source, i);
    if (atom.holdsCapture) return null;
    const text = source.slice(i, atom.end);
    if (atom.capture) {
      const quantifier = text.slice(text.lastIndexOf(')') + 1);
      if (quantifier !== '' && quantifier !== '?' && quantifier !== '??') return null;
      if (fixed === null) {
        out += `(${between})`;
        skip.push(0);
        own.push(false);
      } else {
        out += between;
      }
      out += text;
      skip.push(fixed ?? 0);
      own.push(true);
      between = '';
      fixed = 0;
    } else {
      between += text;
      fixed = fixed !== null && atom.width !== null ? fixed + atom.width : null;
    }
    i = atom.end;
  }
  return { source: out + between, skip, own };
}

const spanned = memo<SpannedPattern | null>();

/** The pattern compiled for the positions of its groups (see SpannedPattern), or null when it does not compile. */
export function compileSpanned(pattern: string): SpannedPattern | null {
  return spanned(pattern, () => {
    const plain = compilePattern(pattern);
    if (!plain) return null;
    const groups = groupCount(plain);
    const variant = contiguousGroups(plain.source);
    const re = variant && expression(variant.source, {});
    // The variant must hold the pattern's groups and, up to the last of them, nothing but the captures counted.
    if (variant && re && variant.own.filter(Boolean).length === groups && groupCount(re) === variant.own.length - 1) {
      const { skip, own } = variant;
      return {
        re,
        groups,
        spansOf(m, spans) {
          const n = Math.min(groups, (spans.length >> 1) - 1);
          spans[0] = m.index;
          spans[1] = m.index + m[0].length;
          let at = m.index;
          for (let k = 1, g = 1; g <= n; k++) {
            at += skip[k];
            const captured = m[k];
            if (own[k]) {
              spans[2 * g] = captured === undefined ? -1 : at;
              spans[2 * g + 1] = captured === undefined ? -1 : at + captured.length;
              g++;
            }
            if (captured !== undefined) at += captured.length;
          }
        },
      };
    }
    const indexed = compilePattern(pattern, { indices: true })!;
    return {
      re: indexed,
      groups,
      spansOf(m, spans) {
        const n = Math.min(groups, (spans.length >> 1) - 1);
        for (let g = 0; g <= n; g++) {
          const span = m.indices![g];
          spans[2 * g] = span ? span[0] : -1;
          spans[2 * g + 1] = span ? span[1] : -1;
        }
      },
    };
  });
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
