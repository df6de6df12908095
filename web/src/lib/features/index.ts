// The feature switches as the engine resolved them for the unlocked vault and this device. The engine
// loads a vault's switches when it unlocks and forgets them at the lock; the page reads the resolved
// state once per unlocked vault, and takes the state that a switching command answers with.

import { writable, get } from 'svelte/store';
import { invoke } from '$lib/bridge';
import BRIDGE_CALLS from '$lib/bridge-calls.json';

export interface FeatureToggleState {
  previewBuild: boolean;
  enabled: Record<string, boolean>;
}

// Null until read (every feature then counts as off).
export const featureToggles = writable<FeatureToggleState | null>(null);

export const getFeatureToggles = () => invoke<FeatureToggleState>(BRIDGE_CALLS.engine.getFeatureToggles);

export function isFeatureEnabled(featureId: string): boolean {
  return get(featureToggles)?.enabled?.[featureId] === true;
}

export function takeFeatureState(state: FeatureToggleState | null | undefined): void {
  featureToggles.set(state && typeof state === 'object' && state.enabled ? state : null);
}

let readFor: string | null = null;

// Reads the switches when the unlocked vault changes; a lock forgets them.
export async function followUnlockedVaultFeatures(vaultId: string | null): Promise<void> {
  if (vaultId === readFor) return;
  readFor = vaultId;
  if (!vaultId) {
    featureToggles.set(null);
    return;
  }
  try {
    const state = await getFeatureToggles();
    if (readFor === vaultId) takeFeatureState(state);
  } catch {
    // The switches stay unknown (every feature off); the next change of the unlocked vault reads again.
    if (readFor === vaultId) readFor = null;
  }
}
