import { describe, expect, it } from 'vitest';
import { validateTagName } from './tag_names';

describe('validateTagName', () => {
  it.each([
    { name: 'Work items', key: null },
    { name: '  home_2-b ', key: null },
    { name: 'Überweisung 日本', key: null },
    { name: '   ', key: 'tags.error.empty' },
    { name: 'a'.repeat(64), key: null },
    { name: 'a'.repeat(65), key: 'tags.error.tooLong' },
    { name: '😀'.repeat(64), key: 'tags.error.invalidChars' },
    { name: 'work/home', key: 'tags.error.invalidChars' },
    { name: '#work', key: 'tags.error.invalidChars' },
  ])('$name', ({ name, key }) => {
    expect(validateTagName(name)).toBe(key);
  });
});
