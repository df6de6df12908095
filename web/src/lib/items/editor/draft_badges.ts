// The page's one cache of draft badge states (item id -> draft, scheduled or ready), shared by every
// screen that shows a record.
import { get, writable } from 'svelte/store';
import { getItemDraftStates } from './services';

export type ItemDraftState = 'draft' | 'scheduled' | 'ready';

export const draftBadges = writable<Record<string, ItemDraftState>>({});

export function getDraftBadge(itemId: string): ItemDraftState | null {
  return get(draftBadges)[itemId] ?? null;
}

export function clearDraftBadge(itemId: string): void {
  draftBadges.update((map) => {
    if (!(itemId in map)) return map;
    const next = { ...map };
    delete next[itemId];
    return next;
  });
}

// Reads the states of those items and replaces theirs in the cache; nothing without an active vault
// or without ids.
export async function refreshDraftBadges(
  itemIds: string[],
  vaultActive: boolean,
  read: (ids: string[]) => Promise<Record<string, ItemDraftState>> = getItemDraftStates,
): Promise<void> {
  if (!vaultActive || itemIds.length === 0) return;
  const states = await read(itemIds);
  draftBadges.update((map) => {
    const next = { ...map };
    for (const id of itemIds) delete next[id];
    for (const [id, state] of Object.entries(states)) next[id] = state;
    return next;
  });
}
