// The records kind of the global search, through the engine's list filters: one page of 16 rows,
// the count and the pinned ids read together; pinned hits move to the front and 8 are shown.

import type { EntitySearch, GlobalSearchHit } from './store';
import { throwIfAborted } from './store';
import { COMMANDS } from '$lib/vault/engine';
import { tokenizeSearchQuery } from './query';

export const ASSET_ROWS_READ = 16;
export const ASSET_HITS_SHOWN = 8;

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

interface AssetRow {
  id: string;
  category: string;
  title: string;
  updatedAt: number;
}

export function createAssetSearch(invoke: Invoke, locale: () => string): EntitySearch {
  return async ({ textQuery, tagIds }, signal) => {
    throwIfAborted(signal);
    const searchLocale = locale();
    const filters = { category: 'all', textQuery, tagIds, tagMatch: 'any', searchLocale };
    const [rows, count, quick] = await Promise.all([
      invoke<AssetRow[]>(COMMANDS.listAssetItemsPage, { filters, offset: 0, limit: ASSET_ROWS_READ }),
      invoke<number>(COMMANDS.countAssetItems, { filters }),
      invoke<{ pinnedIds: string[] }>(COMMANDS.loadQuickAccess),
    ]);
    throwIfAborted(signal);
    const pinned = new Set(quick.pinnedIds);
    const highlightTerms = tokenizeSearchQuery(textQuery, searchLocale);
    const hits: GlobalSearchHit[] = rows.map((row) => ({
      entity: 'asset',
      id: row.id,
      title: row.title,
      updatedAt: row.updatedAt,
      category: row.category,
      isPinned: pinned.has(row.id),
      highlightTerms,
    }));
    const ordered = [...hits.filter((h) => h.isPinned), ...hits.filter((h) => !h.isPinned)];
    return { entity: 'asset', hits: ordered.slice(0, ASSET_HITS_SHOWN), totalCount: count };
  };
}

export const assetHitHref = (id: string) => `/assets?selected=${encodeURIComponent(id)}`;
