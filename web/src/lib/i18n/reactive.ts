// Translation that Svelte 5 follows: a component (or `$derived`, `$effect`) that calls `t()` or reads
// `currentUiLocale()` re-renders when the language changes. Outside a reactive context they are plain
// calls. Texts and formats of the page use the application's runtime; tests bind their own.

import { createSubscriber } from 'svelte/reactivity';
import type { MessageValues } from './format';
import { i18n, type I18n, type UiLocale } from './runtime';

export interface ReactiveTranslation {
  t(key: string, values?: MessageValues): string;
  currentUiLocale(): UiLocale;
}

export function reactiveTranslation(runtime: I18n): ReactiveTranslation {
  const track = createSubscriber((update) => {
    const stop = runtime.onUiLocaleChange(() => update());
    return () => void stop();
  });
  return {
    t(key, values) {
      track();
      return runtime.translate(key, values);
    },
    currentUiLocale() {
      track();
      return runtime.getUiLocale();
    },
  };
}

export const { t, currentUiLocale } = reactiveTranslation(i18n);
