import { describe, expect, it } from 'vitest';
import type { ToastInput } from '$lib/feedback/toasts';
import type { UiLocale } from '$lib/i18n';
import { chooseLanguage, languageName, type LanguageRuntime } from './language';

function runtime(options: { current?: UiLocale; switching?: boolean; loads?: boolean } = {}) {
  let current: UiLocale = options.current ?? 'en';
  const toasts: ToastInput[] = [];
  const applied: string[] = [];
  const rt: LanguageRuntime = {
    current: () => current,
    switching: () => options.switching ?? false,
    apply: async (code) => {
      applied.push(code);
      if (options.loads === false) return false;
      current = code;
      return true;
    },
    toast: (t) => void toasts.push(t),
  };
  return { rt, toasts, applied };
}

describe('choosing a language', () => {
  it('ignores unsupported, unchanged and concurrent choices', async () => {
    for (const [value, opts] of [
      ['pt', {}],
      ['en', {}],
      ['de', { switching: true }],
    ] as const) {
      const { rt, toasts, applied } = runtime(opts);
      expect(await chooseLanguage(value, { announceSaved: true }, rt)).toEqual({ locale: 'en', changed: false });
      expect(applied).toEqual([]);
      expect(toasts).toEqual([]);
    }
  });

  it('applies a language and announces the save only when asked', async () => {
    const quiet = runtime();
    expect(await chooseLanguage('de', {}, quiet.rt)).toEqual({ locale: 'de', changed: true });
    expect(quiet.toasts).toEqual([]);
    const loud = runtime();
    await chooseLanguage('ja', { announceSaved: true }, loud.rt);
    expect(loud.toasts).toEqual([{ messageKey: 'ephemeral.settings.saved', tone: 'info', dedupeKey: 'settings-saved' }]);
  });

  it('keeps the current language and shows the offline error when the catalogue does not load', async () => {
    const { rt, toasts } = runtime({ current: 'fr', loads: false });
    expect(await chooseLanguage('ko', { announceSaved: true }, rt)).toEqual({ locale: 'fr', changed: false });
    expect(toasts).toEqual([
      { messageKey: 'settings.language.loadFailedOffline', tone: 'error', dedupeKey: 'settings-language-load-failed' },
    ]);
  });

  it('names every language in its own script', () => {
    expect(languageName('de')).toBe('Deutsch');
    expect(languageName('ja')).toBe('日本語');
    expect(languageName('zh-TW')).toBe('繁體中文');
  });
});
