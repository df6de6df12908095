export * from './runtime';
export { formatMessage, pluralCategory } from './format';
export { t, currentUiLocale, reactiveTranslation, type ReactiveTranslation } from './reactive';
export { formatDateTime, formatDateTimeMedium, formatNumber, formatRelativeTime } from './intl';
