// The quick-access panel's state: pinned items, items opened lately and the pinned id set of the
// unlocked vault, loaded with one engine call and kept current by the vault event projection
// (pin, recent-access and item events), emptied when the session ends.

import { get, writable, type Readable } from 'svelte/store';
import { COMMANDS } from '$lib/vault/engine';

export interface QuickAccessItem {
  id: string;
  category: string;
  title: string;
}

export interface QuickAccessState {
  pinned: QuickAccessItem[];
  recent: QuickAccessItem[];
  pinnedIds: Set<string>;
  loading: boolean;
  error: string | null;
  vaultId: string | null;
}

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

interface Lists {
  pinned: QuickAccessItem[];
  recent: QuickAccessItem[];
  pinnedIds: string[];
}

export interface QuickAccessStore extends Readable<QuickAccessState> {
  refreshQuickAccess(vaultId?: string | null): Promise<void>;
  clearQuickAccessState(): void;
  isItemPinned(itemId: string): boolean;
  clearQuickAccessError(): void;
  recordRecentAccess(itemId: string): Promise<void>;
  toggleItemPin(itemId: string): Promise<void>;
  clearRecentItemsAndRefresh(): Promise<void>;
  reorderPinnedItemsAndRefresh(ids: string[]): Promise<void>;
}

const empty = (): QuickAccessState => ({
  pinned: [],
  recent: [],
  pinnedIds: new Set(),
  loading: false,
  error: null,
  vaultId: null,
});

// The text of a failed call: its message, else the fallback.
export function errorText(error: unknown, fallback: string): string {
  if (error && typeof error === 'object' && 'message' in error && typeof error.message === 'string') return error.message;
  return typeof error === 'string' ? error : fallback;
}

// `activeVault` answers the unlocked vault (the projection's active vault in the page).
export function createQuickAccessStore(invoke: Invoke, activeVault: () => string | null): QuickAccessStore {
  const state = writable<QuickAccessState>(empty());
  let generation = 0;

  async function refreshQuickAccess(vaultId?: string | null): Promise<void> {
    const target = vaultId ?? activeVault();
    const asked = ++generation;
    if (!target) {
      state.set(empty());
      return;
    }
    state.update((s) => ({ ...s, loading: true }));
    try {
      const lists = await invoke<Lists>(COMMANDS.loadQuickAccess);
      // A newer refresh, a lock or a change of vault meanwhile: this answer is stale.
      if (asked !== generation || (vaultId == null && activeVault() !== target)) return;
      state.update((s) => ({
        ...s,
        pinned: lists.pinned,
        recent: lists.recent,
        pinnedIds: new Set(lists.pinnedIds),
        vaultId: target,
      }));
    } finally {
      if (asked === generation) state.update((s) => ({ ...s, loading: false }));
    }
  }

  const holdsActiveVault = () => {
    const active = activeVault();
    return active != null && get(state).vaultId === active;
  };

  return {
    subscribe: state.subscribe,
    refreshQuickAccess,
    clearQuickAccessState() {
      generation++;
      state.set(empty());
    },
    isItemPinned: (itemId) => get(state).pinnedIds.has(itemId),
    clearQuickAccessError: () => state.update((s) => ({ ...s, error: null })),
    async recordRecentAccess(itemId) {
      const active = activeVault();
      if (!active) return;
      await invoke(COMMANDS.noteRecentAccess, { assetItemId: itemId });
      if (get(state).vaultId === active) await refreshQuickAccess(active);
    },
    async toggleItemPin(itemId) {
      state.update((s) => ({ ...s, error: null }));
      try {
        await invoke(COMMANDS.setItemPinned, { assetItemId: itemId, pinnedNow: get(state).pinnedIds.has(itemId) });
        await refreshQuickAccess(activeVault());
      } catch (error) {
        state.update((s) => ({ ...s, error: errorText(error, 'Failed to update pin') }));
        throw error;
      }
    },
    async clearRecentItemsAndRefresh() {
      await invoke(COMMANDS.clearRecentItems);
      if (holdsActiveVault()) await refreshQuickAccess(activeVault());
    },
    async reorderPinnedItemsAndRefresh(ids) {
      await invoke(COMMANDS.reorderPinnedItems, { ids });
      if (holdsActiveVault()) await refreshQuickAccess(activeVault());
    },
  };
}
