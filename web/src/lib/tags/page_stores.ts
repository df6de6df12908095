// The page's one tag store, tag hub and quick-access store, wired to the engine and to the vault
// event projection (which refreshes them on their events) and emptied when the session ends.

import { get, writable } from 'svelte/store';
import { invoke } from '$lib/bridge';
import { activeVaultId, registerProjectionTargets } from '$lib/events/projection';
import { createQuickAccessStore } from '$lib/quick_access/quick_access_store';
import { createTagHub, createTagStore } from './tag_store';

// Feature switches as the page knows them (the shell feeds them from the engine's toggles).
export const enabledFeatures = writable<Record<string, boolean>>({ tags: true, assets: true, contacts: true, inbox: true });

const active = () => get(activeVaultId);
export const quickAccess = createQuickAccessStore(invoke, active);
export const tagStore = createTagStore(invoke, active, (id) => get(enabledFeatures)[id] ?? false);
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
