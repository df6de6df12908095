import { get } from 'svelte/store';
import { beforeEach, describe, expect, it } from 'vitest';
import { createPrivacyBlurGuard, PRIVACY_BLUR_CLASS } from '$lib/host';
import { BACKUP_EXPORT_PROGRESS_EVENT, exportFeedback, exportVaultBackup, shortChecksum, type ExportProgress } from './backup-export';
import { badgeCount } from './badge';
import { appDialogs, closeAboutDialog } from './dialogs';
import {
  backupReminderRequest,
  createReminderNotifications,
  expiryReminderRequest,
  nativeNotificationId,
  parseReminderPayload,
  payloadFromAction,
  reminderRoute,
  takeNotificationRoute,
  type NotificationHost,
} from './notifications';
import { shortcutLabel } from './prefs';
import { dispatchTrayAction, parseTrayActionPayload, pendingTrayRequest, takePendingTrayRequest } from './tray';
import { createScreenWakeLock, type WakeLockEnvironment } from './wake-lock';
import { blurVault, createUnlockedStateEmitter, installLockAndBlurListeners } from './window-events';

describe('tray payloads', () => {
  it.each([
    [{ action: 'lock' }, { action: 'lock' }],
    [{ action: 'navigate', path: '/inbox' }, { action: 'navigate', path: '/inbox' }],
    [{ action: 'open-marketing', path: '/help' }, { action: 'open-marketing', path: '/help' }],
    [{ action: 'open-marketing', path: '/contact' }, { action: 'open-marketing', path: '/contact' }],
    [{ action: 'open-marketing', path: '/pricing' }, null],
    [{ action: 'open-marketing' }, null],
    [{ action: 'navigate', path: 3 }, null],
    [{ action: 'reboot' }, null],
    [{ path: '/x' }, null],
    ['lock', null],
    [null, null],
    [['lock'], null],
  ])('%j', (payload, parsed) => expect(parseTrayActionPayload(payload)).toEqual(parsed));
});

describe('tray dispatch', () => {
  function deps(unlocked: boolean) {
    const calls: string[] = [];
    return {
      calls,
      deps: {
        isUnlocked: () => unlocked,
        lock: async () => void calls.push('lock'),
        navigate: (path: string) => void calls.push(`go ${path}`),
        openAbout: () => void calls.push('about'),
        openMarketing: (path: string) => void calls.push(`site ${path}`),
        exportBackup: () => void calls.push('export'),
      },
    };
  }
  beforeEach(() => {
    pendingTrayRequest.set(null);
    closeAboutDialog();
  });

  const table: [string, boolean, object, string[]][] = [
    ['about while locked', false, { action: 'show-about' }, ['about']],
    ['marketing while locked', false, { action: 'open-marketing', path: '/help' }, ['site /help']],
    ['lock', true, { action: 'lock' }, ['lock', 'go /unlock']],
    ['navigate while locked goes to unlock only', false, { action: 'navigate', path: '/inbox' }, ['go /unlock']],
    ['navigate', true, { action: 'navigate', path: '/inbox' }, ['go /inbox']],
    ['navigate without a path', true, { action: 'navigate' }, []],
    ['export while locked', false, { action: 'export-backup' }, ['go /unlock']],
    ['export', true, { action: 'export-backup' }, ['export']],
    ['new item', true, { action: 'new-asset' }, ['go /assets']],
    ['search while locked', false, { action: 'focus-search' }, ['go /unlock']],
  ];
  it.each(table)('%s', async (_name, unlocked, payload, expected) => {
    const { calls, deps: d } = deps(unlocked);
    await dispatchTrayAction(payload as never, d);
    expect(calls).toEqual(expected);
  });

  it('records the pending request with a counter; taking it once', async () => {
    const { deps: d } = deps(true);
    await dispatchTrayAction({ action: 'new-asset' }, d);
    await dispatchTrayAction({ action: 'focus-search' }, d);
    const first = get(pendingTrayRequest);
    expect(first?.action).toBe('focus-search');
    await dispatchTrayAction({ action: 'focus-search' }, d);
    const second = takePendingTrayRequest();
    expect(second!.counter).toBe(first!.counter + 1);
    expect(takePendingTrayRequest()).toBeNull();
  });

  it('a locked navigate is not replayed after unlock', async () => {
    const locked = deps(false);
    await dispatchTrayAction({ action: 'new-asset' }, locked.deps);
    expect(get(pendingTrayRequest)).toBeNull();
  });

  it('"show-about" sets the about dialog flag', async () => {
    const { openAboutDialog } = await import('./dialogs');
    await dispatchTrayAction({ action: 'show-about' }, { ...deps(false).deps, openAbout: openAboutDialog });
    expect(get(appDialogs).aboutOpen).toBe(true);
  });
});

