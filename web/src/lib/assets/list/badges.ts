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

// Reads of different ids may overlap (the page reads only the rows that changed): an answer is taken
// for each id it was asked about unless a newer read of that id or a clear came since.
export function createBadgeCache<T>(read: (ids: string[]) => Promise<Record<string, T | null | undefined>>): BadgeCache<T> {
  const map = writable<Map<string, T>>(new Map());
  let generation = 0;
  let clearedAt = 0;
  const askedAt = new Map<string, number>();
  return {
    subscribe: map.subscribe,
    async refresh(ids) {
      const wanted = [...new Set(ids)];
      if (wanted.length === 0) return;
      const asked = ++generation;
      for (const id of wanted) askedAt.set(id, asked);
      let found: Record<string, T | null | undefined>;
      try {
        found = await read(wanted);
      } catch {
        return;
      }
      if (asked < clearedAt) return;
      const current = wanted.filter((id) => askedAt.get(id) === asked);
      if (current.length === 0) return;
      map.update((held) => {
        const next = new Map(held);
        for (const id of current) {
          next.delete(id);
          askedAt.delete(id);
          const value = found?.[id];
          if (value != null) next.set(id, value);
        }
        return next;
      });
    },
    clear(id) {
      generation++;
      if (id === undefined) {
        clearedAt = generation;
        askedAt.clear();
      } else {
        askedAt.set(id, generation);
      }
      map.update((current) => {
        if (id === undefined) return new Map();
        const next = new Map(current);
        next.delete(id);
        return next;
      });
    },
  };
}

// Which rows of the window are new or changed since the last look (by id and update time), so that
// a burst of item events reads the badges of the rows it touched, not of the whole window. A new
// scope (another vault) starts afresh.
export interface RowChangeTracker {
  changed(scope: string, rows: readonly { id: string; updatedAt: number }[]): string[];
  reset(): void;
}

export function createRowChangeTracker(): RowChangeTracker {
  let seenScope: string | null = null;
  let seen = new Map<string, number>();
  return {
    changed(scope, rows) {
      if (scope !== seenScope) {
        seenScope = scope;
        seen = new Map();
      }
      const next = new Map<string, number>();
      const changed: string[] = [];
      for (const row of rows) {
        next.set(row.id, row.updatedAt);
        if (seen.get(row.id) !== row.updatedAt) changed.push(row.id);
      }
      seen = next;
      return changed;
    },
    reset() {
      seenScope = null;
      seen = new Map();
    },
  };
}
