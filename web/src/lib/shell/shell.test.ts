import { afterEach, describe, expect, it } from 'vitest';
import { headerLayout, speedDialAriaKey, visibleActions, type PageAction } from './actions';
import {
  bottomBarItems,
  inboxBadgeText,
  isNavItemActive,
  isProfileActive,
  microAppNavItems,
  moreMenuEntries,
  PRIMARY_NAV_ITEMS,
  profileSheetEntries,
  programNavAllowed,
  SETTINGS_NAV_ITEM,
  DEV_TOOLS_NAV_ITEM,
  visibleNavItems,
  type FeatureFlags,
  type ShellVariant,
} from './nav';
import { get } from 'svelte/store';
import { plugVaultLayoutSheet, vaultLayoutSheets, type VaultLayoutSheetLoader } from './plugs';
import { handleShellKeyboardShortcut, setPageShortcutHandlers, type ShortcutEffect } from './shortcuts';
import { createSidebarState, parseSidebarFlag, SIDEBAR_STORAGE_KEY } from './sidebar';
import { SYNC_STATUS_KINDS, syncStatusKind, syncStatusLabel, type SyncStatusKind } from './sync-status';

const ESSENTIAL: FeatureFlags = { dashboard: true, assets: true, contacts: true, inbox: true, receiveHub: true, sendHub: true };
const WITH_PROGRAMS: FeatureFlags = { ...ESSENTIAL, programIssuance: true };
const WITH_SEARCH: FeatureFlags = { ...ESSENTIAL, globalSearch: true };

const TARGETS = {
  body: { tagName: 'BODY' },
  input: { tagName: 'INPUT' },
  textarea: { tagName: 'TEXTAREA' },
  select: { tagName: 'SELECT' },
  editable: { tagName: 'DIV', isContentEditable: true },
  button: { tagName: 'BUTTON' },
} as const;

type Keys = { key: string; code?: string; ctrl?: boolean; meta?: boolean; shift?: boolean };
const ctrl = (key: string, code?: string): Keys => ({ key, code, ctrl: true });
const meta = (key: string, code?: string): Keys => ({ key, code, meta: true });