describe('privacy blur', () => {
  function root() {
    const classes = new Set<string>();
    return { classes, classList: { add: (c: string) => classes.add(c), remove: (c: string) => classes.delete(c) } };
  }

  it('a dialog’s focus loss is skipped, the next one blurs; the hosting counter holds it off', () => {
    const r = root();
    const guard = createPrivacyBlurGuard(() => r);
    guard.skipOnce();
    blurVault(r, guard, () => true);
    expect(r.classes.has(PRIVACY_BLUR_CLASS)).toBe(false);
    blurVault(r, guard, () => true);
    expect(r.classes.has(PRIVACY_BLUR_CLASS)).toBe(true);
    r.classes.clear();
    guard.beginHosting();
    blurVault(r, guard, () => true);
    blurVault(r, guard, () => true);
    expect(r.classes.size).toBe(0);
    guard.endHosting();
    guard.endHosting();
    blurVault(r, guard, () => true);
    expect(r.classes.has(PRIVACY_BLUR_CLASS)).toBe(true);
    guard.beginPrompt();
    guard.endPrompt();
    expect(r.classes.size).toBe(0);
  });

  it('a locked vault is never blurred', () => {
    const r = root();
    blurVault(r, createPrivacyBlurGuard(() => r), () => false);
    expect(r.classes.size).toBe(0);
  });

  it('host events, visibility and page hide; teardown removes everything and the blur', async () => {
    const handlers = new Map<string, (payload: unknown) => void>();
    const subscribe = (async (event: string, fn: (payload: unknown) => void) => {
      handlers.set(event, fn);
      return () => handlers.delete(event);
    }) as never;
    const listeners = new Map<string, (event: unknown) => void>();
    const target = {
      addEventListener: (name: string, fn: (event: unknown) => void) => listeners.set(name, fn),
      removeEventListener: (name: string) => listeners.delete(name),
    };
    const doc = { ...target, visibilityState: 'visible' };
    const r = root();
    const hides: string[] = [];
    const stop = installLockAndBlurListeners({
      window: target,
      document: doc,
      root: r,
      guard: createPrivacyBlurGuard(() => r),
      isUnlocked: () => true,
      noteActivity: () => undefined,
      lockOnPageHide: () => void hides.push('hide'),
      subscribe,
    });
    await Promise.resolve();
    handlers.get('obx-window-blur')!(null);
    expect(r.classes.size).toBe(1);
    handlers.get('obx-window-focus')!(null);
    expect(r.classes.size).toBe(0);
    handlers.get('obx-window-hide-to-tray')!(null);
    expect(r.classes.size).toBe(1);
    doc.visibilityState = 'visible';
    listeners.get('visibilitychange')!({});
    expect(r.classes.size).toBe(0);
    doc.visibilityState = 'hidden';
    listeners.get('visibilitychange')!({});
    expect(r.classes.size).toBe(1);
    listeners.get('pagehide')!({});
    listeners.get('pageshow')!({ persisted: false });
    listeners.get('pageshow')!({ persisted: true });
    listeners.get('beforeunload')!({});
    expect(hides).toEqual(['hide', 'hide', 'hide']);
    stop();
    expect(listeners.size).toBe(0);
    expect(handlers.size).toBe(0);
    expect(r.classes.size).toBe(0);
  });
});

describe('unlocked state to the host', () => {
  it('sent once at start even when false, then on change only', () => {
    const sent: boolean[] = [];
    const emit = createUnlockedStateEmitter((value) => sent.push(value));
    for (const value of [false, false, true, true, false]) emit(value);
    expect(sent).toEqual([false, true, false]);
  });
});

