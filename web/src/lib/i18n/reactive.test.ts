import { flushSync } from 'svelte';
import { toStore } from 'svelte/store';
import { describe, expect, it } from 'vitest';
import { reactiveTranslation } from './reactive';
import { createI18n, type KeyValueStorage, type MessageCatalogue } from './runtime';

const english: MessageCatalogue = {
  common: { save: 'Save', onlyHere: 'English only' },
  items: { count: '{count, plural, one {# item} other {# items}}' },
};
const catalogues: Record<string, MessageCatalogue> = {
  de: { common: { save: 'Speichern' }, items: { count: '{count, plural, one {# Eintrag} other {# Einträge}}' } },
  ja: { common: { save: '保存' }, items: { count: '{count, plural, other {#件}}' } },
};

function setup(options: { offlinePacks?: string[] } = {}) {
  const data: Record<string, string> = {};
  const storage: KeyValueStorage = { getItem: (k) => data[k] ?? null, setItem: (k, v) => void (data[k] = v) };
  const pages: string[] = [];
  const runtime = createI18n({
    english,
    loadModule: async (code) => {
      if (options.offlinePacks?.includes(code) || !catalogues[code]) throw new Error('not available');
      return { default: catalogues[code] };
    },
    storage: () => storage,
    setPageLanguage: (lang) => pages.push(lang),
  });
  return { runtime, data, pages, ...reactiveTranslation(runtime) };
}

describe('reactive translation', () => {
  it('re-renders what reads t() when the language switches, and only then', async () => {
    const { runtime, t, currentUiLocale, data, pages } = setup();
    const seen: string[] = [];
    // toStore runs the getter in an effect, as a component's template does.
    const view = toStore(() => `${currentUiLocale()}: ${t('common.save')} / ${t('items.count', { count: 2 })}`);
    const stop = view.subscribe((text) => void seen.push(text));
    flushSync();
    expect(await runtime.setUiLocale('de')).toBe(true);
    flushSync();
    expect(await runtime.setUiLocale('de')).toBe(true);
    flushSync();
    expect(await runtime.setUiLocale('ja')).toBe(true);
    flushSync();
    expect(seen).toEqual(['en: Save / 2 items', 'de: Speichern / 2 Einträge', 'ja: 保存 / 2件']);
    expect(data['obx-ui-locale']).toBe('ja');
    expect(pages).toEqual(['de', 'ja']);
    stop();
    await runtime.setUiLocale('en');
    flushSync();
    expect(seen).toHaveLength(3);
  });

  it('keeps language, stored choice and page language when a pack cannot load', async () => {
    const { runtime, t, data, pages } = setup({ offlinePacks: ['ja'] });
    await runtime.setUiLocale('de');
    const seen: string[] = [];
    const stop = toStore(() => t('common.save')).subscribe((text) => void seen.push(text));
    flushSync();
    expect(await runtime.setUiLocale('ja')).toBe(false);
    expect(await runtime.setUiLocale('pt')).toBe(false);
    flushSync();
    expect(seen).toEqual(['Speichern']);
    expect(runtime.getUiLocale()).toBe('de');
    expect(data['obx-ui-locale']).toBe('de');
    expect(pages).toEqual(['de']);
    // A key the pack lacks falls back to English, a key English lacks to itself.
    expect(t('common.onlyHere')).toBe('English only');
    expect(t('common.missing')).toBe('common.missing');
    stop();
  });

  it('refuses a second switch while one is loading', async () => {
    const { runtime } = setup();
    const first = runtime.setUiLocale('de');
    expect(runtime.isUiLocaleSwitching()).toBe(true);
    expect(await runtime.setUiLocale('ja')).toBe(false);
    expect(await first).toBe(true);
    expect(runtime.isUiLocaleSwitching()).toBe(false);
    expect(runtime.getUiLocale()).toBe('de');
  });

  it('reads the stored choice, else detects one', () => {
    const { runtime, data } = setup();
    expect(runtime.readStoredLocale()).toBeNull();
    expect(runtime.effectiveLocale(['zh-HK', 'fr-CA'])).toBe('fr');
    data['obx-ui-locale'] = 'pt';
    expect(runtime.effectiveLocale(['zh'])).toBe('en');
    runtime.writeStoredLocale('zh-TW');
    expect(runtime.readStoredLocale()).toBe('zh-TW');
    expect(runtime.effectiveLocale(['fr'])).toBe('zh-TW');
  });
});
