import { render } from 'svelte/server';
import { describe, expect, it } from 'vitest';
import HighlightLegend from './HighlightLegend.svelte';
import MatchedLine from './MatchedLine.svelte';

describe('statement display components', () => {
  it('shows the value bold, shapes as generic and the rest of the line as left out', () => {
    const { body } = render(MatchedLine, { props: { line: 'Statement Date 09/18/2026 Page 1', pattern: String.raw`Statement Date (\d{2}/\d{2}/\d{4})` } });
    const text = body.replace(/<!--[^>]*-->/g, '');
    expect(text).toContain('“Statement Date <strong>09/18/2026</strong><span class="ignored');
    expect(text).toMatch(/title="Anything can be here[^"]*">#<\/span>”/);
  });

  it('lists each colour with its name, and nothing without items', () => {
    const { body } = render(HighlightLegend, { props: { items: [{ kind: 'row', name: 'Transaction row' }, { kind: 'current', name: 'Example row' }] } });
    expect(body).toContain('aria-label="What the colours mean"');
    expect(body.match(/class="swatch sh-(\w+)/g)).toEqual(['class="swatch sh-row', 'class="swatch sh-current']);
    expect(body).toContain('Example row');
    expect(render(HighlightLegend, { props: { items: [] } }).body).not.toContain('<ul');
  });
});
