import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { routeTemplate, scrub, scrubSpans } from './scrub';

// The same vectors drive the server's scrubbing tests.
const vectorsPath = fileURLToPath(new URL('../../../internal/platform/scrub/testdata/vectors.json', import.meta.url));
const vectors = JSON.parse(readFileSync(vectorsPath, 'utf8')) as {
  cases: { name: string; input: string; want: string; removed: Record<string, number>; total: number }[];
  routeTemplates: { name: string; input: string; want: string }[];
};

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
