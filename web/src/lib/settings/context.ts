// The visibility context of the route loads, read from the engine before a settings page shows.
import { get } from 'svelte/store';
import { invoke } from '$lib/bridge';
import BRIDGE_CALLS from '$lib/bridge-calls.json';
import { takeFeatureState, type FeatureToggleState } from '$lib/features';
import { isHost, isHostMobile } from '$lib/host';
import { session } from '$lib/vault/session';
import type { SettingsFeatureGates, SettingsVisibilityContext } from './registry';

interface FeatureListing {
  id: string;
}

export const listFeatureIds = async (tier: 'optional' | 'preview') =>
  (await invoke<FeatureListing[]>(BRIDGE_CALLS.engine.listFeaturesByTier, { tier })).map((f) => f.id);

// With a vault open the gates are read fresh, so a switch changed elsewhere counts at once.
export async function loadSettingsFeatureGates(vaultId: string | null): Promise<SettingsFeatureGates> {
  const [state, optionalFeatureIds, previewFeatureIds] = await Promise.all([
    vaultId
      ? invoke<FeatureToggleState>(BRIDGE_CALLS.engine.refreshFeatureToggles, { vaultId })
      : invoke<FeatureToggleState>(BRIDGE_CALLS.engine.getFeatureToggles),
    listFeatureIds('optional'),
    listFeatureIds('preview'),
  ]);
  if (vaultId) takeFeatureState(state);
  return {
    enabled: vaultId ? (state?.enabled ?? {}) : {},
    previewBuild: state?.previewBuild === true,
    optionalFeatureIds,
    previewFeatureIds,
  };
}

// Asked as flags only: the vault's metadata holds wrapped keys and stays in the engine.
export async function readThresholdFlag(vaultId: string | null): Promise<boolean> {
  if (!vaultId) return false;
  const flags = await invoke<{ isThresholdVault?: boolean }>(BRIDGE_CALLS.engine.getVaultFlags, { vaultId });
  return flags?.isThresholdVault === true;
}

export async function loadSettingsVisibilityContext(): Promise<SettingsVisibilityContext> {
  const vaultId = get(session).vaultId;
  const [isThresholdVault, features] = await Promise.all([readThresholdFlag(vaultId), loadSettingsFeatureGates(vaultId)]);
  return { isHost: isHost(), isHostMobile: isHostMobile(), isThresholdVault, features };
}
