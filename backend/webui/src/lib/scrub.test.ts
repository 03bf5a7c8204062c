import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { describe, expect, it } from 'vitest';
import { patternMatches, routeTemplate, ruleMatches, scrub, scrubSpans, type ScrubResult } from './scrub';

// The same vectors drive the server's scrubbing tests.
const vectorsPath = fileURLToPath(new URL('../../../internal/platform/scrub/testdata/vectors.json', import.meta.url));
const vectors = JSON.parse(readFileSync(vectorsPath, 'utf8')) as {
  cases: { name: string; input: string; want: string; removed: Record<string, number>; total: number }[];
  routeTemplates: { name: string; input: string; want: string }[];
  longRuns: { name: string; input: [string, number][]; want: [string, number][]; removed: Record<string, number>; total: number }[];
};

const expand = (pieces: [string, number][]) => pieces.map(([piece, times]) => piece.repeat(times)).join('');

describe('scrub vectors', () => {
  it.each(vectors.cases.map((c) => [c.name, c] as const))('%s', (_name, c) => {
    const r = scrub(c.input);
    expect(r.text).toBe(c.want);
    expect(r.removed).toEqual(c.removed);
    expect(r.total).toBe(c.total);
  });
});

describe('route template vectors', () => {
  it.each(vectors.routeTemplates.map((c) => [c.name, c] as const))('%s', (_name, c) => {
    expect(routeTemplate(c.input)).toBe(c.want);
  });
});

it('spans leave out shielded UUIDs and count UTF-16 offsets', () => {
  const text = '… 123e4567-e89b-12d3-a456-426614174000 mail ann@example.com';
  const spans = scrubSpans(text);
  expect(spans).toEqual([{ kind: 'email', start: text.indexOf('ann'), end: text.length }]);
});

// A catastrophic pattern cannot be stopped by a test timeout (the regular
// expression runs synchronously), so each long-run vector runs under the VM's
// own interruption: a rule that backtracks without end fails here instead of
// hanging the whole run. A linear scan takes a few milliseconds; the budget is
// wall time on a machine that may be busy, so it is generous (and below the
// test timeout). How fast a scan is, the benchmarks show.
const hangBudgetMs = 60_000;

describe('long-run vectors finish', () => {
  it.each(vectors.longRuns.map((c) => [c.name, c] as const))('%s', (_name, c) => {
    const input = expand(c.input);
    const r = vm.runInNewContext('scrub(input)', { scrub, input }, { timeout: hangBudgetMs }) as ScrubResult;
    expect(r.text).toBe(expand(c.want));
    expect(r.removed).toEqual(c.removed);
    expect(r.total).toBe(c.total);
  });
});

// The hand-written scanners of the masked-account rule (12th) and the e-mail
// rule (4th) must find exactly what their patterns find. Short random texts
// over the characters that matter keep the patterns themselves quick.
describe('linear scanners agree with their patterns', () => {
  function random(seed: number) {
    let s = seed >>> 0;
    return () => {
      s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
      return s / 2 ** 32;
    };
  }
  const alphabets: [string, number, string[]][] = [
    ['masked account', 11, ['x', 'X', '*', '•', ' ', '-', '.', '…', '1', '2', '3', 'a', '_']],
    ['email', 3, ['a', 'B', '7', '.', '-', '_', '%', '+', '@', ' ', 'c', 'o', 'm']],
    ['international email', 3, ['ü', 'Ж', '\u0308', '𝒜', '٣', 'x', 'N', '-', '.', '@', ' ', '€', 'a']],
  ];
  it.each(alphabets)('%s', (_name, ruleIndex, chars) => {
    const next = random(ruleIndex * 7919);
    for (let i = 0; i < 4000; i++) {
      const length = 1 + Math.floor(next() * 24);
      let text = '';
      for (let j = 0; j < length; j++) text += chars[Math.floor(next() * chars.length)];
      const got = ruleMatches(ruleIndex, text).map((m) => [m.index, m.text]);
      const want = patternMatches(ruleIndex, text).map((m) => [m.index, m.text]);
      expect(got, JSON.stringify(text)).toEqual(want);
    }
  });

  it.each([
    ['masked account', 11, 'card **** **** 1234 and xx-xx 99, …1234; ....5678 x4 ** ** ** ** ** 12 •••1234z'],
    ['email', 3, 'mail ann.lee+tag@mail.example.co.uk, bob@x.c, c@d.ee.f9 and e@@f.gh'],
    ['international email', 3, 'jörg@müller.de, иван@пример.рф, a@b.xn--p1ai, 𝒜@𝒜.𝒜, c@d.xn--, 用户@例子.广告'],
  ] as const)('%s on a sentence', (_name, ruleIndex, text) => {
    const got = ruleMatches(ruleIndex, text);
    expect(got.length).toBeGreaterThan(1);
    expect(got).toEqual(patternMatches(ruleIndex, text));
  });
});
