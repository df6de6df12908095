// The eight interface languages and the mapping from platform language tags to them.

export const LOCALES = ['en', 'ja', 'de', 'fr', 'es', 'ko', 'zh-TW', 'zh-CN'] as const;
export type UiLocale = (typeof LOCALES)[number];

export const ENGLISH: UiLocale = 'en';

// Local-storage key of the language the user chose.
export const STORED_LOCALE_KEY = 'obx-ui-locale';

// Value of the page's lang attribute per language.
export const PAGE_LANGUAGE: Record<UiLocale, string> = {
  en: 'en',
  ja: 'ja',
  de: 'de',
  fr: 'fr',
  es: 'es',
  ko: 'ko',
  'zh-TW': 'zh-Hant',
  'zh-CN': 'zh-Hans',
};

// The standard tag of a language, for date and number formatting and the page's lang attribute.
export function localeTag(code: UiLocale): string {
  return PAGE_LANGUAGE[code];
}

// Last part of the catalogue key settings.language.<key> that holds each language's own name.
export const LANGUAGE_NAME_KEY: Record<UiLocale, string> = {
  en: 'en',
  ja: 'ja',
  de: 'de',
  fr: 'fr',
  es: 'es',
  ko: 'ko',
  'zh-TW': 'zhTW',
  'zh-CN': 'zhCN',
};

export function isSupportedLocale(value: unknown): value is UiLocale {
  return typeof value === 'string' && (LOCALES as readonly string[]).includes(value);
}

// One platform tag → a supported code, or null. Trimmed and compared in lower case; Chinese needs a
// Taiwan/Traditional or China/Simplified tag (plain "zh" and Hong Kong give null); the others match on
// the whole primary language subtag ("kok" is not Korean).
export function localeFromTag(tag: string): UiLocale | null {
  const t = tag.trim().toLowerCase();
  if (!t) return null;
  if (t === 'zh-tw' || t.startsWith('zh-hant')) return 'zh-TW';
  if (t === 'zh-cn' || t.startsWith('zh-hans')) return 'zh-CN';
  if (t === 'zh') return null;
  const primary = t.split(/[-_]/, 1)[0];
  for (const code of ['ja', 'de', 'fr', 'es', 'ko', 'en'] as const) {
    if (primary === code) return code;
  }
  return null;
}

// The first preferred language that maps to a supported code, else English. Without an argument the
// platform's list is used (navigator.languages, or navigator.language when there is no list).
export function detectLocale(preferred?: readonly string[]): UiLocale {
  const tags = preferred ?? platformLanguages();
  for (const tag of tags) {
    const code = localeFromTag(tag);
    if (code) return code;
  }
  return ENGLISH;
}

function platformLanguages(): readonly string[] {
  const nav = (globalThis as { navigator?: { languages?: readonly string[]; language?: string } }).navigator;
  if (nav?.languages && nav.languages.length > 0) return nav.languages;
  return nav?.language ? [nav.language] : [];
}
