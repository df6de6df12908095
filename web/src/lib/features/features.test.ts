import { get } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
const announce: { fn: ((payload: unknown) => void) | null } = { fn: null };
const listen = vi.fn(async (_event: string, fn: (payload: unknown) => void) => {
  announce.fn = fn;
  return () => {};
});
vi.mock('$lib/bridge', () => ({
  invoke: (...args: unknown[]) => invoke(...args),
  listen: (event: string, fn: (payload: unknown) => void) => listen(event, fn),
}));

const { featureToggles, followUnlockedVaultFeatures, isFeatureEnabled } = await import('./index');

const state = (enabled: Record<string, boolean>) => ({ previewBuild: true, enabled });

describe('feature switches of the unlocked vault', () => {
  beforeEach(async () => {
    invoke.mockReset();
    await followUnlockedVaultFeatures(null);
  });

  it('are read once per unlocked vault and forgotten at the lock', async () => {
    invoke.mockResolvedValue(state({ inbox: true }));
    await followUnlockedVaultFeatures('v1');
    await followUnlockedVaultFeatures('v1');
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(invoke).toHaveBeenCalledWith('features.getFeatureToggles');
    expect(isFeatureEnabled('inbox')).toBe(true);
    expect(isFeatureEnabled('contacts')).toBe(false);

    await followUnlockedVaultFeatures('v2');
    expect(invoke).toHaveBeenCalledTimes(2);
    await followUnlockedVaultFeatures(null);
    expect(get(featureToggles)).toBeNull();
    expect(isFeatureEnabled('inbox')).toBe(false);
  });

  it('keep the answer of the current vault only', async () => {
    let answerFirst: (value: unknown) => void = () => {};
    invoke.mockReturnValueOnce(new Promise((resolve) => (answerFirst = resolve)));
    invoke.mockResolvedValueOnce(state({ contacts: true }));
    const first = followUnlockedVaultFeatures('v1');
    await followUnlockedVaultFeatures('v2');
    answerFirst(state({ inbox: true }));
    await first;
    expect(get(featureToggles)?.enabled).toEqual({ contacts: true });
  });

  it('follow the switches the engine announces for the vault they were read for', async () => {
    invoke.mockResolvedValue(state({ microApps: true }));
    await followUnlockedVaultFeatures('v1');
    expect(listen).toHaveBeenCalledWith('obx-feature-toggles', expect.any(Function));
    const cases: { payload: unknown; microApps: boolean }[] = [
      { payload: { vaultId: 'v2', state: state({ microApps: false }) }, microApps: true },
      { payload: { vaultId: 'v1', state: null }, microApps: true },
      { payload: 'v1', microApps: true },
      { payload: { vaultId: 'v1', state: state({ microApps: false }) }, microApps: false },
      { payload: { vaultId: 'v1', state: state({ microApps: true }) }, microApps: true },
    ];
    for (const { payload, microApps } of cases) {
      announce.fn?.(payload);
      expect(isFeatureEnabled('microApps'), JSON.stringify(payload)).toBe(microApps);
    }
    // After the lock nothing announced is taken.
    await followUnlockedVaultFeatures(null);
    announce.fn?.({ vaultId: 'v1', state: state({ microApps: true }) });
    expect(get(featureToggles)).toBeNull();
    // One listener for the page, however many unlocks.
    await followUnlockedVaultFeatures('v2');
    expect(listen).toHaveBeenCalledTimes(1);
  });

  it('are read again after a failed read', async () => {
    invoke.mockRejectedValueOnce({ code: null, message: 'lost' });
    await followUnlockedVaultFeatures('v1');
    expect(get(featureToggles)).toBeNull();
    invoke.mockResolvedValueOnce(state({ dashboard: true }));
    await followUnlockedVaultFeatures('v1');
    expect(isFeatureEnabled('dashboard')).toBe(true);
  });
});

describe('switchable features', () => {
  it('count as on only when one of the stored switches is on', async () => {
    const { anySwitchableFeatureEnabled, takeFeatureState } = await import('./index');
    takeFeatureState({ previewBuild: true, enabled: { assets: true, tags: false }, vaultToggles: { tags: false }, deviceToggles: {} });
    expect(anySwitchableFeatureEnabled()).toBe(false);
    takeFeatureState({ previewBuild: true, enabled: { assets: true, tags: true }, vaultToggles: { tags: true }, deviceToggles: {} });
    expect(anySwitchableFeatureEnabled()).toBe(true);
    takeFeatureState(null);
    expect(anySwitchableFeatureEnabled()).toBe(false);
  });
});