describe('keyboard shortcuts', () => {
  afterEach(() => setPageShortcutHandlers(null));

  interface Case {
    name: string;
    keys: Keys;
    target: keyof typeof TARGETS;
    path: string;
    features: FeatureFlags;
    page?: 'escapeUsed' | 'escapeUnused';
    effect: ShortcutEffect;
    prevented: boolean;
    navigatesTo?: string;
    locked?: boolean;
  }

  const lockKeys: Keys = { key: 'L', code: 'KeyL', ctrl: true, shift: true };
  const cases: Case[] = [
    { name: 'Ctrl+Shift+L locks', keys: lockKeys, target: 'body', path: '/dashboard', features: ESSENTIAL, effect: 'lock', prevented: true, locked: true },
    { name: 'Ctrl+Shift+L locks inside a text field', keys: lockKeys, target: 'input', path: '/assets', features: ESSENTIAL, effect: 'lock', prevented: true, locked: true },
    { name: 'Cmd+Shift+L locks inside a text area', keys: { key: 'l', meta: true, shift: true }, target: 'textarea', path: '/contacts', features: ESSENTIAL, effect: 'lock', prevented: true, locked: true },
    { name: 'Ctrl+2 in a text field does nothing', keys: ctrl('2', 'Digit2'), target: 'input', path: '/dashboard', features: ESSENTIAL, effect: null, prevented: false },
    { name: 'Ctrl+1 in a select does nothing', keys: ctrl('1'), target: 'select', path: '/assets', features: ESSENTIAL, effect: null, prevented: false },
    { name: 'Ctrl+, in a content-editable does nothing', keys: ctrl(','), target: 'editable', path: '/assets', features: ESSENTIAL, effect: null, prevented: false },
    { name: 'Ctrl+1 goes to the dashboard', keys: ctrl('1', 'Digit1'), target: 'body', path: '/assets', features: ESSENTIAL, effect: 'navigate', prevented: true, navigatesTo: '/dashboard' },
    { name: 'Ctrl+2 goes to the assets', keys: ctrl('2'), target: 'button', path: '/dashboard', features: ESSENTIAL, effect: 'navigate', prevented: true, navigatesTo: '/assets' },
    { name: 'Ctrl+3 goes to the contacts', keys: ctrl('3'), target: 'body', path: '/dashboard', features: ESSENTIAL, effect: 'navigate', prevented: true, navigatesTo: '/contacts' },
    { name: 'Cmd+4 goes to the inbox', keys: meta('4'), target: 'body', path: '/dashboard', features: ESSENTIAL, effect: 'navigate', prevented: true, navigatesTo: '/inbox' },
    { name: 'a shifted digit is found by its code', keys: { key: '!', code: 'Digit1', ctrl: true, shift: true }, target: 'body', path: '/inbox', features: ESSENTIAL, effect: 'navigate', prevented: true, navigatesTo: '/dashboard' },
    { name: 'Ctrl+5 with programs off keeps the default', keys: ctrl('5', 'Digit5'), target: 'body', path: '/dashboard', features: ESSENTIAL, effect: null, prevented: false },
    { name: 'Ctrl+5 with programs on goes to the issuances', keys: ctrl('5'), target: 'body', path: '/dashboard', features: WITH_PROGRAMS, effect: 'navigate', prevented: true, navigatesTo: '/issuances' },
    { name: 'Ctrl+6 is nobody\u2019s', keys: ctrl('6'), target: 'body', path: '/dashboard', features: WITH_PROGRAMS, effect: null, prevented: false },
    { name: 'Ctrl+1 with the dashboard off keeps the default', keys: ctrl('1'), target: 'body', path: '/assets', features: { ...ESSENTIAL, dashboard: false }, effect: null, prevented: false },
    { name: 'a digit without Mod is typing', keys: { key: '2' }, target: 'body', path: '/dashboard', features: ESSENTIAL, effect: null, prevented: false },
    { name: 'Ctrl+, opens the settings', keys: ctrl(','), target: 'body', path: '/assets', features: ESSENTIAL, effect: 'navigate', prevented: true, navigatesTo: '/settings/general/display' },
    { name: 'Cmd+, opens the settings from the settings', keys: meta(',', 'Comma'), target: 'body', path: '/settings/vault/sync', features: ESSENTIAL, effect: 'navigate', prevented: true, navigatesTo: '/settings/general/display' },
    { name: 'Ctrl+/ opens the search when it is on', keys: ctrl('/'), target: 'body', path: '/dashboard', features: WITH_SEARCH, effect: 'globalSearch', prevented: true },
    { name: 'Ctrl+/ keeps the default when search is off', keys: ctrl('/'), target: 'body', path: '/dashboard', features: ESSENTIAL, effect: null, prevented: false },
    { name: 'Escape used by a list page', keys: { key: 'Escape' }, target: 'body', path: '/assets/logins', features: ESSENTIAL, page: 'escapeUsed', effect: 'escape', prevented: true },
    { name: 'Escape a list page does not use', keys: { key: 'Escape' }, target: 'body', path: '/contacts', features: ESSENTIAL, page: 'escapeUnused', effect: null, prevented: false },
    { name: 'Escape off the list pages', keys: { key: 'Escape' }, target: 'body', path: '/dashboard', features: ESSENTIAL, page: 'escapeUsed', effect: null, prevented: false },
    { name: 'Escape in a list page field stays the field\u2019s', keys: { key: 'Escape' }, target: 'input', path: '/inbox', features: ESSENTIAL, page: 'escapeUsed', effect: null, prevented: false },
    { name: 'Ctrl+F focuses a list page\u2019s search', keys: ctrl('f', 'KeyF'), target: 'body', path: '/inbox', features: ESSENTIAL, page: 'escapeUsed', effect: 'focusSearch', prevented: true },
    { name: 'Ctrl+F off the list pages keeps the default', keys: ctrl('f'), target: 'body', path: '/dashboard', features: ESSENTIAL, page: 'escapeUsed', effect: null, prevented: false },
    { name: 'Ctrl+N creates on the assets', keys: ctrl('n'), target: 'body', path: '/assets/cards', features: ESSENTIAL, page: 'escapeUsed', effect: 'newAsset', prevented: true },
    { name: 'Ctrl+N on the contacts keeps the default', keys: ctrl('n'), target: 'body', path: '/contacts', features: ESSENTIAL, page: 'escapeUsed', effect: null, prevented: false },
  ];

  it.each(cases)('$name', (c) => {
    let prevented = false;
    let navigatedTo: string | null = null;
    let locked = false;
    let sheetClosed = false;
    const pageCalls: string[] = [];
    if (c.page) {
      setPageShortcutHandlers({
        onEscape: () => {
          pageCalls.push('escape');
          return c.page === 'escapeUsed';
        },
        onFocusSearch: () => pageCalls.push('focusSearch'),
        onNewAsset: () => pageCalls.push('newAsset'),
      });
    }
    const effect = handleShellKeyboardShortcut(
      {
        key: c.keys.key,
        code: c.keys.code,
        ctrlKey: c.keys.ctrl === true,
        metaKey: c.keys.meta === true,
        shiftKey: c.keys.shift === true,
        target: TARGETS[c.target],
        preventDefault: () => (prevented = true),
      },
      {
        pathname: c.path,
        onLock: () => (locked = true),
        onOpenGlobalSearch: () => pageCalls.push('globalSearch'),
        features: c.features,
        navItems: visibleNavItems({ features: c.features, programNavAllowed: programNavAllowed(c.features, null) }),
        navigate: (href) => (navigatedTo = href),
        closeProfileSheet: () => (sheetClosed = true),
      },
    );
    expect(effect).toBe(c.effect);
    expect(prevented).toBe(c.prevented);
    expect(navigatedTo).toBe(c.navigatesTo ?? null);
    expect(locked).toBe(c.locked === true);
    expect(sheetClosed).toBe(c.locked === true);
    if (c.effect === 'escape' || c.effect === 'focusSearch' || c.effect === 'newAsset' || c.effect === 'globalSearch') {
      expect(pageCalls).toEqual([c.effect]);
    }
  });
});

