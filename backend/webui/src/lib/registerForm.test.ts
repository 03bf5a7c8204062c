import { describe, expect, it } from 'vitest';
import { registerEmptyText } from './registerForm';

describe('registerEmptyText', () => {
  it.each([
    [0, '', 'No transactions yet.', 'No transactions yet.'],
    [0, 'rent', 'No transactions yet.', 'No transactions yet.'],
    [3, 'rent', 'No transactions yet.', 'No transactions match "rent".'],
  ])('%i rows, filter %j', (count, filter, none, expected) => {
    expect(registerEmptyText(count, filter, none)).toBe(expected);
  });
});
