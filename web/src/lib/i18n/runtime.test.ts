import { describe, expect, it, vi } from 'vitest';
import cases from '../../../../src/core/i18n/testdata/translate_cases.json';
import { createI18n, i18n, type KeyValueStorage, type MessageCatalogue, type MessageValues } from './runtime';

const english: MessageCatalogue = {
  greet: { hello: 'Hello {name}', bye: 'Bye', onlyEnglish: 'Only English' },
  count: { items: '{count, plural, one {# item} other {# items}}' },
  odd: { number: 'Number as text' },
};
const german = {
  greet: { hello: 'Hallo {name}', bye: 'Tschüss' },
  count: { items: '{count, plural, one {# Eintrag} other {# Einträge}}' },
  odd: { number: 5 },
};

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function memoryStorage(initial: Record<string, string> = {}): KeyValueStorage & { data: Record<string, string> } {
  const data = { ...initial };
  return { data, getItem: (k) => data[k] ?? null, setItem: (k, v) => void (data[k] = v) };
}

function setup(overrides: Partial<Parameters<typeof createI18n>[0]> = {}) {
  const loadModule = vi.fn(async (code: string) => {
    if (code === 'de') return { default: german };
    if (code === 'fr') return { notDefault: {} };
    throw new Error('offline');
  });
  const storage = memoryStorage();
  const pages: string[] = [];
  const runtime = createI18n({
    english,
    loadModule,
    storage: () => storage,
    setPageLanguage: (lang) => pages.push(lang),
    ...overrides,
  });
  return { runtime, loadModule, storage, pages };
}

