import { describe, expect, it } from 'vitest';
import { wrapTarget } from './focus';
import { vaultPageTitleKey } from './titles';
import { clearObxWebStorageKeys } from '$lib/entry/web-storage';

describe('modal focus wrap', () => {
  it('wraps at both ends and leaves the middle to the browser', () => {
    const [a, b, c] = ['a', 'b', 'c'];
    expect(wrapTarget([a, b, c], c, false)).toBe(a);
    expect(wrapTarget([a, b, c], a, true)).toBe(c);
    expect(wrapTarget([a, b, c], b, false)).toBeNull();
    expect(wrapTarget([a, b, c], a, false)).toBeNull();
    expect(wrapTarget([], null, false)).toBeNull();
  });
});

describe('vault page titles', () => {
  it.each([
    ['/dashboard', 'pageTitle.dashboard'],
    ['/assets/program/abc/present', 'pageTitle.presentProgramQr'],
    ['/assets/program/abc', 'pageTitle.assets'],
    ['/assets', 'pageTitle.assets'],
    ['/contacts/x', 'pageTitle.contacts'],
    ['/issuances/new', 'pageTitle.issuances'],
    ['/inbox', 'pageTitle.inbox'],
    ['/dev/tools', 'pageTitle.devTools'],
    ['/import/csv', 'pageTitle.importCsv'],
    ['/settings/vault/sync', 'pageTitle.settingsSections.sync'],
    ['/settings/vault', 'pageTitle.settings.vault'],
    ['/settings/', 'pageTitle.settingsSections.display'],
    ['/settings', 'pageTitle.settingsSections.display'],
    ['/tags/x', 'common.brand.name'],
    ['/inboxes', 'common.brand.name'],
  ])('%s', (path, key) => {
    expect(vaultPageTitleKey(path)).toBe(key);
  });
});

it('clears the program keys of web storage but keeps the bridge token', () => {
  const data = new Map([
    ['obx-ui-locale', 'de'],
    ['obx:lastVaultId', 'v1'],
    ['obx:ipc-token', 'secret'],
    ['other', 'x'],
  ]);
  const storage = {
    get length() {
      return data.size;
    },
    key: (i: number) => [...data.keys()][i] ?? null,
    removeItem: (k: string) => void data.delete(k),
  };
  clearObxWebStorageKeys([storage]);
  expect([...data.keys()]).toEqual(['obx:ipc-token', 'other']);
});
