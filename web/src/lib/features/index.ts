// The feature switches as the engine resolved them for the unlocked vault and this device. The engine
// loads a vault's switches when it unlocks and forgets them at the lock; the page reads the resolved
// state once per unlocked vault, takes the state that a switching command answers with, and follows
// every switch the engine announces ("obx-feature-toggles"), wherever it was made.

import { writable, get } from 'svelte/store';
import { invoke, listen } from '$lib/bridge';
import BRIDGE_CALLS from '$lib/bridge-calls.json';

export interface FeatureToggleState {
  previewBuild: boolean;
  enabled: Record<string, boolean>;
  // The switchable features' stored values (essential features have none).
  vaultToggles?: Record<string, boolean>;
  deviceToggles?: Record<string, boolean>;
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

export const FEATURE_TOGGLES_EVENT = 'obx-feature-toggles';

let readFor: string | null = null;
let reading: Promise<void> = Promise.resolve();
let announced: Promise<unknown> | null = null;

// A switch the engine announced, taken when it is for the vault whose switches the page holds.
export function takeAnnouncedFeatureState(payload: unknown): void {
  if (typeof payload !== 'object' || payload === null) return;
  const { vaultId, state } = payload as { vaultId?: unknown; state?: unknown };
  if (!readFor || vaultId !== readFor || typeof state !== 'object' || state === null) return;
  takeFeatureState(state as FeatureToggleState);
}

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
  // One listener for the page's life; a failed subscription is tried again at the next unlock.
  announced ??= listen(FEATURE_TOGGLES_EVENT, takeAnnouncedFeatureState).catch(() => (announced = null));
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

// Whether any switchable feature is on: without one there is no module to load.
export function anySwitchableFeatureEnabled(): boolean {
  const state = get(featureToggles);
  const switchable = [...Object.keys(state?.vaultToggles ?? {}), ...Object.keys(state?.deviceToggles ?? {})];
  return switchable.some((id) => state?.enabled?.[id] === true);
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
