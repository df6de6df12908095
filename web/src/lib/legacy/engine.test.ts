import { describe, expect, it } from 'vitest';
import { t } from '$lib/i18n';
import { afterImportRoute, isNotYetReleased, isPassphraseMasterRefusal, legacyCategoryLabel, legacyFileTextOf, legacyLongDate } from './engine';

describe('legacy page helpers', () => {
  it.each([
    [[], '/assets'],
    [[{ id: 'a b', title: 'x' }], '/assets?selected=a%20b'],
    [
      [
        { id: 'a', title: 'x' },
        { id: 'b', title: 'y' },
      ],
      '/assets',
    ],
  ])('after importing %j the vault shows %s', (items, route) => expect(afterImportRoute(items)).toBe(route));

  it('reads a file as UTF-8 without its byte order mark', () => {
    const bytes = new Uint8Array([0xef, 0xbb, 0xbf, ...new TextEncoder().encode('{"kind":"légacy"}')]);
    expect(legacyFileTextOf(bytes)).toBe('{"kind":"légacy"}');
  });

  it('tells the release refusal by its code, not its text', () => {
    expect(isNotYetReleased({ code: 'legacy_not_yet_released', message: 'x' })).toBe(true);
    expect(isNotYetReleased({ code: 'legacy_wrong_passphrase', message: 'This legacy package is not yet eligible for release.' })).toBe(false);
  });

  it('tells the master-password refusal by its code', () => {
    expect(isPassphraseMasterRefusal({ code: 'legacy_passphrase_is_master', message: 'x' })).toBe(true);
    expect(isPassphraseMasterRefusal({ code: 'legacy_package_unsafe', message: 'Do not use your master password as the passphrase.' })).toBe(false);
  });

  it.each([
    ['note', () => t('category.note.label')],
    ['credential', () => t('category.credential.label')],
    ['recipes', () => 'recipes'],
  ])('names category %s as the records do', (slug, label) => expect(legacyCategoryLabel(slug)).toBe(label()));

  it('writes release dates in full', () => {
    expect(legacyLongDate(Date.UTC(2027, 2, 4, 12), 'en')).toBe('March 4, 2027');
    expect(legacyLongDate(Date.UTC(2027, 2, 4, 12), 'de')).toBe('4. März 2027');
  });
});
