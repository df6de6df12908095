// `$tr(key, values)` in a component: the text in the current language, re-rendered on a switch.

import { derived } from 'svelte/store';
import { translate, uiLocale, type MessageValues } from '$lib/i18n';

export const tr = derived(uiLocale, () => (key: string, values?: MessageValues) => translate(key, values));
