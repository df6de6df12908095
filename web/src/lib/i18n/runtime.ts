// The interface's translation runtime. English is built in; the seven other catalogues are separate
// modules loaded on first use, once (concurrent loads share one; a failed load caches nothing). Lookups
// fall back from the language to English to the key itself. The catalogues are the same files the
// engine embeds: src/core/i18n/catalogues/<code>.json.
//
// `createI18n` builds a runtime over injected loaders and platform hooks (tests use it); the functions
// exported at the bottom are the application's one runtime over the real catalogue files.

import english from '../../../../src/core/i18n/catalogues/en.json';
import { invoke } from '../bridge';
import { followUiLocaleInEngine } from './engine-locale';
import { formatMessage, type MessageValues } from './format';
import {
  ENGLISH,
  PAGE_LANGUAGE,
  STORED_LOCALE_KEY,
  detectLocale,
  isSupportedLocale,
  type UiLocale,
} from './locales';

export interface MessageCatalogue {
  [name: string]: string | MessageCatalogue;
}

export type { MessageValues } from './format';
export {
  LANGUAGE_NAME_KEY,
  LOCALES,
  PAGE_LANGUAGE,
  STORED_LOCALE_KEY,
  detectLocale,
  isSupportedLocale,
  localeFromTag,
  localeTag,
} from './locales';
export type { UiLocale } from './locales';

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export interface I18nOptions {
  english: MessageCatalogue;
  // Loads a translated module; its main (default) value is the whole catalogue.
  loadModule: (code: UiLocale) => Promise<unknown>;
  storage?: () => KeyValueStorage | null | undefined;
  setPageLanguage?: (lang: string) => void;
  isOnline?: () => boolean;
  // Keeps a language's files for offline use (browser builds); its failure is ignored.
  prefetch?: (code: UiLocale) => Promise<void>;
}

type Listener = (code: UiLocale) => void;

export interface I18n {
  translate(key: string, values?: MessageValues): string;
  translateWithLocale(locale: string, key: string, values?: MessageValues): string;
  getUiLocale(): UiLocale;
  setUiLocale(code: string): Promise<boolean>;
  isUiLocaleSwitching(): boolean;
  loadLocaleCatalog(code: string): Promise<MessageCatalogue>;
  getLoadedLocaleCatalog(code: string): MessageCatalogue | undefined;
  getEnglishCatalog(): MessageCatalogue;
  // Start hook: chooses the language (stored choice, else platform languages), loads it and sets the
  // page language. Offline and unloadable → English texts, page "en"; any other failure rejects.
  startUiLocale(preferred?: readonly string[]): Promise<UiLocale>;
  // Called with the new language after every change (search segmentation follows it).
  onUiLocaleChange(listener: Listener): () => void;
  // The stored choice ("obx-ui-locale"), or null when it is missing, unsupported or unreadable.
  readStoredLocale(): UiLocale | null;
  // Remembers a choice without switching (a failed write is ignored).
  writeStoredLocale(code: UiLocale): void;
  // The stored choice, else the language detected from the platform's languages.
  effectiveLocale(preferred?: readonly string[]): UiLocale;
  // Svelte store contract for the current language: screens re-render when it changes.
  subscribe(run: (code: UiLocale) => void): () => void;
}

function lookupText(catalogue: MessageCatalogue, key: string): string | undefined {
  let node: string | MessageCatalogue | undefined = catalogue;
  for (const part of key.split('.')) {
    if (node === undefined || typeof node !== 'object' || node === null) return undefined;
    node = Object.prototype.hasOwnProperty.call(node, part) ? node[part] : undefined;
  }
  return typeof node === 'string' ? node : undefined;
}

function catalogueOf(module: unknown): MessageCatalogue {
  const value = (module as { default?: unknown } | null)?.default;
  if (!value || typeof value !== 'object' || Array.isArray(value)) {
    throw new Error('The language module holds no catalogue.');
  }
  return value as MessageCatalogue;
}

