// The wide-screen sidebar's collapsed flag: kept in the web view's local storage and followed across
// the tabs of the same origin. Storage that cannot be read or written leaves the sidebar expanded and
// the toggle in memory only.

import { writable, type Readable } from 'svelte/store';
import { onPageStorage, pageLocalStorage, type StorageChange, type StorageLike } from '$lib/prefs/page-storage';

export const SIDEBAR_STORAGE_KEY = 'obx-vault-sidebar-collapsed';

// "1" collapsed, "0" expanded; a missing, empty or other value is not a stored choice.
export function parseSidebarFlag(value: string | null | undefined): boolean | null {
  if (value === '1') return true;
  if (value === '0') return false;
  return null;
}

export interface SidebarEnvironment {
  storage: () => StorageLike | null | undefined;
  // Subscribes to storage changes made by other tabs; returns the unsubscribe.
  onStorage?: (fn: StorageChange) => () => void;
}

export interface SidebarStore extends Readable<boolean> {
  get(): boolean;
  set(collapsed: boolean): void;
  toggle(): void;
  // Reads the stored flag and follows other tabs; returns the stop function.
  init(): () => void;
}

export function createSidebarState(env: SidebarEnvironment): SidebarStore {
  const read = (): boolean => {
    try {
      return parseSidebarFlag(env.storage()?.getItem(SIDEBAR_STORAGE_KEY)) ?? false;
    } catch {
      return false;
    }
  };
  let current = read();
  const store = writable(current);
  const apply = (collapsed: boolean) => {
    current = collapsed;
    store.set(collapsed);
  };
  const set = (collapsed: boolean) => {
    try {
      env.storage()?.setItem(SIDEBAR_STORAGE_KEY, collapsed ? '1' : '0');
    } catch {
      // The choice then holds for this page load only.
    }
    apply(collapsed);
  };
  let following = false;
  return {
    subscribe: store.subscribe,
    get: () => current,
    set,
    toggle: () => set(!current),
    init() {
      if (following || !env.onStorage) return () => {};
      following = true;
      apply(read());
      const stop = env.onStorage((key, value) => {
        const flag = parseSidebarFlag(value);
        if (key === SIDEBAR_STORAGE_KEY && flag !== null && flag !== current) apply(flag);
      });
      return () => {
        following = false;
        stop();
      };
    },
  };
}

export const sidebarCollapsed = createSidebarState({ storage: pageLocalStorage, onStorage: onPageStorage });
