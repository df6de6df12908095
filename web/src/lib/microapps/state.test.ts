import { describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import type { ToastInput } from '$lib/feedback/toasts';
import type { MicroAppRoute } from '$lib/shell/nav';
import type { InstalledMicroApp } from './engine';
import { createMicroAppsState } from './state';

const app = (appId: string, routes = [{ path: '/', label: appId }]): InstalledMicroApp => ({
  appId,
  manifestVersion: '1',
  installedAt: 1,
  grantedPermissions: ['vault:status'],
  routes,
});

function setup(answers: { apps: InstalledMicroApp[]; missingBundles: number }[], featureOn = true) {
  const toasts: ToastInput[] = [];
  let routes: MicroAppRoute[] = [];
  const asked: string[] = [];
  const state = createMicroAppsState({
    refresh: async (vaultId) => {
      asked.push(vaultId);
      return answers.shift() ?? { apps: [], missingBundles: 0 };
    },
    featureOn: () => featureOn,
    toast: (input) => void toasts.push(input),
    setRoutes: (r) => (routes = r),
  });
  return { state, toasts, asked, routes: () => routes };
}

describe('installed micro-apps', () => {
  it('says once per page load that apps lack their files, however often it refreshes', async () => {
    const { state, toasts } = setup([
      { apps: [app('a'), app('b')], missingBundles: 2 },
      { apps: [app('a'), app('b')], missingBundles: 2 },
    ]);
    await state.refreshInstalledMicroApps('v1');
    await state.refreshInstalledMicroApps('v1');
    expect(toasts).toEqual([{ messageKey: 'microApps.backup.missingBundles', messageParams: { count: 2 }, tone: 'info' }]);
  });

  it('follows the records into the navigation and empties on a lock', async () => {
    const { state, routes } = setup([{ apps: [app('hello', [{ path: '/', label: 'Hello' }, { path: '/x', label: 'X' }])], missingBundles: 0 }]);
    await state.refreshInstalledMicroApps('v1');
    expect(routes()).toEqual([
      { appId: 'hello', path: '/', label: 'Hello' },
      { appId: 'hello', path: '/x', label: 'X' },
    ]);
    await state.refreshInstalledMicroApps(null);
    expect(get(state.apps)).toEqual([]);
    expect(routes()).toEqual([]);
  });

  it('follow the switch while the vault is open, from the second value seen on', async () => {
    let on = true;
    const answers = [{ apps: [app('a')], missingBundles: 0 }];
    const asked: string[] = [];
    const state = createMicroAppsState({
      refresh: async (vaultId) => {
        asked.push(vaultId);
        return answers[0];
      },
      featureOn: () => on,
      toast: () => undefined,
      setRoutes: () => undefined,
    });
    // The unlock's own read: its refresh is the unlock's.
    await state.followMicroAppsSwitch('v1', true);
    expect(asked).toEqual([]);
    on = false;
    await state.followMicroAppsSwitch('v1', false);
    expect(get(state.apps)).toEqual([]);
    on = true;
    await state.followMicroAppsSwitch('v1', true);
    await state.followMicroAppsSwitch('v1', true);
    expect(asked).toEqual(['v1']);
    expect(get(state.apps).map((a) => a.appId)).toEqual(['a']);
    // Another vault's first value, and anything after a lock, starts afresh.
    await state.followMicroAppsSwitch('v2', false);
    await state.followMicroAppsSwitch(null, null);
    await state.followMicroAppsSwitch('v2', true);
    expect(asked).toEqual(['v1']);
  });

  it('asks nothing while the feature is off', async () => {
    const { state, asked, toasts } = setup([{ apps: [app('a')], missingBundles: 1 }], false);
    await state.refreshInstalledMicroApps('v1');
    expect(asked).toEqual([]);
    expect(toasts).toEqual([]);
  });
});
