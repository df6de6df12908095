// The tags feature's unlock hook: the dashboard's tag list of the vault just unlocked.
import type { FeatureModuleContext } from '$lib/features/modules';
import { isFeatureEnabled } from '$lib/features';
import { tagStore } from './page_stores';

export function createFeatureModuleContext(vaultId: string): FeatureModuleContext {
  return {
    vaultId,
    onUnlock: async () => {
      if (isFeatureEnabled('tags') || isFeatureEnabled('tagSuggestions')) await tagStore.refreshTagStore(vaultId);
    },
  };
}
