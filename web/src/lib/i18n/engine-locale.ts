// The engine writes the texts of its own errors in the page's language: it is told the language at
// start and after every switch, in order. A refusal (an engine without the command, a switch of its
// own under way) leaves its texts in the language it had.

import BRIDGE_CALLS from '../bridge-calls.json';
import type { I18n, UiLocale } from './runtime';

export const ENGINE_LOCALE_COMMAND = BRIDGE_CALLS.engine.setUiLocale;

type Invoke = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

export function followUiLocaleInEngine(runtime: Pick<I18n, 'getUiLocale' | 'onUiLocaleChange'>, invoke: Invoke): () => void {
  let queue: Promise<unknown> = Promise.resolve();
  const tell = (locale: UiLocale) => {
    queue = queue.then(() => invoke(ENGINE_LOCALE_COMMAND, { locale })).catch(() => undefined);
  };
  tell(runtime.getUiLocale());
  return runtime.onUiLocaleChange(tell);
}
