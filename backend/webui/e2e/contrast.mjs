// The contrast of text against what is drawn behind it, read in the page from
// the computed colours: the text's colour (with the opacity of it and its
// ancestors) laid over the backgrounds of its ancestors, down to the first
// opaque one (the window's white when none is).

/** The contrast ratios (1 to 21) of the text of each element `locator` finds, with the text. */
export function contrasts(locator) {
  return locator.evaluateAll((els) => {
    const parse = (c) => {
      const m = c.match(/rgba?\(([^)]+)\)/) ?? c.match(/color\(srgb ([^)]+)\)/);
      if (!m) throw new Error(`colour not read: ${c}`);
      const parts = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      const scale = c.startsWith('color(') ? 255 : 1;
      return { r: parts[0] * scale, g: parts[1] * scale, b: parts[2] * scale, a: parts.length > 3 ? parts[3] : 1 };
    };
    const over = (top, under) => ({
      r: top.r * top.a + under.r * (1 - top.a),
      g: top.g * top.a + under.g * (1 - top.a),
      b: top.b * top.a + under.b * (1 - top.a),
      a: 1,
    });
    const luminance = ({ r, g, b }) => {
      const lin = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    return els.map((el) => {
      const layers = [];
      let opacity = 1;
      for (let at = el; at; at = at.parentElement) {
        const style = getComputedStyle(at);
        opacity *= Number(style.opacity);
        const bg = parse(style.backgroundColor);
        if (bg.a > 0) layers.push(bg);
        if (bg.a >= 1) break;
      }
      let back = { r: 255, g: 255, b: 255, a: 1 };
      for (const layer of layers.reverse()) back = over(layer, back);
      const text = parse(getComputedStyle(el).color);
      const fore = over({ ...text, a: text.a * opacity }, back);
      const [hi, lo] = [luminance(fore), luminance(back)].sort((x, y) => y - x);
      return { text: el.textContent.trim().slice(0, 40), ratio: Math.round(((hi + 0.05) / (lo + 0.05)) * 100) / 100 };
    });
  });
}

/** Those of `contrasts` below `least`. */
export async function lowContrasts(locator, least = 4.5) {
  return (await contrasts(locator)).filter((c) => c.ratio < least);
}