export function createI18n(options: I18nOptions): I18n {
  const loaded = new Map<UiLocale, MessageCatalogue>([[ENGLISH, options.english]]);
  const inFlight = new Map<UiLocale, Promise<MessageCatalogue>>();
  const listeners = new Set<Listener>();
  const subscribers = new Set<(code: UiLocale) => void>();
  let current: UiLocale = ENGLISH;
  let switching = false;

  const storage = (): KeyValueStorage | null => {
    try {
      return options.storage?.() ?? null;
    } catch {
      return null;
    }
  };
  const readStoredChoice = (): UiLocale | null => {
    try {
      const value = storage()?.getItem(STORED_LOCALE_KEY);
      return isSupportedLocale(value) ? value : null;
    } catch {
      return null;
    }
  };
  const storeChoice = (code: UiLocale) => {
    try {
      storage()?.setItem(STORED_LOCALE_KEY, code);
    } catch {
      // A full or unavailable storage only loses the remembered choice.
    }
  };
  const setPage = (lang: string) => options.setPageLanguage?.(lang);
  const announce = (code: UiLocale) => {
    for (const run of subscribers) run(code);
    for (const listener of listeners) listener(code);
  };

  const loadLocaleCatalog = (code: string): Promise<MessageCatalogue> => {
    if (!isSupportedLocale(code)) return Promise.reject(new Error(`Unsupported language: ${code}`));
    const ready = loaded.get(code);
    if (ready) return Promise.resolve(ready);
    const pending = inFlight.get(code);
    if (pending) return pending;
    const load = (async () => {
      try {
        const catalogue = catalogueOf(await options.loadModule(code));
        loaded.set(code, catalogue);
        return catalogue;
      } finally {
        inFlight.delete(code);
      }
    })();
    inFlight.set(code, load);
    return load;
  };

  const translateWithLocale = (locale: string, key: string, values?: MessageValues): string => {
    const catalogue = (isSupportedLocale(locale) && loaded.get(locale)) || options.english;
    const text = lookupText(catalogue, key) ?? lookupText(options.english, key);
    if (text === undefined) return key;
    return values ? formatMessage(text, values, locale) : text;
  };

  return {
    translate: (key, values) => translateWithLocale(current, key, values),
    translateWithLocale,
    getUiLocale: () => current,
    isUiLocaleSwitching: () => switching,
    loadLocaleCatalog,
    getLoadedLocaleCatalog: (code) => (isSupportedLocale(code) ? loaded.get(code) : undefined),
    getEnglishCatalog: () => options.english,

    async setUiLocale(code) {
      if (switching) return false;
      switching = true;
      try {
        if (code === current) return true;
        if (!isSupportedLocale(code)) return false;
        try {
          await loadLocaleCatalog(code);
        } catch {
          return false;
        }
        storeChoice(code);
        options.prefetch?.(code).catch(() => undefined);
        current = code;
        setPage(PAGE_LANGUAGE[code]);
        announce(code);
        return true;
      } finally {
        switching = false;
      }
    },

    async startUiLocale(preferred) {
      const chosen = readStoredChoice() ?? detectLocale(preferred);
      let page = PAGE_LANGUAGE[chosen];
      try {
        await loadLocaleCatalog(chosen);
      } catch (error) {
        const online = options.isOnline?.() ?? true;
        if (chosen === ENGLISH || online) throw error;
        page = PAGE_LANGUAGE[ENGLISH];
      }
      setPage(page);
      current = chosen;
      announce(chosen);
      return chosen;
    },

    readStoredLocale: readStoredChoice,
    writeStoredLocale: storeChoice,
    effectiveLocale: (preferred) => readStoredChoice() ?? detectLocale(preferred),

    onUiLocaleChange(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },

    subscribe(run) {
      subscribers.add(run);
      run(current);
      return () => subscribers.delete(run);
    },
  };
}

// The translated modules present in the repository, each loaded on demand as its own chunk.
const modules = import.meta.glob('../../../../src/core/i18n/catalogues/*.json');

function browserStorage(): KeyValueStorage | null {
  return (globalThis as { localStorage?: KeyValueStorage }).localStorage ?? null;
}

export const i18n: I18n = createI18n({
  english: english as MessageCatalogue,
  loadModule: (code) => {
    const load = modules[`../../../../src/core/i18n/catalogues/${code}.json`];
    return load ? load() : Promise.reject(new Error(`The language pack ${code} is not available.`));
  },
  storage: browserStorage,
  setPageLanguage: (lang) => {
    const doc = (globalThis as { document?: Document }).document;
    if (doc) doc.documentElement.lang = lang;
  },
  isOnline: () => (globalThis as { navigator?: { onLine?: boolean } }).navigator?.onLine ?? true,
});

export const translate = i18n.translate;
export const translateWithLocale = i18n.translateWithLocale;
export const translateIn = i18n.translateWithLocale;
export const getUiLocale = i18n.getUiLocale;
export const setUiLocale = i18n.setUiLocale;
export const isUiLocaleSwitching = i18n.isUiLocaleSwitching;
export const loadLocaleCatalog = i18n.loadLocaleCatalog;
export const getLoadedLocaleCatalog = i18n.getLoadedLocaleCatalog;
export const getEnglishCatalog = i18n.getEnglishCatalog;
let engineFollowsLocale = false;

// The page's start hook: chooses and loads the language, then keeps the engine's texts in it.
export async function startUiLocale(preferred?: readonly string[]): Promise<UiLocale> {
  const code = await i18n.startUiLocale(preferred);
  if (!engineFollowsLocale) {
    engineFollowsLocale = true;
    followUiLocaleInEngine(i18n, invoke);
  }
  return code;
}
export const onUiLocaleChange = i18n.onUiLocaleChange;
export const readStoredLocale = i18n.readStoredLocale;
export const writeStoredLocale = i18n.writeStoredLocale;
export const effectiveLocale = i18n.effectiveLocale;
export const uiLocale = { subscribe: i18n.subscribe };
