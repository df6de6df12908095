// The page's one feature module registry, for the unlocked vault of the session.
import { get } from 'svelte/store';
import { session } from '$lib/vault/session';
import { isFeatureEnabled, listSwitchableFeatures } from './index';
import { createFeatureModuleRegistry } from './modules';

export const featureModules = createFeatureModuleRegistry({
  activeVault: () => {
    const now = get(session);
    return now.unlocked ? now.vaultId : null;
  },
  isFeatureEnabled,
  listSwitchableFeatures,
});

let hooksRanFor: string | null = null;

// After every unlock (the unlocked vault changes to one), once its feature switches are read.
export async function runUnlockHooksOnce(vaultId: string | null): Promise<void> {
  if (vaultId === hooksRanFor) return;
  hooksRanFor = vaultId;
  if (vaultId) await featureModules.runFeatureModuleUnlockHooks();
}
