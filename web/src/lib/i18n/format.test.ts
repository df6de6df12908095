import { describe, expect, it } from 'vitest';
import cases from '../../../../src/core/i18n/testdata/format_cases.json';
import { formatMessage, pluralCategory, type MessageValues } from './format';

// The same table the engine's runtime is checked against.
describe('formatMessage', () => {
  it.each(cases as Array<{ locale: string; text: string; values: MessageValues; expected: string }>)(
    '$locale: $text',
    ({ locale, text, values, expected }) => {
      expect(formatMessage(text, values, locale)).toBe(expected);
    },
  );

  it('ignores missing values, values that are not scalars and inherited names', () => {
    expect(formatMessage('{x}', undefined, 'en')).toBe('{x}');
    expect(formatMessage('{x}', { x: null }, 'en')).toBe('{x}');
    expect(formatMessage('{x}', { x: {} as unknown as string }, 'en')).toBe('{x}');
    expect(formatMessage('{constructor} {toString}', {}, 'en')).toBe('{constructor} {toString}');
  });

  it('follows each language plural rules', () => {
    expect(pluralCategory('en', 1)).toBe('one');
    expect(pluralCategory('fr', 1.5)).toBe('one');
    expect(pluralCategory('ja', 1)).toBe('other');
    expect(pluralCategory('zh-CN', 1)).toBe('other');
    expect(pluralCategory('es', 1000000)).toBe('many');
  });
});
