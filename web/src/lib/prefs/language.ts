// Choosing the interface language from a picker: the runtime loads and applies it; a failure keeps
// the current language and says so with a toast.

import {
  LANGUAGE_NAME_KEY,
  LOCALES,
  getUiLocale,
  isSupportedLocale,
  isUiLocaleSwitching,
  setUiLocale,
  translateWithLocale,
  type UiLocale,
} from '$lib/i18n';
import { pushToast, type ToastInput } from '$lib/feedback/toasts';

export { LOCALES };

// A language's own name, always from the English catalogue (it holds every name in its own script).
export function languageName(code: UiLocale): string {
  return translateWithLocale('en', `settings.language.${LANGUAGE_NAME_KEY[code]}`);
}

export interface LanguageRuntime {
  current(): UiLocale;
  switching(): boolean;
  apply(code: UiLocale): Promise<boolean>;
  toast(input: ToastInput): void;
}

const pageRuntime: LanguageRuntime = {
  current: getUiLocale,
  switching: isUiLocaleSwitching,
  apply: setUiLocale,
  toast: (input) => void pushToast(input),
};

// Answers the language in effect afterwards; the caller resets its select to that value.
export async function chooseLanguage(
  value: string,
  options: { announceSaved?: boolean } = {},
  runtime: LanguageRuntime = pageRuntime,
): Promise<{ locale: UiLocale; changed: boolean }> {
  const current = runtime.current();
  if (!isSupportedLocale(value) || value === current || runtime.switching()) {
    return { locale: current, changed: false };
  }
  if (!(await runtime.apply(value))) {
    runtime.toast({
      messageKey: 'settings.language.loadFailedOffline',
      tone: 'error',
      dedupeKey: 'settings-language-load-failed',
    });
    return { locale: runtime.current(), changed: false };
  }
  if (options.announceSaved) {
    runtime.toast({ messageKey: 'ephemeral.settings.saved', tone: 'info', dedupeKey: 'settings-saved' });
  }
  return { locale: value, changed: true };
}