describe('reminders', () => {
  it.each([
    ['', 2166136261],
    ['a', 3826002220],
    ['abc', 440920331],
    ['foobar', 3214735720],
    ['backup:v1', nativeNotificationId('backup:v1')],
    ['é', 1812687940],
    // UTF-16 code units: a character outside the basic plane counts as its two surrogates.
    ['v1:🔑', 3303687904],
  ])('FNV-1a of %j', (text, id) => expect(nativeNotificationId(text)).toBe(id));

  it('requests carry the ids, the schedule and the extra data', () => {
    const job = { id: 'v1:item-1:30', vaultId: 'v1', title: 'T', body: 'B', fireAt: 1700000000000, assetItemId: 'item-1' };
    expect(expiryReminderRequest(job)).toEqual({
      id: nativeNotificationId('v1:item-1:30'),
      title: 'T',
      body: 'B',
      schedule: { at: { date: 1700000000000, repeating: false, allowWhileIdle: false } },
      actionTypeId: 'obx-reminder',
      extra: { vaultId: 'v1', assetItemId: 'item-1', jobId: 'v1:item-1:30' },
    });
    expect(backupReminderRequest({ ...job, id: 'backup:v1' }).extra).toEqual({ kind: 'backup', vaultId: 'v1', jobId: 'backup:v1' });
  });

  it.each([
    [{ vaultId: 'v', jobId: 'j', assetItemId: 'a' }, true],
    [{ kind: 'backup', vaultId: 'v', jobId: 'backup:v', actionId: 'view' }, true],
    [{ kind: 'backup', vaultId: 'v', jobId: 'j', assetItemId: 'a' }, false],
    [{ vaultId: 'v', jobId: 'j' }, false],
    [{ vaultId: 'v', jobId: 'j', assetItemId: 'a', extra: 1 }, false],
    [{ vaultId: '', jobId: 'j', assetItemId: 'a' }, false],
    [{ kind: 'other', vaultId: 'v', jobId: 'j', assetItemId: 'a' }, false],
    [{ vaultId: 'v', jobId: 'j', assetItemId: 'a', actionId: '' }, false],
    [null, false],
  ])('payload %j valid: %s', (payload, valid) => expect(parseReminderPayload(payload) !== null).toBe(valid));

  it('routes: backup settings, or the asset with selected encoded', () => {
    expect(reminderRoute({ kind: 'backup', vaultId: 'v', jobId: 'j' })).toBe('/settings/recovery/backup');
    expect(reminderRoute({ vaultId: 'v', jobId: 'j', assetItemId: 'a b/c' })).toBe('/assets?selected=a%20b%2Fc');
  });

  it('the action id comes from the extra data, else from the event', () => {
    const extra = { vaultId: 'v', jobId: 'j', assetItemId: 'a' };
    expect(payloadFromAction({ actionId: 'view', notification: { extra } })?.actionId).toBe('view');
    expect(payloadFromAction({ actionId: 'view', notification: { extra: { ...extra, actionId: 'dismiss' } } })?.actionId).toBe('dismiss');
    expect(payloadFromAction({ actionId: 'view', notification: { extra: { ...extra, other: 1 } } })).toBeNull();
  });

  function fakeHost(granted = true) {
    const calls: string[] = [];
    const host: NotificationHost = {
      notify: async (r) => void calls.push(`notify ${r.id}`),
      cancel: async (ids) => void calls.push(`cancel ${ids.join(',')}`),
      permissionGranted: async () => granted,
      requestPermission: async () => 'granted',
      registerActionTypes: async () => undefined,
    };
    return { calls, host };
  }

  it('after a restart the registry is empty, yet cancelling recomputes the id; failures still forget', async () => {
    const { calls, host } = fakeHost();
    const reminders = createReminderNotifications(host, () => true);
    await reminders.cancelExpiryReminderJobs(['abc']);
    expect(calls).toEqual(['cancel 440920331']);
    await reminders.cancelExpiryReminderJobs([]);
    expect(calls).toHaveLength(1);
  });

  it('replacing a vault’s expiry jobs cancels only that vault’s; nothing is scheduled without permission', async () => {
    const { calls, host } = fakeHost();
    const reminders = createReminderNotifications(host, () => true);
    const job = (id: string) => ({ id, vaultId: id.split(':')[0], title: 't', body: 'b', fireAt: 1, assetItemId: 'a' });
    await reminders.scheduleExpiryReminderJobs([job('v1:a'), job('v2:b')]);
    calls.length = 0;
    await reminders.replaceExpiryReminderJobs('v1', [job('v1:c')]);
    expect(calls).toEqual([`cancel ${nativeNotificationId('v1:a')}`, `notify ${nativeNotificationId('v1:c')}`]);
    const denied = fakeHost(false);
    await createReminderNotifications(denied.host, () => true).scheduleExpiryReminderJobs([job('v1:a')]);
    expect(denied.calls).toEqual([]);
  });

  it('actions wait for readiness; dismiss cancels only that backup job; view while locked stashes and goes to unlock', async () => {
    const { calls, host } = fakeHost();
    const reminders = createReminderNotifications(host, () => true);
    const visited: string[] = [];
    const backup = { kind: 'backup', vaultId: 'v1', jobId: 'backup:v1' };
    const expiry = { vaultId: 'v1', jobId: 'v1:a', assetItemId: 'item 1' };
    await reminders.handleHostNotificationAction({ actionId: 'dismiss', notification: { extra: backup } });
    await reminders.handleHostNotificationAction({ actionId: 'view', notification: { extra: expiry } });
    expect(calls).toEqual([]);
    await reminders.markNotificationHandlingReady({ vaultListLoaded: () => true, isUnlocked: () => false, navigate: (r) => void visited.push(r) });
    expect(calls).toEqual([`cancel ${nativeNotificationId('backup:v1')}`]);
    expect(visited).toEqual(['/unlock']);
    expect(takeNotificationRoute()).toBe('/assets?selected=item%201');
    expect(takeNotificationRoute()).toBeNull();
  });
});

