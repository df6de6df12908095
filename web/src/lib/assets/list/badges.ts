// Per-record badges of the list rows (expiry, draft state), read from the engine for the rows that are
// loaded and kept until the next read of the same ids.

import { writable, type Readable } from 'svelte/store';

export type ExpiryBadge = 'expired' | 'soon' | null;
export type DraftBadge = 'draft' | 'scheduled' | 'ready' | null;

export interface BadgeCache<T> extends Readable<ReadonlyMap<string, T>> {
  // Reads the badges of these ids; the ids' old entries go, the ones found come back.
  refresh(ids: readonly string[]): Promise<void>;
  clear(id?: string): void;
}

export function createBadgeCache<T>(read: (ids: string[]) => Promise<Record<string, T | null | undefined>>): BadgeCache<T> {
  const map = writable<Map<string, T>>(new Map());
  let generation = 0;
  return {
    subscribe: map.subscribe,
    async refresh(ids) {
      const wanted = [...new Set(ids)];
      if (wanted.length === 0) return;
      const asked = ++generation;
      let found: Record<string, T | null | undefined>;
      try {
        found = await read(wanted);
      } catch {
        return;
      }
      if (asked !== generation) return;
      map.update((current) => {
        const next = new Map(current);
        for (const id of wanted) next.delete(id);
        for (const [id, value] of Object.entries(found ?? {})) if (value != null) next.set(id, value);
        return next;
      });
    },
    clear(id) {
      generation++;
      map.update((current) => {
        if (id === undefined) return new Map();
        const next = new Map(current);
        next.delete(id);
        return next;
      });
    },
  };
}
