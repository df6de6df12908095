import { get } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('$lib/bridge', () => ({ invoke: (...args: unknown[]) => invoke(...args) }));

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
