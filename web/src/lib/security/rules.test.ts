import { describe, expect, it } from 'vitest';
import {
  backupPermissionKeys,
  backupReminderFromEngine,
  screenCaptureNoteKey,
  shortChecksum,
  travelCategoryChoices,
  travelSelectionComplete,
  withDecoyAdded,
} from './rules';

// Due and due soon are decided by the engine (its table covers the rules); the page reads the answer.
describe('backup reminder from the engine', () => {
  it.each([
    ['due', { due: true, dueSoonInDays: null }, { overdue: true, dueSoonInDays: null }],
    ['due soon in 2 days', { due: false, dueSoonInDays: 2 }, { overdue: false, dueSoonInDays: 2 }],
    ['a count outside 1 to 3 is not shown', { due: false, dueSoonInDays: 5 }, { overdue: false, dueSoonInDays: null }],
    ['no answer', null, { overdue: false, dueSoonInDays: null }],
  ])('%s', (_name, answer, expected) => {
    expect(backupReminderFromEngine(answer)).toEqual(expected);
  });
});

describe('short checksum', () => {
  it('keeps the first and last four of a long digest', () => {
    const digest = 'ab12' + '0'.repeat(56) + 'ef89';
    expect(digest).toHaveLength(64);
    expect(shortChecksum(digest)).toBe('ab12…ef89');
  });
  it('keeps a short digest whole', () => {
    expect(shortChecksum('0123456789ab')).toBe('0123456789ab');
  });
});

describe('screen capture note', () => {
  it.each([
    ['Linux x86_64', 'Mozilla/5.0 (X11; Linux x86_64)', false, 'settings.security.screenCaptureProtection.linuxNote'],
    ['iPhone', 'Mozilla/5.0 (iPhone)', true, 'settings.security.screenCaptureProtection.iosNote'],
    ['iPhone', 'Mozilla/5.0 (iPhone)', false, null],
    ['Win32', 'Mozilla/5.0 (Windows NT 10.0)', false, null],
  ])('%s / %s', (platform, agent, mobile, expected) => {
    expect(screenCaptureNoteKey(platform, agent, mobile)).toBe(expected);
  });
});

describe('travel selection', () => {
  it.each([
    ['hide_categories', { hiddenCategories: ['note'] }, true],
    ['hide_categories', {}, false],
    ['hide_tags', { hiddenTagIds: ['t'] }, true],
    ['hide_tags', { hiddenCategories: ['note'] }, false],
    ['decoy_list', { decoyItemIds: ['i'] }, true],
    ['decoy_list', {}, false],
    ['hide_all', { hiddenCategories: ['note'] }, false],
  ])('%s %j', (filterMode, lists, expected) => {
    expect(
      travelSelectionComplete({ filterMode, hiddenCategories: [], hiddenTagIds: [], decoyItemIds: [], ...lists }),
    ).toBe(expected);
  });
});

describe('travel category choices', () => {
  const translate = (key: string) => `T(${key})`;
  const registry = [
    { id: 'credential', labelKey: 'category.credential.label' },
    { id: 'recipe', label: 'Recipes' },
    { id: 'bare' },
  ];
  it.each([
    [
      'registry names, in its order',
      [],
      [
        { id: 'credential', label: 'T(category.credential.label)' },
        { id: 'recipe', label: 'Recipes' },
        { id: 'bare', label: 'bare' },
      ],
    ],
    [
      'a hidden slug the registry lost stays choosable',
      ['recipe', 'gone'],
      [
        { id: 'credential', label: 'T(category.credential.label)' },
        { id: 'recipe', label: 'Recipes' },
        { id: 'bare', label: 'bare' },
        { id: 'gone', label: 'gone' },
      ],
    ],
  ])('%s', (_name, hidden, expected) => {
    expect(travelCategoryChoices(registry, hidden, translate)).toEqual(expected);
  });
});

describe('adding a decoy', () => {
  const full = Array.from({ length: 20 }, (_, i) => `id${i}`);
  it.each([
    ['to an empty list', [], 'a', ['a']],
    ['one already chosen', ['a', 'b'], 'a', ['a', 'b']],
    ['the twentieth', full.slice(0, 19), 'x', [...full.slice(0, 19), 'x']],
    ['a twenty-first', full, 'x', null],
    ['one already chosen to a full list', full, 'id3', full],
  ])('%s', (_name, list, id, expected) => {
    expect(withDecoyAdded(list, id)).toEqual(expected);
  });
});

describe('backup notification permission', () => {
  const p = 'settings.backup.notifications.';
  it.each([
    ['granted', { state: `${p}permissionGranted`, hint: null }],
    ['denied', { state: `${p}permissionDenied`, hint: `${p}permissionDeniedHint` }],
    ['unsupported', { state: `${p}permissionUnsupported`, hint: `${p}permissionUnsupportedHint` }],
    ['default', { state: `${p}permissionDefault`, hint: null }],
    ['prompt', { state: `${p}permissionDefault`, hint: null }],
  ])('%s', (state, expected) => {
    expect(backupPermissionKeys(state)).toEqual(expected);
  });
});
