// Where the tour's card goes beside the highlighted element: the step's own
// side when the card fits there, else the first side that fits, kept inside
// the window; over the element when no side fits.
export type Placement = 'bottom' | 'right' | 'top' | 'left';

export interface Rect {
  top: number;
  left: number;
  width: number;
  height: number;
}

/** Room around the highlighted element. */
export const spotlightMargin = 6;
/** Space between the spotlight and the card, and between the card and the window's edge. */
export const cardGap = 12;
/** The card's height assumed for fitting it until the drawn card has been measured. */
export const cardHeight = 220;

export const cardWidth = (windowWidth: number): number => Math.min(340, windowWidth - 2 * cardGap);

export function spotlightOf(target: Rect): Rect {
  return {
    top: target.top - spotlightMargin,
    left: target.left - spotlightMargin,
    width: target.width + 2 * spotlightMargin,
    height: target.height + 2 * spotlightMargin,
  };
}

// A window too small for the card keeps its top-left corner in view.
const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(v, hi));

/**
 * The card's top-left corner for a spotlight in a window of W by H, for a card
 * `h` pixels tall (its measured height: the text of a step, the width of
 * the window and the font decide it).
 */
export function placeCard(spot: Rect, placement: Placement, W: number, H: number, h = cardHeight): { top: number; left: number } {
  const C = cardWidth(W);
  const bottom = spot.top + spot.height;
  const right = spot.left + spot.width;
  const fits: Record<Placement, boolean> = {
    bottom: bottom + cardGap + h <= H,
    top: spot.top - cardGap - h >= 0,
    right: right + cardGap + C <= W,
    left: spot.left - cardGap - C >= 0,
  };
  const side = [placement, 'bottom', 'right', 'top', 'left'].find((p) => fits[p as Placement]) as Placement | undefined;
  if (!side) {
    return {
      top: clamp(spot.top + cardGap, cardGap, H - h - cardGap),
      left: clamp(spot.left + cardGap, cardGap, W - C - cardGap),
    };
  }
  const alongX = clamp(spot.left, cardGap, W - C - cardGap);
  const alongY = clamp(spot.top, cardGap, H - h - cardGap);
  const p = {
    bottom: { top: bottom + cardGap, left: alongX },
    top: { top: spot.top - cardGap - h, left: alongX },
    right: { top: alongY, left: right + cardGap },
    left: { top: alongY, left: spot.left - cardGap - C },
  }[side];
  return { top: clamp(p.top, cardGap, H - h - cardGap), left: clamp(p.left, cardGap, W - C - cardGap) };
}
