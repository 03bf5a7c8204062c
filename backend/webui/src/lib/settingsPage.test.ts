import { describe, expect, it } from 'vitest';
import { committedWidth, dateExample, settingsSections, visibleSections } from './settingsPage';

const everySection = new Set(settingsSections.map((s) => s.id));
const ids = (list: { id: string }[]) => list.map((s) => s.id);

describe('which sections a viewer sees', () => {
  it.each([
    [
      'a member in server mode',
      { desktop: false, admin: false, lockApplies: false },
      ['appearance', 'notifications', 'security', 'feedback', 'simplefin', 'importing', 'import-profiles', 'assignment-rules'],
    ],
    [
      'an administrator in server mode',
      { desktop: false, admin: true, lockApplies: false },
      ['appearance', 'notifications', 'security', 'members', 'feedback', 'simplefin', 'importing', 'import-profiles', 'assignment-rules'],
    ],
    [
      'desktop mode with the lock',
      { desktop: true, admin: true, lockApplies: true },
      ['appearance', 'notifications', 'passphrase-email', 'phones', 'feedback', 'simplefin', 'importing', 'import-profiles', 'assignment-rules'],
    ],
    [
      'desktop mode before the lock is known',
      { desktop: true, admin: true, lockApplies: false },
      ['appearance', 'notifications', 'phones', 'feedback', 'simplefin', 'importing', 'import-profiles', 'assignment-rules'],
    ],
  ])('%s', (_, viewer, page) => {
    expect(ids(visibleSections(viewer, everySection).page)).toEqual(page);
  });

  it('lists the contents with Feedback last, and leaves out sections without content', () => {
    const viewer = { desktop: false, admin: true, lockApplies: false };
    expect(ids(visibleSections(viewer, everySection).contents)).toEqual([
      'appearance',
      'notifications',
      'security',
      'members',
      'simplefin',
      'importing',
      'import-profiles',
      'assignment-rules',
      'feedback',
    ]);
    const built = new Set(['appearance', 'members', 'importing']);
    expect(ids(visibleSections({ ...viewer, admin: false }, built).page)).toEqual(['appearance', 'importing']);
  });
});

describe('the content width field', () => {
  it.each([
    ['250', 320],
    ['641.4', 641],
    ['641.5', 642],
    ['', 320],
    ['-5', 320],
    ['1e3', 1000],
    ['abc', null],
  ])('%j stores %j', (typed, stored) => {
    expect(committedWidth(typed)).toBe(stored);
  });
});

it('writes the date examples in each order with two-digit months and days', () => {
  expect(['YYYY/MM/DD', 'MM/DD/YYYY', 'DD/MM/YYYY'].map((f) => dateExample(f as never, '2026-03-07'))).toEqual([
    'e.g. 2026/03/07',
    'e.g. 03/07/2026',
    'e.g. 07/03/2026',
  ]);
});
