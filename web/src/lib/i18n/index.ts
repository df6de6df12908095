export * from './runtime';
export { formatMessage, pluralCategory } from './format';
