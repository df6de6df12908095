import { TOKEN_STORAGE_KEY } from '$lib/bridge';

interface StorageLike {
  readonly length: number;
  key(index: number): string | null;
  removeItem(key: string): void;
}

// The program's own keys in web storage go with an install wipe; the bridge's access token stays so
// the reloaded page can still reach the engine.
export function clearObxWebStorageKeys(storages: StorageLike[]): void {
  for (const storage of storages) {
    const keys: string[] = [];
    for (let i = 0; i < storage.length; i++) {
      const key = storage.key(i);
      if (key && (key.startsWith('obx-') || key.startsWith('obx:')) && key !== TOKEN_STORAGE_KEY) keys.push(key);
    }
    for (const key of keys) storage.removeItem(key);
  }
}

export function clearWebStorage(): void {
  try {
    clearObxWebStorageKeys([localStorage, sessionStorage]);
  } catch {
    // Storage that cannot be reached holds nothing to clear.
  }
}