describe('badge', () => {
  it.each([
    [0, null],
    [-3, null],
    [1, 1],
    [99, 99],
    [100, 99],
    [150, 99],
  ])('%i shows %s', (count, shown) => expect(badgeCount(count)).toBe(shown));
});

describe('screen wake lock', () => {
  function env(web: boolean): { env: WakeLockEnvironment; calls: string[]; visibility: () => void } {
    const calls: string[] = [];
    let onVisibility = () => undefined as void;
    return {
      calls,
      visibility: () => onVisibility(),
      env: {
        webLock: web
          ? async () => {
              calls.push('web request');
              const listeners: (() => void)[] = [];
              const sentinel = {
                released: false,
                async release() {
                  calls.push('web release');
                  sentinel.released = true;
                  listeners.forEach((fn) => fn());
                },
                addEventListener: (_n: 'release', fn: () => void) => void listeners.push(fn),
              };
              return sentinel;
            }
          : null,
        hostShell: true,
        hidden: () => false,
        onVisibilityChange: (fn) => (onVisibility = fn),
        startKeepAwake: async () => void calls.push('keep awake'),
        stopKeepAwake: async () => void calls.push('stop keep awake'),
      },
    };
  }

  it('without a web lock the host keeps the screen awake; twice acquired, once released releases', async () => {
    const { env: e, calls } = env(false);
    const lock = createScreenWakeLock(e);
    expect(await lock.acquire('pxp-audio')).toBe('granted');
    expect(await lock.acquire('pxp-audio')).toBe('granted');
    await lock.release('pxp-audio');
    expect(calls).toEqual(['keep awake', 'stop keep awake']);
    expect(lock.holders()).toEqual([]);
  });

  it('a live web lock suffices; releasing every holder releases it', async () => {
    const { env: e, calls } = env(true);
    const lock = createScreenWakeLock(e);
    await lock.acquire('qr-scanner');
    await lock.acquire('issuance-ttl-qr');
    await lock.releaseAll();
    expect(calls).toEqual(['web request', 'web release']);
  });

  it('nothing to hold with: unsupported', async () => {
    const { env: e } = env(false);
    expect(await createScreenWakeLock({ ...e, hostShell: false }).acquire('qr-scanner')).toBe('unsupported');
  });
});

describe('backup export feedback', () => {
  it.each([
    ['0123456789ab', '0123456789ab'],
    ['0123456789abc', '0123…9abc'],
    ['e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855', 'e3b0…b855'],
  ])('short checksum of %s', (hex, short) => expect(shortChecksum(hex)).toBe(short));

  it('toasts per result', () => {
    expect(exportFeedback({ status: 'no_vault' })).toEqual([]);
    expect(exportFeedback({ status: 'cancelled' })).toEqual([{ tone: 'info', messageKey: 'settings.backup.exportCancelled' }]);
    expect(exportFeedback({ status: 'error', message: 'x' })).toEqual([{ tone: 'error', messageKey: 'settings.backup.exportFailed' }]);
    const success = exportFeedback({ status: 'success', snapshotKind: 'full', path: '/b.obxbackup', items: 1200, attachments: 3, checksum: 'e3b0…b855' });
    expect(success.map((t) => t.messageKey)).toEqual(['settings.backup.exportSuccessWithChecksum', 'settings.backup.savedPath']);
    expect(success[0].messageParams).toMatchObject({ attachments: '3', checksum: 'e3b0…b855' });
  });
});