describe('active navigation item', () => {
  const item = (id: string) => [...PRIMARY_NAV_ITEMS, SETTINGS_NAV_ITEM, DEV_TOOLS_NAV_ITEM].find((i) => i.id === id)!;
  it.each([
    ['dashboard', '/dashboard', true],
    ['dashboard', '/dashboard/', true],
    ['dashboard', '/dashboard/x', false],
    ['assets', '/assets', true],
    ['assets', '/assets/logins', true],
    ['assets', '/assets/program/p1/present', true],
    ['assets', '/assetsx', false],
    ['contacts', '/contacts/', true],
    ['inbox', '/inbox/m1', true],
    ['issuances', '/issuances/new', true],
    ['issuances', '/programs/new', false],
    ['settings', '/settings', true],
    ['settings', '/settings/vault/sync', true],
    ['settings', '/settingsx', false],
    ['settings', '/dashboard', false],
    ['devTools', '/dev/tools', true],
    ['devTools', '/dev/tools/x', true],
    ['devTools', '/dev/preview-fixture', false],
  ])('%s on %s: %s', (id, path, active) => {
    expect(isNavItemActive(item(id), path)).toBe(active);
  });

  it('a micro-app entry is active on its address and below', () => {
    const [entry] = microAppNavItems([{ appId: 'my app', path: 'notes', label: 'Notes' }]);
    expect(entry.href).toBe('/apps/my%20app/notes');
    expect(entry.testId).toBe('obx-nav-micro-app-my app');
    expect(isNavItemActive(entry, '/apps/my%20app/notes/1')).toBe(true);
    expect(isNavItemActive(entry, '/apps/my%20app')).toBe(false);
  });

  it.each([
    ['/dashboard', false, false],
    ['/dashboard', true, true],
    ['/settings', false, true],
    ['/settings/general/display', false, true],
    ['/issuances/i1', false, true],
    ['/assets', false, false],
    ['/assets/program/i1/present', false, false],
    ['/assets/program/i1/present', true, true],
  ])('profile button on %s, sheet open %s: %s', (path, open, active) => {
    expect(isProfileActive(path, open)).toBe(active);
  });
});