describe('translation runtime', () => {
  it('looks texts up with fallbacks to English and to the key', async () => {
    const { runtime } = setup();
    expect(await runtime.setUiLocale('de')).toBe(true);
    const table: Array<[string, string, MessageValues | undefined, string]> = [
      ['de', 'greet.hello', { name: 'Ana' }, 'Hallo Ana'],
      ['de', 'greet.hello', undefined, 'Hallo {name}'],
      ['de', 'greet.onlyEnglish', undefined, 'Only English'],
      ['de', 'greet.nowhere', undefined, 'greet.nowhere'],
      ['de', 'greet', undefined, 'greet'],
      ['de', 'greet.hello.deeper', undefined, 'greet.hello.deeper'],
      ['de', 'odd.number', undefined, 'Number as text'],
      ['de', 'toString', undefined, 'toString'],
      ['de', 'count.items', { count: 1 }, '1 Eintrag'],
      ['de', 'count.items', { count: 4 }, '4 Einträge'],
      ['fr', 'greet.hello', { name: 'Léa' }, 'Hello Léa'],
    ];
    for (const [locale, key, values, expected] of table) {
      expect(runtime.translateWithLocale(locale, key, values)).toBe(expected);
    }
    expect(runtime.translate('greet.bye')).toBe('Tschüss');
  });

  it('switches language once loaded, stores the choice and tells listeners', async () => {
    const { runtime, loadModule, storage, pages } = setup();
    const seen: string[] = [];
    runtime.onUiLocaleChange((code) => seen.push(code));
    const store: string[] = [];
    runtime.subscribe((code) => store.push(code));
    expect(await runtime.setUiLocale('en')).toBe(true);
    expect(loadModule).not.toHaveBeenCalled();
    expect(storage.data['obx-ui-locale']).toBeUndefined();
    expect(await runtime.setUiLocale('de')).toBe(true);
    expect(await runtime.setUiLocale('en')).toBe(true);
    expect(await runtime.setUiLocale('de')).toBe(true);
    expect(loadModule).toHaveBeenCalledTimes(1);
    expect(storage.data['obx-ui-locale']).toBe('de');
    expect(seen).toEqual(['de', 'en', 'de']);
    expect(store).toEqual(['en', 'de', 'en', 'de']);
    expect(pages).toEqual(['de', 'en', 'de']);
  });

  it('a failed load changes nothing and is tried again', async () => {
    let fail = true;
    const loadModule = vi.fn(async () => {
      if (fail) throw new Error('offline');
      return { default: german };
    });
    const { runtime, storage } = setup({ loadModule });
    expect(await runtime.setUiLocale('de')).toBe(false);
    expect(runtime.getUiLocale()).toBe('en');
    expect(runtime.isUiLocaleSwitching()).toBe(false);
    expect(runtime.getLoadedLocaleCatalog('de')).toBeUndefined();
    expect(storage.data['obx-ui-locale']).toBeUndefined();
    fail = false;
    expect(await runtime.setUiLocale('de')).toBe(true);
    expect(loadModule).toHaveBeenCalledTimes(2);
  });

  it('refuses modules without a catalogue and codes outside the eight', async () => {
    const { runtime, loadModule } = setup();
    expect(await runtime.setUiLocale('fr')).toBe(false);
    expect(await runtime.setUiLocale('pt')).toBe(false);
    await expect(runtime.loadLocaleCatalog('zh')).rejects.toThrow('Unsupported language');
    expect(loadModule).toHaveBeenCalledTimes(1);
    expect(runtime.getUiLocale()).toBe('en');
  });

  it('shares one load between concurrent callers', async () => {
    const gate = deferred<unknown>();
    const loadModule = vi.fn(() => gate.promise);
    const { runtime } = setup({ loadModule });
    const a = runtime.loadLocaleCatalog('de');
    const b = runtime.loadLocaleCatalog('de');
    gate.resolve({ default: german });
    expect(await a).toBe(await b);
    expect(loadModule).toHaveBeenCalledTimes(1);
  });

  it('refuses a second switch while one is under way', async () => {
    const gate = deferred<unknown>();
    const { runtime } = setup({ loadModule: () => gate.promise });
    const first = runtime.setUiLocale('de');
    expect(runtime.isUiLocaleSwitching()).toBe(true);
    expect(await runtime.setUiLocale('en')).toBe(false);
    gate.resolve({ default: german });
    expect(await first).toBe(true);
    expect(runtime.getUiLocale()).toBe('de');
  });

  it('starts with the stored choice, else the platform languages', async () => {
    const stored = setup({ storage: () => memoryStorage({ 'obx-ui-locale': 'de' }) });
    expect(await stored.runtime.startUiLocale(['fr'])).toBe('de');
    expect(stored.pages).toEqual(['de']);
    const invalid = setup({ storage: () => memoryStorage({ 'obx-ui-locale': 'xx' }) });
    expect(await invalid.runtime.startUiLocale(['zh-HK', 'de-CH'])).toBe('de');
    const broken = setup({
      storage: () => {
        throw new Error('denied');
      },
    });
    expect(await broken.runtime.startUiLocale(['pt'])).toBe('en');
  });

  it('falls back to English at start only while offline', async () => {
    const offline = setup({ isOnline: () => false });
    expect(await offline.runtime.startUiLocale(['ja'])).toBe('ja');
    expect(offline.pages).toEqual(['en']);
    expect(offline.runtime.getUiLocale()).toBe('ja');
    expect(offline.runtime.translate('greet.bye')).toBe('Bye');
    const online = setup({ isOnline: () => true });
    await expect(online.runtime.startUiLocale(['ja'])).rejects.toThrow('offline');
  });
});

// The cases shared with the engine's runtime, against the catalogue files of the repository.
describe('catalogue files', () => {
  it.each(cases as Array<{ locale: string; key: string; values?: MessageValues; expected: string }>)(
    '$locale $key',
    async ({ locale, key, values, expected }) => {
      await i18n.loadLocaleCatalog(locale);
      expect(i18n.translateWithLocale(locale, key, values)).toBe(expected);
    },
  );

  it('has English built in and every other language as a module of its own', async () => {
    expect(i18n.getLoadedLocaleCatalog('en')).toBe(i18n.getEnglishCatalog());
    expect(i18n.translate('about.productName')).toBe('Obx Vault');
    for (const code of ['ja', 'de', 'fr', 'es', 'ko', 'zh-TW', 'zh-CN']) {
      const catalogue = await i18n.loadLocaleCatalog(code);
      expect(catalogue).not.toBe(i18n.getEnglishCatalog());
      expect(i18n.translateWithLocale(code, 'settings.language.' + code.replace('-', ''))).toBe(
        i18n.translateWithLocale('en', 'settings.language.' + code.replace('-', '')),
      );
    }
  });
});
