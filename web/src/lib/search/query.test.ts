import { describe, expect, it } from 'vitest';
import { highlightSegments, searchShortcut, moveSelectionIndex, parseGlobalSearchQuery, segmentationLocale, tokenizeSearchQuery } from './query';

describe('parseGlobalSearchQuery', () => {
  it.each([
    { text: '  bank  ', scope: 'all', out: { scope: 'all', textQuery: 'bank', tagName: null } },
    { text: 'asset: bank', scope: 'all', out: { scope: 'asset', textQuery: 'bank', tagName: null } },
    { text: 'ASSET:bank', scope: 'all', out: { scope: 'asset', textQuery: 'bank', tagName: null } },
    { text: 'Contact:   ann', scope: 'asset', out: { scope: 'contact', textQuery: 'ann', tagName: null } },
    { text: 'inbox: ', scope: 'all', out: { scope: 'inbox', textQuery: '', tagName: null } },
    { text: 'InBoX:offer', scope: 'all', out: { scope: 'inbox', textQuery: 'offer', tagName: null } },
    { text: 'notes: x', scope: 'contact', out: { scope: 'contact', textQuery: 'notes: x', tagName: null } },
    { text: '#Work invoice', scope: 'all', out: { scope: 'all', textQuery: 'invoice', tagName: 'work' } },
    { text: 'paid #Work invoice', scope: 'all', out: { scope: 'all', textQuery: 'paid invoice', tagName: 'work' } },
    { text: '#', scope: 'all', out: { scope: 'all', textQuery: '#', tagName: null } },
    { text: 'a # b', scope: 'all', out: { scope: 'all', textQuery: 'a # b', tagName: null } },
    { text: 'asset: #Home', scope: 'all', out: { scope: 'asset', textQuery: '', tagName: 'home' } },
    { text: 'contact:#VIP ann lee', scope: 'all', out: { scope: 'contact', textQuery: 'ann lee', tagName: 'vip' } },
  ] as const)('$text in scope $scope', ({ text, scope, out }) => {
    expect(parseGlobalSearchQuery(text, scope)).toEqual(out);
  });
});

const marked = (text: string, terms: string[]) =>
  highlightSegments(text, terms)
    .map((s) => (s.highlighted ? `[${s.text}]` : s.text))
    .join('');

describe('highlightSegments', () => {
  it.each([
    { text: 'Main bank', terms: ['bank'], out: 'Main [bank]' },
    { text: 'Main bank', terms: [], out: 'Main bank' },
    { text: 'Main bank', terms: ['', 'zz'], out: 'Main bank' },
    { text: 'Bank of banks', terms: ['BANK'], out: '[Bank] of [bank]s' },
    { text: 'abcdef', terms: ['abc', 'cde'], out: '[abcde]f' },
    { text: 'abcdef', terms: ['ab', 'cd'], out: '[abcd]ef' },
    { text: 'abcdef', terms: ['bcd', 'bc'], out: 'a[bcd]ef' },
    { text: 'aaaa', terms: ['aa'], out: '[aaaa]' },
    { text: 'x tax taxation', terms: ['tax'], out: 'x [tax] [tax]ation' },
  ])('$text with $terms', ({ text, terms, out }) => {
    expect(marked(text, terms)).toBe(out);
  });

  it('keeps the text whole when nothing matches', () => {
    expect(highlightSegments('Main', ['x'])).toEqual([{ text: 'Main', highlighted: false }]);
  });
});

describe('moveSelectionIndex', () => {
  it.each([
    { current: -1, delta: 1, count: 0, out: -1 },
    { current: 2, delta: -1, count: 0, out: -1 },
    { current: -1, delta: 1, count: 3, out: 0 },
    { current: -1, delta: -1, count: 3, out: 2 },
    { current: 0, delta: 1, count: 3, out: 1 },
    { current: 2, delta: 1, count: 3, out: 0 },
    { current: 0, delta: -1, count: 3, out: 2 },
    { current: 5, delta: 1, count: 3, out: 0 },
  ] as const)('$current by $delta over $count', ({ current, delta, count, out }) => {
    expect(moveSelectionIndex(current, delta, count)).toBe(out);
  });
});

describe('segmentation', () => {
  it('maps the interface language and cuts queries into words', () => {
    expect(segmentationLocale('zh-TW')).toBe('zh-Hant');
    expect(segmentationLocale('zh-CN')).toBe('zh-Hans');
    expect(segmentationLocale('de')).toBe('de');
    expect(tokenizeSearchQuery('  main, BANK! ', 'en')).toEqual(['main', 'BANK']);
    expect(tokenizeSearchQuery('#', 'en')).toEqual([]);
  });
});

describe('search shortcut', () => {
  it.each([
    { platform: 'Linux x86_64', text: 'Ctrl+/', keys: 'Control+/' },
    { platform: 'Win32', text: 'Ctrl+/', keys: 'Control+/' },
    { platform: 'MacIntel', text: '⌘/', keys: 'Meta+/' },
    { platform: 'iPhone', text: '⌘/', keys: 'Meta+/' },
  ])('$platform', ({ platform, text, keys }) => {
    expect(searchShortcut(platform)).toEqual({ text, keys });
  });
});
