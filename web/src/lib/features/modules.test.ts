import { describe, expect, it, vi } from 'vitest';
import { createFeatureModuleRegistry, featureModulesFor, type FeatureModule } from './modules';

const FEATURES = [
  { id: 'csvImport', module: 'csvImport' },
  { id: 'quickAccess', module: 'quickAccess' },
  { id: 'tags', module: 'tags' },
  { id: 'tagSuggestions', module: 'tags' },
  { id: 'p2pReplicaSync', module: 'kernel' },
];

function setup(enabled: string[]) {
  let vault: string | null = 'vA';
  const refreshed: string[] = [];
  const loads: string[] = [];
  const quickAccess: FeatureModule = {
    createFeatureModuleContext: (vaultId) => ({ vaultId, onUnlock: async () => void refreshed.push(vaultId) }),
  };
  const registry = createFeatureModuleRegistry({
    activeVault: () => vault,
    isFeatureEnabled: (id) => enabled.includes(id),
    listSwitchableFeatures: async () => FEATURES,
    loaders: {
      quickAccess: async () => {
        loads.push('quickAccess');
        return quickAccess;
      },
      tags: async () => {
        loads.push('tags');
        return { createFeatureModuleContext: (vaultId) => ({ vaultId }) };
      },
    },
  });
  return { registry, refreshed, loads, setVault: (v: string | null) => (vault = v) };
}

describe('feature modules', () => {
  it('modules of features: distinct, first seen first, without kernel', () => {
    expect(featureModulesFor(FEATURES)).toEqual(['csvImport', 'quickAccess', 'tags']);
  });

  it('unlocking a second vault after a first refreshes quick access for the second', async () => {
    const { registry, refreshed, setVault } = setup(['quickAccess']);
    await registry.runFeatureModuleUnlockHooks();
    setVault(null);
    await registry.runFeatureModuleUnlockHooks();
    setVault('vB');
    await registry.runFeatureModuleUnlockHooks();
    expect(refreshed).toEqual(['vA', 'vB']);
  });

  it('a disabled feature loads no module', async () => {
    const { registry, refreshed, loads } = setup(['tagSuggestions']);
    await registry.runFeatureModuleUnlockHooks();
    expect(loads).toEqual(['tags']);
    expect(refreshed).toEqual([]);
  });

  it('a context is made once per vault and module, also for loads at the same time', async () => {
    const { registry, loads, setVault } = setup([]);
    const [a, b] = await Promise.all([registry.loadFeatureModule('quickAccess'), registry.loadFeatureModule('quickAccess')]);
    expect(a).toBe(b);
    expect(loads).toEqual(['quickAccess']);
    setVault('vB');
    const c = await registry.loadFeatureModule('quickAccess');
    expect(c.vaultId).toBe('vB');
    expect(loads).toEqual(['quickAccess', 'quickAccess']);
    expect(await registry.loadFeatureModule('csvImport')).toEqual({ vaultId: 'vB' });
  });

  it('an unknown module fails; without a vault the context has the empty id', async () => {
    const { registry, setVault } = setup([]);
    await expect(registry.loadFeatureModule('nope')).rejects.toThrow('Unknown or unavailable feature module: nope');
    setVault(null);
    expect((await registry.loadFeatureModule('vaultHealth')).vaultId).toBe('');
  });

  it('a failing hook reaches the caller', async () => {
    const failing = createFeatureModuleRegistry({
      activeVault: () => 'vA',
      isFeatureEnabled: () => true,
      listSwitchableFeatures: async () => [{ id: 'quickAccess', module: 'quickAccess' }],
      loaders: {
        quickAccess: async () => ({
          createFeatureModuleContext: (vaultId) => ({ vaultId, onUnlock: vi.fn().mockRejectedValue(new Error('read failed')) }),
        }),
      },
    });
    await expect(failing.runFeatureModuleUnlockHooks()).rejects.toThrow('read failed');
  });
});