describe('visible items', () => {
  const ids = (items: { id: string }[]) => items.map((i) => i.id);
  it.each([
    ['every essential feature', ESSENTIAL, false, ['dashboard', 'assets', 'contacts', 'inbox'], ['assets', 'contacts', 'inbox']],
    ['programs allowed', ESSENTIAL, true, ['dashboard', 'assets', 'contacts', 'issuances', 'inbox'], ['assets', 'contacts', 'inbox']],
    ['contacts and inbox off', { dashboard: true, assets: true }, false, ['dashboard', 'assets'], ['assets']],
    ['nothing known yet', {}, false, [], []],
  ])('%s', (_name, features, programs, sidebar, bottom) => {
    const ctx = { features, programNavAllowed: programs };
    expect(ids(visibleNavItems(ctx))).toEqual(sidebar);
    expect(ids(bottomBarItems(ctx))).toEqual(bottom);
  });

  it.each([
    [{}, null, false],
    [{ programIssuance: true }, null, true],
    [{ programVerification: true }, null, true],
    [{}, { issuerRegistry: 1, verifierSlices: 0 }, true],
    [{}, { issuerRegistry: 0, verifierSlices: 2 }, true],
    [{}, { issuerRegistry: 0, verifierSlices: 0 }, false],
  ])('program navigation with %j and counts %j: %s', (features, counts, allowed) => {
    expect(programNavAllowed(features, counts)).toBe(allowed);
  });
});

describe('more menu and profile sheet', () => {
  interface Case {
    name: string;
    variant: ShellVariant;
    features: FeatureFlags;
    nonProduction: boolean;
    searchInMenu: boolean;
    issuance: boolean;
    verification: boolean;
    more: string[];
    sheet: string[];
  }
  const cases: Case[] = [
    {
      name: 'vault, production, hubs on',
      variant: 'vault', features: ESSENTIAL, nonProduction: false, searchInMenu: false, issuance: false, verification: false,
      more: ['settings', 'gettingStarted', 'backup', 'receive', 'send', 'cloudSync'],
      sheet: ['settings', 'gettingStarted', 'backup', 'receive', 'send'],
    },
    {
      name: 'vault, development, hubs off, search in the menu, both program entries',
      variant: 'vault', features: {}, nonProduction: true, searchInMenu: true, issuance: true, verification: true,
      more: ['settings', 'gettingStarted', 'backup', 'cloudSync', 'globalSearch', 'devTools'],
      sheet: ['settings', 'programs', 'programVerify', 'gettingStarted', 'backup', 'globalSearch', 'devTools'],
    },
    {
      name: 'settings, development',
      variant: 'settings', features: ESSENTIAL, nonProduction: true, searchInMenu: false, issuance: false, verification: false,
      more: ['cloudSync'],
      sheet: [],
    },
    {
      name: 'settings, program entries go first',
      variant: 'settings', features: ESSENTIAL, nonProduction: false, searchInMenu: true, issuance: true, verification: false,
      more: ['cloudSync', 'globalSearch'],
      sheet: ['programs', 'globalSearch'],
    },
  ];
  it.each(cases)('$name', (c) => {
    const ctx = {
      features: c.features,
      nonProductionBuild: c.nonProduction,
      globalSearchInMenu: c.searchInMenu,
      programIssuanceNavAllowed: c.issuance,
      programVerificationNavAllowed: c.verification,
    };
    expect(moreMenuEntries(c.variant, ctx).map((e) => e.id)).toEqual(c.more);
    expect(profileSheetEntries(c.variant, ctx).map((e) => e.id)).toEqual(c.sheet);
  });

  it('names its entries and links them', () => {
    const ctx = {
      features: ESSENTIAL,
      nonProductionBuild: false,
      globalSearchInMenu: true,
      programIssuanceNavAllowed: true,
      programVerificationNavAllowed: true,
    };
    const byId = Object.fromEntries(profileSheetEntries('vault', ctx).map((e) => [e.id, e]));
    expect(byId.settings).toMatchObject({ elementId: 'obx-appbar-more-settings', href: '/settings/general/display' });
    expect(byId.gettingStarted).toMatchObject({ elementId: 'obx-appbar-more-getting-started', href: '/settings/general/gettingStarted' });
    expect(byId.backup).toMatchObject({ elementId: 'obx-appbar-more-backup', href: '/settings/recovery/backup' });
    expect(byId.receive).toMatchObject({ elementId: 'obx-appbar-more-receive', href: '/receive' });
    expect(byId.send).toMatchObject({ elementId: 'obx-appbar-more-send', href: '/send' });
    expect(byId.globalSearch).toMatchObject({ elementId: 'obx-appbar-more-search', action: 'globalSearch' });
    expect(byId.programs).toMatchObject({ elementId: 'obx-profile-programs', href: '/issuances', labelKey: 'nav.issuances.manage' });
    expect(byId.programVerify).toMatchObject({ elementId: 'obx-profile-program-verify', href: '/issuances?view=verify' });
    const sync = moreMenuEntries('vault', ctx).find((e) => e.id === 'cloudSync');
    expect(sync).toMatchObject({ elementId: 'obx-appbar-more-sync', href: '/settings/vault/sync' });
  });
});

