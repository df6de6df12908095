// The page's one tag store, tag hub and quick-access store, wired to the engine and to the vault
// event projection (which refreshes them on their events) and emptied when the session ends.

import { get } from 'svelte/store';
import { invoke } from '$lib/bridge';
import { activeVaultId, registerProjectionTargets } from '$lib/events/projection';
import { isFeatureEnabled } from '$lib/features';
import { createQuickAccessStore } from '$lib/quick_access/quick_access_store';
import { createTagHub, createTagStore } from './tag_store';

const active = () => get(activeVaultId);
export const quickAccess = createQuickAccessStore(invoke, active);
export const tagStore = createTagStore(invoke, active, isFeatureEnabled);
export const tagHub = createTagHub(invoke, active);

registerProjectionTargets({
  refreshQuickAccess: (vaultId) => quickAccess.refreshQuickAccess(vaultId),
  refreshTagStore: (vaultId) => tagStore.refreshTagStore(vaultId),
  reloadTagHubIfOpen: (tagId) => tagHub.reloadTagHubIfOpen(tagId),
  sessionEnded: () => {
    quickAccess.clearQuickAccessState();
    tagStore.clearTagStoreState();
    tagHub.clearTagHubState();
  },
});