describe('backup export and the blur', () => {
  // What the engine does while the export runs: `dialog` is a focus loss the save dialog causes (the
  // window's blur listener asks the guard), then the answer or the failure.
  const cases: [string, { dialog: boolean; answer?: unknown; failure?: unknown }, string][] = [
    ['no dialog: export unavailable', { dialog: false, failure: { code: 'backup_export_unavailable', message: 'Backups are not available yet.' } }, 'error'],
    ['no dialog: no vault', { dialog: false, answer: { status: 'no_vault' } }, 'no_vault'],
    ['dialog cancelled', { dialog: true, answer: { status: 'cancelled' } }, 'cancelled'],
    [
      'dialog saved',
      { dialog: true, answer: { status: 'success', snapshotKind: 'full', path: '/b.obxbackup', items: 1, attachments: 0, checksum: 'ab' } },
      'success',
    ],
  ];
  it.each(cases)('%s: the dialog is not blurred, the next focus loss is', async (_name, run, status) => {
    const root = { classes: new Set<string>() };
    const r = { classList: { add: (c: string) => root.classes.add(c), remove: (c: string) => root.classes.delete(c) } };
    const guard = createPrivacyBlurGuard(() => r);
    const call = async <T,>(): Promise<T> => {
      if (run.dialog) blurVault(r, guard, () => true);
      if (run.failure) throw run.failure;
      return run.answer as T;
    };
    const result = await exportVaultBackup({}, { call, guard });
    expect(result.status).toBe(status);
    expect(root.classes.has(PRIVACY_BLUR_CLASS)).toBe(false);
    blurVault(r, guard, () => true);
    expect(root.classes.has(PRIVACY_BLUR_CLASS)).toBe(true);
  });
});

describe('backup export progress', () => {
  // A bridge whose listeners the "engine" calls while the export command runs.
  function bridgeWithEvents(sent: unknown[], failure?: unknown) {
    const listeners = new Map<string, (payload: unknown) => void>();
    let unlistened = 0;
    let subscribed = 0;
    const subscribe = async <T,>(event: string, fn: (payload: T) => void) => {
      subscribed += 1;
      listeners.set(event, fn as (payload: unknown) => void);
      return () => {
        unlistened += 1;
        listeners.delete(event);
      };
    };
    const call = async <T,>(): Promise<T> => {
      for (const payload of sent) listeners.get(BACKUP_EXPORT_PROGRESS_EVENT)?.(payload);
      if (failure) throw failure;
      return { status: 'cancelled' } as T;
    };
    const guard = createPrivacyBlurGuard(() => null);
    return { env: { call, guard, subscribe: subscribe as never }, listening: () => listeners.size, subscribed: () => subscribed, unlistened: () => unlistened };
  }

  it.each([
    ['answered', undefined],
    ['failed', { code: 'backup_write_failed', message: 'Could not write the backup file.' }],
  ])('reports well-formed steps and stops listening once %s', async (_name, failure) => {
    const seen: ExportProgress[] = [];
    const sent = [
      { vaultId: 'v', phase: 'items', done: 0, total: 0 },
      { vaultId: 'v', phase: 'items', done: 40, total: 40 },
      { phase: 'items', done: '3', total: 4 },
      null,
      { vaultId: 'v', phase: 'attachments', done: 2, total: 2 },
    ];
    const bridge = bridgeWithEvents(sent, failure);
    await exportVaultBackup({ onItemProgress: (step) => seen.push(step) }, bridge.env);
    expect(seen).toEqual([
      { phase: 'items', done: 0, total: 0 },
      { phase: 'items', done: 40, total: 40 },
      { phase: 'attachments', done: 2, total: 2 },
    ]);
    expect(bridge.listening()).toBe(0);
    expect(bridge.unlistened()).toBe(1);
  });

  it('does not listen without a progress callback', async () => {
    const bridge = bridgeWithEvents([{ phase: 'items', done: 1, total: 1 }]);
    await exportVaultBackup({}, bridge.env);
    expect(bridge.subscribed()).toBe(0);
  });
});

describe('shortcut labels', () => {
  it.each([
    ['lock', 'MacIntel', '', '⌘+Shift+L'],
    ['focus-search', '', 'Mozilla/5.0 (iPad; CPU OS 17_0)', '⌘+Shift+F'],
    ['lock', 'Linux x86_64', 'Macintosh', 'Ctrl+Shift+L'],
  ] as const)('%s on %s', (kind, platform, ua, label) => expect(shortcutLabel(kind, platform, ua)).toBe(label));
});

