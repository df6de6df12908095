// What the detail pane and its panels share: the activity touch every user action starts with, and
// the text of a failure (the engine's message, else the panel's own catalogue text).

import { errorMessageOf } from '$lib/errors';
import { t } from '$lib/i18n';
import { touchActivity } from '$lib/vault/engine';

export const touch = (): void => void touchActivity().catch(() => undefined);

export function failureText(thrown: unknown, fallbackKey: string): string {
  return (thrown == null ? '' : errorMessageOf(thrown)) || t(fallbackKey);
}
