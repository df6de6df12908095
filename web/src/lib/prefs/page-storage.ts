// The web view's local storage and the storage event other tabs of the same origin raise, for the
// preferences that follow every tab.

export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export type StorageChange = (key: string | null, value: string | null) => void;

interface StorageEventLike {
  key: string | null;
  newValue: string | null;
}

const page = globalThis as unknown as {
  localStorage?: StorageLike;
  addEventListener?: (type: string, fn: (e: StorageEventLike) => void) => void;
  removeEventListener?: (type: string, fn: (e: StorageEventLike) => void) => void;
};

export const pageLocalStorage = (): StorageLike | undefined => page.localStorage;

// Subscribes to changes made by other tabs; returns the unsubscribe. Undefined where there is no page.
export const onPageStorage: ((fn: StorageChange) => () => void) | undefined = page.addEventListener
  ? (fn) => {
      const listener = (e: StorageEventLike) => fn(e.key, e.newValue);
      page.addEventListener!('storage', listener);
      return () => page.removeEventListener?.('storage', listener);
    }
  : undefined;
