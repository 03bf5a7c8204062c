import { describe, expect, it } from 'vitest';
import { listedChoices, moveHighlight, normaliseOptions, nothingMatches, placeList, shownText, typeAheadMatch, typedPick, type Choice } from './appSelect';

const options = normaliseOptions(['Apple', { value: 'b', label: 'Banana', disabled: true }, { value: 'c', label: 'Blueberry' }, 'Cherry']);

describe('listed choices', () => {
  const base = { options, placeholder: 'Pick one', emptyOption: true, freeText: false, textMode: false, typed: '', searching: false };
  it.each([
    ['placeholder first', base, ['', 'Apple', 'b', 'c', 'Cherry']],
    ['no empty option', { ...base, emptyOption: false }, ['Apple', 'b', 'c', 'Cherry']],
    ['free text never lists the placeholder', { ...base, freeText: true, textMode: true }, ['Apple', 'b', 'c', 'Cherry']],
    ['search filters by label, ignoring case and spaces', { ...base, textMode: true, searching: true, typed: ' BERR ' }, ['c']],
    ['search with nothing typed lists everything', { ...base, textMode: true, searching: true, typed: '  ' }, ['', 'Apple', 'b', 'c', 'Cherry']],
    ['typed text is ignored when not searching', { ...base, textMode: true, typed: 'zzz' }, ['', 'Apple', 'b', 'c', 'Cherry']],
  ])('%s', (_name, input, want) => {
    expect(listedChoices(input).map((c) => c.value)).toEqual(want);
  });

  it.each([
    ['a search that no label contains', { ...base, textMode: true, searching: true, typed: 'Rent' }, true],
    ['a search that finds something', { ...base, textMode: true, searching: true, typed: 'app' }, false],
    ['a search not typed yet', { ...base, textMode: true, searching: true, typed: ' ' }, false],
    ['free text, where any text is a value', { ...base, freeText: true, textMode: true, searching: true, typed: 'Rent' }, false],
  ])('says whether nothing matches: %s', (_name, input, want) => {
    expect(nothingMatches(input, listedChoices(input))).toBe(want);
  });

  it('shows the chosen label, else the value itself', () => {
    expect(shownText(options, 'c')).toBe('Blueberry');
    expect(shownText(options, 'typed by hand')).toBe('typed by hand');
    expect(shownText(options, '')).toBe('');
  });
});

describe('placing the list', () => {
  const control = (top: number) => ({ top, bottom: top + 30, left: 100, width: 200 });
  it.each([
    // viewport 800 high: below = 800 - bottom - 8, above = top - 8
    ['plenty below', control(100), 800, { upwards: false, offset: 133, maxHeight: 256 }],
    ['little below, more above: upwards', control(650), 800, { upwards: true, offset: 153, maxHeight: 256 }],
    ['little below, less above: stays down', control(100), 250, { upwards: false, offset: 133, maxHeight: 112 }],
    ['160 below exactly stays down', control(602), 800, { upwards: false, offset: 635, maxHeight: 160 }],
    ['tiny space still gets 80', control(20), 70, { upwards: false, offset: 53, maxHeight: 80 }],
  ])('%s', (_name, rect, height, want) => {
    expect(placeList(rect, 1000, height)).toMatchObject(want);
  });

  it('keeps the left edge 8 px inside the viewport', () => {
    expect(placeList({ top: 0, bottom: 30, left: -20, width: 200 }, 1000, 800).left).toBe(8);
    expect(placeList({ top: 0, bottom: 30, left: 900, width: 200 }, 1000, 800).left).toBe(792);
  });
});

describe('highlight and type-ahead', () => {
  const list: Choice[] = [
    { value: 'a', label: 'Apple' },
    { value: 'b', label: 'Banana', disabled: true },
    { value: 'bl', label: 'Blueberry' },
    { value: 'bo', label: 'Boysenberry' },
    { value: 'bl2', label: 'Blackberry' },
  ];
  it.each([
    [0, 1, 2],
    [2, -1, 0],
    [0, -1, 4],
    [4, 1, 0],
    [-1, 1, 0],
  ] as const)('from %d by %d lands on %d, skipping disabled ones and wrapping', (from, step, want) => {
    expect(moveHighlight(list, from, step)).toBe(want);
  });

  it('no enabled choice gives -1', () => {
    expect(moveHighlight([{ value: 'x', label: 'X', disabled: true }], 0, 1)).toBe(-1);
  });

  it.each([
    ['closed: first label with the letter', 'b', -1, 2],
    ['open: the next after the highlighted one', 'b', 2, 3],
    ['two letters typed together', 'bl', 2, 4],
    ['wraps around', 'a', 3, 0],
    ['no label begins so', 'z', 0, -1],
    ['a disabled label is never chosen', 'ban', -1, -1],
  ] as const)('%s', (_name, search, after, want) => {
    expect(typeAheadMatch(list, search, after)).toBe(want);
  });
});

describe('Enter after a search', () => {
  const listed = (labels: string[], disabled: string[] = []): Choice[] => labels.map((l) => ({ value: l.toLowerCase(), label: l, disabled: disabled.includes(l) }));
  it.each([
    [['Household'], 'Hous', 0],
    [['Household', 'House repairs'], 'hous', -1],
    [['Dining', 'Household', 'Kids & Pets'], 'hous', 1],
    [['Car', 'Car insurance'], 'car', 0],
    [['Household', 'Groceries at the house'], 'house', 0],
    [['Household'], '  ', -1],
    [['Household', 'Housing'], 'hous', -1],
    [['Household', 'Housing'], 'Housi', 1],
    [['Household', 'Housing'], 'Hous', -1],
    [['Household'], 'hous', 0],
    [[], 'x', -1],
  ])('listing %j, typed %j: picks %i', (labels, typed, want) => {
    expect(typedPick(listed(labels), typed)).toBe(want);
  });

  it('never picks a disabled choice or the empty one', () => {
    expect(typedPick(listed(['Household'], ['Household']), 'hous')).toBe(-1);
    expect(typedPick([{ value: '', label: 'Household', empty: true }], 'hous')).toBe(-1);
  });
});
