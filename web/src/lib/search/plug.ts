// Puts the global search into the vault chrome: its trigger at once, its overlay on demand.

import { globalSearchPlug } from '$lib/shell/plugs';
import GlobalSearchTrigger from './GlobalSearchTrigger.svelte';

export function plugGlobalSearch(): void {
  globalSearchPlug.set({
    loadOverlay: () => import('./GlobalSearchOverlay.svelte'),
    Trigger: GlobalSearchTrigger,
  });
}
