import { expect, it } from 'vitest';
import { countdownText } from './pairing';

it.each([
  [299_200, '5:00'],
  [300_000, '5:00'],
  [60_000, '1:00'],
  [59_001, '1:00'],
  [9_000, '0:09'],
  [1, '0:01'],
  [0, '0:00'],
  [-5_000, '0:00'],
])('%i ms left reads %s', (left, text) => {
  expect(countdownText(1_000_000 + left, 1_000_000)).toBe(text);
});