describe('sync status', () => {
  // online, running, enabled, configured -> kind
  const table: [boolean, boolean, boolean, boolean, SyncStatusKind][] = [
    [false, false, false, false, 'localOffline'],
    [true, false, false, false, 'localOnline'],
    [false, true, false, false, 'localOffline'],
    [true, true, false, false, 'localOnline'],
    [false, false, false, true, 'localOffline'],
    [true, false, false, true, 'localOnline'],
    [false, true, false, true, 'localOffline'],
    [true, true, false, true, 'localOnline'],
    [false, false, true, false, 'localOffline'],
    [true, false, true, false, 'localOnline'],
    [false, true, true , false, 'localOffline'],
    [true, true, true , false, 'localOnline'],
    [false, false, true, true , 'cloudOffline'],
    [true, false, true, true , 'cloudOnline'],
    [false, true, true , true, 'syncing'],
    [true, true, true , true, 'syncing'],
  ];

  it('covers all sixteen inputs', () => expect(table).toHaveLength(16));
  it.each(table)('online %s, running %s, enabled %s, configured %s: %s', (online, running, enabled, configured, kind) => {
    expect(syncStatusKind({ online, running, enabled, configured })).toBe(kind);
  });
  it('spot checks against the written rule', () => {
    expect(syncStatusKind({ online: true, running: true, enabled: true, configured: false })).toBe('localOnline');
    expect(syncStatusKind({ online: false, running: true, enabled: true, configured: true })).toBe('syncing');
    expect(new Set(table.map((row) => row[4]))).toEqual(new Set(SYNC_STATUS_KINDS));
  });
  it('labels with the kind, a full stop and where it leads', () => {
    expect(syncStatusLabel('cloudOffline', (key) => `<${key}>`)).toBe('<sync.status.cloudOffline>. <sync.status.opensSettings>');
  });
});

describe('inbox badge', () => {
  const translate = (key: string) => (key === 'nav.inbox.badgeOverflow' ? '99+' : key);
  it.each([
    [null, null],
    [0, null],
    [1, '1'],
    [99, '99'],
    [100, '99+'],
    [250, '99+'],
  ])('count %s shows %s', (count, text) => {
    expect(inboxBadgeText(count, translate)).toBe(text);
  });
});

