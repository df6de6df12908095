import { describe, expect, it } from 'vitest';
import { wrapTarget } from './focus';
import { pageShellCloseTarget } from './page_shell_back';
import { vaultPageTitleKey } from './titles';
import { clearObxWebStorageKeys } from '$lib/entry/web-storage';
import { SETTINGS_CATEGORIES, SETTINGS_SECTIONS, settingsSectionKind, settingsSectionPath } from '$lib/settings/registry';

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
    ['/settings/tags', 'pageTitle.settingsTags'],
    ['/settings/templates/new', 'pageTitle.settingsTemplates'],
    ['/settings/vault', 'pageTitle.settings.vault'],
    ['/settings/', 'pageTitle.settingsSections.display'],
    ['/settings', 'pageTitle.settingsSections.display'],
    ['/tags/x', 'common.brand.name'],
    ['/inboxes', 'common.brand.name'],
  ])('%s', (path, key) => {
    expect(vaultPageTitleKey(path)).toBe(key);
  });
});

describe('titles of every settings section and route in every catalogue', () => {
  const catalogues = import.meta.glob<Record<string, unknown>>('../../../../src/core/i18n/catalogues/*.json', {
    eager: true,
    import: 'default',
  });
  const codes = Object.keys(catalogues).map((file) => file.replace(/^.*\/(.+)\.json$/, '$1'));
  const text = (catalogue: Record<string, unknown>, key: string): unknown =>
    key.split('.').reduce<unknown>((node, part) => (node && typeof node === 'object' ? (node as Record<string, unknown>)[part] : undefined), catalogue);

  // The vault routes as addresses: a parameter becomes a sample value, an optional one is left out;
  // the settings routes are every section and category of the registry.
  const routes = Object.keys(import.meta.glob('../../routes/**/+page.svelte'))
    .filter((file) => file.includes('/(vault)/'))
    .map((file) => file.replace(/^.*\(vault\)/, '').replace(/\/\+page\.svelte$/, '') || '/')
    .filter((route) => !route.startsWith('/settings/['))
    .map((route) => route.replace(/\/\[\[[^\]]+\]\]/g, '').replace(/\[[^\]]+\]/g, 'sample'));
  const settingsPages = SETTINGS_SECTIONS.filter((section) => settingsSectionKind(section) === 'page').map((section) =>
    settingsSectionPath(section.category, section.id),
  );
  const keys = new Map<string, string>();
  for (const path of [...routes, ...settingsPages, ...SETTINGS_CATEGORIES.map((c) => `/settings/${c}`)]) keys.set(path, vaultPageTitleKey(path));
  for (const section of SETTINGS_SECTIONS) keys.set(`nav entry ${section.id}`, `settings.sections.${section.id}.title`);
  for (const category of SETTINGS_CATEGORIES) keys.set(`nav group ${category}`, `settings.tabs.${category}`);

  it('reads all eight catalogues and every route', () => {
    expect(codes.sort()).toEqual(['de', 'en', 'es', 'fr', 'ja', 'ko', 'zh-CN', 'zh-TW']);
    expect(routes).toContain('/assets');
    expect(settingsPages).toContain('/settings/vault/trash');
  });

  it.each(codes)('%s', (code) => {
    const missing = [...keys].filter(([, key]) => typeof text(catalogues[Object.keys(catalogues).find((f) => f.endsWith(`/${code}.json`))!], key) !== 'string');
    expect(missing.map(([where, key]) => `${where}: ${key}`)).toEqual([]);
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

describe('closing a page in the back shell', () => {
  it.each([
    [{ unlocked: true, vaultId: 'v1' }, '/dashboard'],
    [{ unlocked: false, vaultId: 'v1' }, '/unlock'],
    [{ unlocked: false, vaultId: null }, '/'],
  ])('%o goes to %s', (state, target) => {
    expect(pageShellCloseTarget(state)).toBe(target);
  });
});
