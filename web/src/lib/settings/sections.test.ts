import { describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { createVaultEventBus, type VaultEventEnvelope } from '$lib/events';
import { visibleSettingsCategories, type SettingsVisibilityContext } from './registry';
import { SETTINGS_NAV_OPEN_KEY, createSettingsNavState, settingsNavEntries, settingsWidthClass, toggledGroup } from './nav';
import { readPermissionRows, statusKey, type PermissionReaders, type PermissionState } from './permissions';
import { importSuccessKey, packBlocks, packRow, type ProvidedPack, type StoredTemplate } from './packs';
import { createThresholdFlag } from './threshold';
import {
  CHECK_FAILED_TEXT,
  DESKTOP_ONLY_TEXT,
  INITIAL_UPDATE_STATE,
  NO_UPDATE_TEXT,
  canInstallUpdate,
  checkForUpdate,
  installUpdate,
  nextProgress,
  progressPercent,
  type DownloadEvent,
  type UpdateState,
  type Updater,
} from './updates';

const context = (over: Partial<SettingsVisibilityContext> & { on?: string[]; optional?: string[] } = {}): SettingsVisibilityContext => ({
  isHost: over.isHost ?? true,
  isHostMobile: false,
  isThresholdVault: over.isThresholdVault ?? false,
  features: {
    enabled: Object.fromEntries((over.on ?? []).map((id) => [id, true])),
    previewBuild: false,
    optionalFeatureIds: over.optional ?? ['tags'],
    previewFeatureIds: [],
  },
});

describe('settings navigation entries', () => {
  const shape = (c: SettingsVisibilityContext) =>
    settingsNavEntries(visibleSettingsCategories(c)).map((e) =>
      e.kind === 'single' ? `${e.category}=${e.section.id}` : `${e.category}[${e.sections.map((s) => s.section.id).join(',')}]`,
    );

  it.each([
    {
      name: 'desktop, default vault, no features',
      c: context(),
      want: [
        'general[display,gettingStarted,templates,permissions]',
        'preferences=featureControls',
        'vault[sync,deviceSync,trash,storage]',
        'security[identity,lock,biometric,screenCapture]',
        'recovery=backup',
        'advanced[deleteVault]',
        'support[helpFaq,reportBug,aboutVault,contactUs]',
        'platform[shortcuts,desktopUpdate,nativeMenu,platformEnhancements]',
      ],
    },
    {
      name: 'threshold vault, activity log on',
      c: context({ isThresholdVault: true, on: ['activityLog'] }),
      want: [
        'general[display,gettingStarted,templates,permissions]',
        'preferences=featureControls',
        'vault[sync,deviceSync,enrolledDevices,trash,storage]',
        'security[identity,lock,biometric,screenCapture]',
        'recovery[masterPassword,recoveryKit,backup]',
        'advanced[activityLog,deleteVault]',
        'support[helpFaq,reportBug,aboutVault,contactUs]',
        'platform[shortcuts,desktopUpdate,nativeMenu,platformEnhancements]',
      ],
    },
    {
      name: 'browser build without optional features',
      c: context({ isHost: false, optional: [] }),
      want: [
        'general[display,gettingStarted,templates,pwa,permissions]',
        'vault[sync,deviceSync,trash,storage]',
        'security[identity,lock,biometric]',
        'recovery=backup',
        'advanced[deleteVault]',
        'support[helpFaq,reportBug,aboutVault,contactUs]',
      ],
    },
  ])('$name', ({ c, want }) => expect(shape(c)).toEqual(want));

  it('gives each entry its target: link, action or external page', () => {
    const support = settingsNavEntries(visibleSettingsCategories(context())).find((e) => e.category === 'support');
    expect(support?.kind === 'group' && support.sections.map((s) => s.target)).toEqual([
      { kind: 'external', externalPath: '/help' },
      { kind: 'action', actionId: 'bugReport' },
      { kind: 'action', actionId: 'aboutVault' },
      { kind: 'external', externalPath: '/contact' },
    ]);
    const recovery = settingsNavEntries(visibleSettingsCategories(context())).find((e) => e.category === 'recovery');
    expect(recovery?.kind === 'single' && recovery.target).toEqual({ kind: 'page', href: '/settings/recovery/backup' });
  });

  it('keeps one group expanded', () => {
    expect([toggledGroup(null, 'vault'), toggledGroup('vault', 'vault'), toggledGroup('vault', 'support')]).toEqual([
      'vault',
      null,
      'support',
    ]);
  });

  it.each([
    [true, false, 'wide'],
    [false, true, 'medium'],
    [false, false, 'narrow'],
  ] as const)('width class wide=%s medium=%s is %s', (wide, medium, want) => expect(settingsWidthClass(wide, medium)).toBe(want));

  it.each([
    ['true', true],
    ['false', false],
    ['yes', false],
    [null, false],
  ])('reads the drawer flag %s from session storage as %s and writes changes back', (stored, open) => {
    const values = new Map<string, string>(stored === null ? [] : [[SETTINGS_NAV_OPEN_KEY, stored]]);
    const storage = { getItem: (k: string) => values.get(k) ?? null, setItem: (k: string, v: string) => void values.set(k, v) };
    const state = createSettingsNavState(() => storage);
    expect(get(state)).toBe(open);
    state.set(!open);
    expect(values.get(SETTINGS_NAV_OPEN_KEY)).toBe(String(!open));
  });

  it('keeps the drawer flag in memory when session storage throws', () => {
    const state = createSettingsNavState(() => {
      throw new Error('denied');
    });
    state.set(true);
    expect(get(state)).toBe(true);
  });
});

describe('threshold flag', () => {
  const envelope = (type: string, vaultId = 'v1', eventId = `${type}-${vaultId}-${Math.random()}`): VaultEventEnvelope => ({
    schemaVersion: 1,
    eventId,
    streamId: 's',
    vaultId,
    aggregateType: 'vault',
    aggregateId: vaultId,
    category: 'domain',
    occurredAt: 1,
    metadata: { origin: { kind: 'local' } },
    payload: { type },
  });

  it.each([
    ['DefaultVaultMasterPasswordEnabled', 'v1', true],
    ['VaultPasswordVerifierSet', 'v1', true],
    ['VaultMetaUpdated', 'v1', true],
    ['VaultCreated', 'v1', true],
    ['VaultImported', 'v1', true],
    ['ItemCreated', 'v1', false],
    ['VaultMetaUpdated', 'other', false],
  ])('%s of vault %s refreshes the flag: %s', async (type, vaultId, refreshes) => {
    const bus = createVaultEventBus(() => undefined);
    let stored = false;
    const readFlag = vi.fn(async () => stored);
    const flag = createThresholdFlag({ activeVaultId: () => 'v1', readFlag, subscribe: (l) => bus.subscribe(l) });
    const seen: boolean[] = [];
    flag.subscribe((v) => seen.push(v));
    await flag.refresh();
    stored = true;
    bus.publish(envelope(type, vaultId));
    await vi.waitFor(() => expect(readFlag).toHaveBeenCalledTimes(refreshes ? 2 : 1));
    await Promise.resolve();
    expect(get(flag)).toBe(refreshes);
  });

  it('is false without an active vault and keeps its value when reading fails', async () => {
    let vault: string | null = 'v1';
    let fail = false;
    const flag = createThresholdFlag({
      activeVaultId: () => vault,
      readFlag: async () => {
        if (fail) throw new Error('metadata unreadable');
        return true;
      },
      subscribe: () => () => undefined,
    });
    await flag.refresh();
    expect(get(flag)).toBe(true);
    fail = true;
    await flag.refresh();
    expect(get(flag)).toBe(true);
    vault = null;
    await flag.refresh();
    expect(get(flag)).toBe(false);
  });
});

describe('permission rows', () => {
  const readers = (over: {
    host?: boolean;
    hostGranted?: boolean | 'throws';
    queries?: Record<string, PermissionState | null | 'throws'>;
    notification?: string | null;
  }): PermissionReaders => ({
    isHost: over.host ?? true,
    isHostMobile: false,
    travelMode: true,
    hostNotificationGranted: async () => {
      if (over.hostGranted === 'throws') throw new Error('no service');
      return over.hostGranted ?? false;
    },
    queryPermission: async (name) => {
      const answer = over.queries?.[name] ?? null;
      if (answer === 'throws') throw new TypeError('unsupported name');
      return answer;
    },
    notificationPermission: () => over.notification ?? null,
  });

  it.each([
    { name: 'host grants notifications', r: readers({ hostGranted: true }), want: ['notifications:granted'] },
    {
      name: 'host not granted, web view says denied; camera prompt',
      r: readers({ queries: { notifications: 'denied', camera: 'prompt' } }),
      want: ['notifications:denied', 'camera:prompt'],
    },
    { name: 'host not granted, web view silent', r: readers({}), want: ['notifications:prompt'] },
    {
      name: 'host service fails and camera query throws: nothing to show',
      r: readers({ hostGranted: 'throws', queries: { camera: 'throws' } }),
      want: [],
    },
    {
      name: 'desktop never shows persistent storage or location',
      r: readers({ hostGranted: true, queries: { camera: 'granted', 'persistent-storage': 'granted' } }),
      want: ['notifications:granted', 'camera:granted'],
    },
    {
      name: 'browser: Notification default and persistent storage',
      r: readers({ host: false, notification: 'default', queries: { 'persistent-storage': 'denied' } }),
      want: ['notifications:prompt', 'persistentStorage:denied'],
    },
  ])('$name', async ({ r, want }) => {
    expect((await readPermissionRows(r)).map((row) => `${row.id}:${row.state}`)).toEqual(want);
  });

  it('names the notifications status from the expiry texts and the others from the permission texts', () => {
    expect(statusKey({ id: 'notifications', state: 'prompt' })).toBe('expiry.settings.notifications.permissionDefault');
    expect(statusKey({ id: 'camera', state: 'denied' })).toBe('settings.permissions.status.denied');
  });
});

describe('template pack rows', () => {
  const pack: ProvidedPack = {
    packId: 'obx-template-bank',
    displayName: 'Banking',
    version: '1.2.0',
    recommended: true,
    slugs: ['bank-account', 'payment-card'],
  };
  const label = (_p: string, slug: string) => slug.toUpperCase();
  const official = (slug: string, enabled = true): StoredTemplate => ({ slug, source: 'official', enabled });

  it.each([
    { name: 'nothing enabled', templates: [], badge: true, action: { kind: 'enable' }, enabled: [false, false] },
    { name: 'one of two enabled', templates: [official('bank-account')], badge: true, action: { kind: 'enable' }, enabled: [true, false] },
    {
      name: 'all enabled',
      templates: [official('bank-account'), official('payment-card')],
      badge: false,
      action: { kind: 'disable', slug: 'bank-account' },
      enabled: [true, true],
    },
    {
      name: 'after Disable (first category off)',
      templates: [official('bank-account', false), official('payment-card')],
      badge: true,
      action: { kind: 'enable' },
      enabled: [false, true],
    },
    {
      name: 'a user template of the slug does not count as the pack',
      templates: [{ slug: 'bank-account', source: 'user', enabled: true }, official('payment-card')],
      badge: true,
      action: { kind: 'enable' },
      enabled: [true, true],
    },
  ] as { name: string; templates: StoredTemplate[]; badge: boolean; action: unknown; enabled: boolean[] }[])(
    '$name',
    ({ templates, badge, action, enabled }) => {
      const row = packRow(pack, templates, label, true);
      expect(row.recommendedBadge).toBe(badge);
      expect(row.action).toEqual(action);
      expect(row.categories.map((c) => c.enabled)).toEqual(enabled);
      expect(row.categories[0].label).toBe('BANK-ACCOUNT');
    },
  );

  it('shows the recommended badge only in the optional block and groups packs in the fixed order', () => {
    const packs: ProvidedPack[] = [
      { ...pack, packId: 'a', settingsSection: 'retail' },
      { ...pack, packId: 'b', settingsSection: null },
      { ...pack, packId: 'c', settingsSection: 'infrastructure' },
    ];
    const blocks = packBlocks(packs, [], label);
    expect(blocks.optional.map((r) => [r.packId, r.recommendedBadge])).toEqual([['b', true]]);
    expect(blocks.groups.map((g) => [g.group, g.rows.map((r) => [r.packId, r.recommendedBadge])])).toEqual([
      ['infrastructure', [['c', false]]],
      ['retail', [['a', false]]],
    ]);
  });

  it.each([
    ['categoryTemplate', 'settings.templates.importSuccess'],
    ['displayProfilePreset', 'settings.templates.importPresetSuccess'],
    ['bundle', 'settings.templates.importBundleSuccess'],
  ])('an imported %s says %s', (kind, key) => expect(importSuccessKey(kind)).toBe(key));
});

describe('app updates', () => {
  const offered = { rid: 1, version: '0.2.0', body: 'Faster unlock.' };

  function updater(over: Partial<Updater> & { events?: DownloadEvent[] } = {}): Updater {
    return {
      available: true,
      check: async () => offered,
      downloadAndInstall: async (_u, onEvent) => {
        for (const event of over.events ?? []) onEvent(event);
      },
      restart: async () => undefined,
      ...over,
    };
  }

  async function check(u: Updater): Promise<UpdateState[]> {
    const states: UpdateState[] = [];
    await checkForUpdate(u, (s) => states.push(s));
    return states;
  }

  it.each([
    { name: 'an update', u: updater(), want: { status: 'available', version: '0.2.0', notes: 'Faster unlock.', error: null } },
    { name: 'no update', u: updater({ check: async () => null }), want: { status: 'current', version: null, notes: null, error: null } },
    {
      name: 'a failure with its message',
      u: updater({ check: async () => Promise.reject({ code: null, message: 'connection refused' }) }),
      want: { status: 'error', version: null, notes: null, error: 'connection refused' },
    },
    {
      name: 'a blank failure',
      u: updater({ check: async () => Promise.reject(new Error('  ')) }),
      want: { status: 'error', version: null, notes: null, error: CHECK_FAILED_TEXT },
    },
    {
      name: 'outside the desktop host',
      u: updater({ available: false }),
      want: { status: 'error', version: null, notes: null, error: DESKTOP_ONLY_TEXT },
    },
  ])('check: $name', async ({ u, want }) => {
    const states = await check(u);
    expect(states[0].status).toBe('checking');
    expect(states.at(-1)).toMatchObject(want);
    expect(canInstallUpdate(states.at(-1)!)).toBe(want.status === 'available');
  });

  it.each([
    {
      name: 'Started with a length of 4,000,000',
      events: [
        { event: 'Started', data: { contentLength: 4_000_000 } },
        { event: 'Progress', data: { chunkLength: 1_500_000 } },
        { event: 'Progress', data: { chunkLength: 500_000 } },
        { event: 'Finished' },
      ],
      percents: [0, 38, 50, 100],
    },
    {
      name: 'Started without a length',
      events: [{ event: 'Started', data: { contentLength: null } }, { event: 'Progress', data: { chunkLength: 10 } }, { event: 'Finished' }],
      percents: [null, null, 100],
    },
  ] as { name: string; events: DownloadEvent[]; percents: (number | null)[] }[])('progress: $name', async ({ events, percents }) => {
    const states: UpdateState[] = [];
    const restart = vi.fn(async () => undefined);
    await installUpdate(updater({ events, restart }), { ...INITIAL_UPDATE_STATE, status: 'available' }, (s) => states.push(s), 'failed');
    const shown = states.filter((s) => s.progress).map((s) => progressPercent(s.progress!));
    expect(shown).toEqual(percents);
    expect(states.every((s) => s.status === 'downloading')).toBe(true);
    expect(restart).toHaveBeenCalledOnce();
  });

  it('folds 2,000,000 of 4,000,000 bytes into 50 %', () => {
    const started = nextProgress(null, { event: 'Started', data: { contentLength: 4_000_000 } });
    expect(progressPercent(started!)).toBe(0);
    expect(progressPercent(nextProgress(started, { event: 'Progress', data: { chunkLength: 2_000_000 } })!)).toBe(50);
  });

  it.each([
    { name: 'the offer is gone', u: updater({ check: async () => null }), error: NO_UPDATE_TEXT },
    {
      name: 'the signature does not verify',
      u: updater({ downloadAndInstall: async () => Promise.reject({ code: null, message: 'the signature does not verify' }) }),
      error: 'the signature does not verify',
    },
    { name: 'a blank failure', u: updater({ restart: async () => Promise.reject(new Error('')) }), error: 'Install failed' },
  ])('install ends in the error state when $name', async ({ u, error }) => {
    const states: UpdateState[] = [];
    await installUpdate(u, { ...INITIAL_UPDATE_STATE, status: 'available', version: '0.2.0' }, (s) => states.push(s), 'Install failed');
    expect(states.at(-1)).toMatchObject({ status: 'error', error });
  });
});
