import { describe, expect, it } from 'vitest';
import { detectLocale, isSupportedLocale, localeFromTag } from './locales';

describe('language choice', () => {
  it.each([
    ['en-US', 'en'], ['  EN-gb ', 'en'], ['ja-JP', 'ja'], ['de-AT', 'de'], ['fr-CA', 'fr'], ['es-419', 'es'],
    ['ko-KR', 'ko'], ['zh-TW', 'zh-TW'], ['zh-Hant-HK', 'zh-TW'], ['zh-CN', 'zh-CN'], ['zh-Hans-SG', 'zh-CN'],
    ['zh', null], ['zh-HK', null], ['', null], ['pt-BR', null], ['kok', null], ['frr', null], ['de_DE', 'de'],
  ])('maps %j to %j', (tag, expected) => {
    expect(localeFromTag(tag)).toBe(expected);
  });

  it('takes the first preferred language that maps', () => {
    expect(detectLocale(['zh-HK', 'fr-CA'])).toBe('fr');
    expect(detectLocale(['pt-BR', 'it'])).toBe('en');
    expect(detectLocale([])).toBe('en');
  });

  it('knows exactly the eight codes', () => {
    for (const code of ['en', 'ja', 'de', 'fr', 'es', 'ko', 'zh-TW', 'zh-CN']) expect(isSupportedLocale(code)).toBe(true);
    for (const code of ['', 'EN', 'zh', 'zh-tw', 'pt', null, 3]) expect(isSupportedLocale(code)).toBe(false);
  });
});
