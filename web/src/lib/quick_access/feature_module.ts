// The quick-access feature's module: after an unlock it reloads the pinned and recent items of the
// vault just unlocked.
import type { FeatureModuleContext } from '$lib/features/modules';
import { quickAccess } from '$lib/tags/page_stores';

export function createFeatureModuleContext(vaultId: string): FeatureModuleContext {
  return { vaultId, onUnlock: () => quickAccess.refreshQuickAccess(vaultId) };
}
