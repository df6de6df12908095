// Dates, numbers and relative times in the interface language (its standard tag: "zh-Hant" for
// zh-TW, "zh-Hans" for zh-CN). Called from a component they re-render on a language switch.

import { localeTag } from './locales';
import { currentUiLocale } from './reactive';
import type { UiLocale } from './runtime';

type Moment = Date | number;

const tagOf = (locale?: UiLocale) => localeTag(locale ?? currentUiLocale());

export function formatDateTime(value: Moment, options?: Intl.DateTimeFormatOptions, locale?: UiLocale): string {
  return new Intl.DateTimeFormat(tagOf(locale), options).format(value);
}

// The common form: a medium date and a short time.
export function formatDateTimeMedium(value: Moment, locale?: UiLocale): string {
  return formatDateTime(value, { dateStyle: 'medium', timeStyle: 'short' }, locale);
}

export function formatNumber(value: number, options?: Intl.NumberFormatOptions, locale?: UiLocale): string {
  return new Intl.NumberFormat(tagOf(locale), options).format(value);
}

// From `moment` to `now`, in whole seconds below a minute, minutes below an hour, hours below a day
// and days beyond, worded as the language says it ("yesterday", "in 5 minutes").
export function formatRelativeTime(moment: Moment, now: Moment = Date.now(), locale?: UiLocale): string {
  // Halves round away from zero, so 90 seconds read "2 minutes" both ago and ahead.
  const whole = (n: number) => Math.sign(n) * Math.round(Math.abs(n)) + 0;
  const seconds = whole((Number(moment) - Number(now)) / 1000);
  const abs = Math.abs(seconds);
  const format = new Intl.RelativeTimeFormat(tagOf(locale), { numeric: 'auto' });
  if (abs < 60) return format.format(whole(seconds), 'second');
  if (abs < 3600) return format.format(whole(seconds / 60), 'minute');
  if (abs < 86400) return format.format(whole(seconds / 3600), 'hour');
  return format.format(whole(seconds / 86400), 'day');
}