describe('sidebar flag', () => {
  function memoryStorage(initial: Record<string, string> = {}) {
    const data = new Map(Object.entries(initial));
    return { getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v), data };
  }

  it.each([
    ['1', true],
    ['0', false],
    ['', null],
    ['true', null],
    [null, null],
  ])('stored %j reads as %s', (value, flag) => {
    expect(parseSidebarFlag(value)).toBe(flag);
  });

  it('is read at start, written on every toggle and follows other tabs', () => {
    const storage = memoryStorage({ [SIDEBAR_STORAGE_KEY]: '1' });
    let other: ((key: string | null, value: string | null) => void) | null = null;
    const state = createSidebarState({ storage: () => storage, onStorage: (fn) => ((other = fn), () => (other = null)) });
    expect(state.get()).toBe(true);
    state.toggle();
    expect(storage.data.get(SIDEBAR_STORAGE_KEY)).toBe('0');
    const stop = state.init();
    other!(SIDEBAR_STORAGE_KEY, '1');
    expect(state.get()).toBe(true);
    other!(SIDEBAR_STORAGE_KEY, 'garbage');
    other!('obx-ui-text-scale', '0');
    expect(state.get()).toBe(true);
    stop();
    expect(other).toBeNull();
  });

  it('keeps the choice in memory when storage fails', () => {
    const broken = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
    };
    const state = createSidebarState({ storage: () => broken });
    expect(state.get()).toBe(false);
    state.toggle();
    expect(state.get()).toBe(true);
  });
});

describe('page actions', () => {
  const action = (id: string, extra: Partial<PageAction> = {}): PageAction => ({ id, label: id, testId: `t-${id}`, ...extra });
  const ids = (list: PageAction[]) => list.map((a) => a.id);

  it('show visible actions, primary ones first', () => {
    expect(ids(visibleActions([action('a'), action('b', { primary: true }), action('c', { hidden: true })]))).toEqual(['b', 'a']);
  });

  it.each([
    [0, true, 'none'],
    [1, true, 'buttons'],
    [2, false, 'buttons'],
    [3, true, 'primaryAndMore'],
    [3, false, 'menu'],
  ])('%i actions, wide %s: %s', (count, wide, kind) => {
    const list = Array.from({ length: count }, (_, i) => action(`a${i}`, { primary: i === 0 }));
    const layout = headerLayout(list, wide);
    expect(layout.kind).toBe(kind);
    if (layout.kind === 'primaryAndMore') {
      expect(ids(layout.buttons)).toEqual(['a0']);
      expect(ids(layout.menu)).toEqual(['a1', 'a2']);
    }
  });

  it('names the item-creating dial entry as the add button', () => {
    expect(speedDialAriaKey(action('add', { mobileTestId: 'obx-item-create' }))).toBe('dashboard.fab.aria');
    expect(speedDialAriaKey(action('other'))).toBeNull();
  });
});

describe('vault layout sheets', () => {
  const loaderA: VaultLayoutSheetLoader = () => Promise.reject(new Error('not loaded in this test'));
  const loaderB: VaultLayoutSheetLoader = () => Promise.reject(new Error('not loaded in this test'));
  afterEach(() => vaultLayoutSheets.set({}));

  it('plugs sheets under their keys and unplugs only its own loader', () => {
    const unplugA = plugVaultLayoutSheet('mergeNotices', loaderA);
    plugVaultLayoutSheet('mergeSummary', loaderB);
    expect(Object.keys(get(vaultLayoutSheets))).toEqual(['mergeNotices', 'mergeSummary']);

    // A second owner of the same key replaces the loader; the first owner's unplug leaves it in place.
    const unplugReplacement = plugVaultLayoutSheet('mergeNotices', loaderB);
    unplugA();
    expect(get(vaultLayoutSheets).mergeNotices).toBe(loaderB);

    unplugReplacement();
    expect(Object.keys(get(vaultLayoutSheets))).toEqual(['mergeSummary']);
  });
});
