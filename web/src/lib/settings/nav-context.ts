// The navigation's visibility context, kept live: the threshold flag follows the vault's events and the
// feature gates follow the page's feature state.
import { derived, writable, type Readable } from 'svelte/store';
import { invoke } from '$lib/bridge';
import BRIDGE_CALLS from '$lib/bridge-calls.json';
import { featureToggles } from '$lib/features';
import { isHost, isHostMobile } from '$lib/host';
import { thresholdFlag } from './page-flag';
import type { SettingsVisibilityContext } from './registry';

interface Tiers {
  optional: string[];
  preview: string[];
}

const tiers = writable<Tiers>({ optional: [], preview: [] });
let tiersRead = false;

// The feature lists by tier are constant for the program: read once.
export async function readFeatureTiers(): Promise<void> {
  if (tiersRead) return;
  const ids = async (tier: string) =>
    (await invoke<{ id: string }[]>(BRIDGE_CALLS.engine.listFeaturesByTier, { tier })).map((f) => f.id);
  const [optional, preview] = await Promise.all([ids('optional'), ids('preview')]);
  tiers.set({ optional, preview });
  tiersRead = true;
}

export const settingsVisibilityContext: Readable<SettingsVisibilityContext> = derived(
  [thresholdFlag, featureToggles, tiers],
  ([$threshold, $features, $tiers]) => ({
    isHost: isHost(),
    isHostMobile: isHostMobile(),
    isThresholdVault: $threshold,
    features: {
      enabled: $features?.enabled ?? {},
      previewBuild: $features?.previewBuild === true,
      optionalFeatureIds: $tiers.optional,
      previewFeatureIds: $tiers.preview,
    },
  }),
);
