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
let reading: Promise<void> = Promise.resolve();

// Reads the switches when the unlocked vault changes; a lock forgets them. A second call for the same
// vault settles when the first read does.
export function followUnlockedVaultFeatures(vaultId: string | null): Promise<void> {
  if (vaultId === readFor) return reading;
  readFor = vaultId;
  if (!vaultId) {
    featureToggles.set(null);
    reading = Promise.resolve();
    return reading;
  }
  reading = (async () => {
    try {
      const state = await getFeatureToggles();
      if (readFor === vaultId) takeFeatureState(state);
    } catch {
      // The switches stay unknown (every feature off); the next change of the unlocked vault reads again.
      if (readFor === vaultId) readFor = null;
    }
  })();
  return reading;
}

// The switchable features with their modules, read once per page (the table is built into the engine).
let switchable: Promise<{ id: string; module: string }[]> | null = null;
export function listSwitchableFeatures(): Promise<{ id: string; module: string }[]> {
  switchable ??= Promise.all([
    invoke<{ id: string; module: string }[]>(BRIDGE_CALLS.engine.listFeaturesByTier, { tier: 'optional' }),
    invoke<{ id: string; module: string }[]>(BRIDGE_CALLS.engine.listFeaturesByTier, { tier: 'preview' }),
  ]).then(
    ([optional, preview]) => [...optional, ...preview],
    (error) => {
      switchable = null;
      throw error;
    },
  );
  return switchable;
}
