import { get } from 'svelte/store';
import { describe, expect, it, vi } from 'vitest';
import {
  buildTagEntries,
  computeQuickTagIds,
  createTagHub,
  createTagStore,
  filterTagCatalog,
  parseTagHubParam,
  pushRecentTagFilters,
  readRecentTagFilters,
  tagHubPath,
  type VaultTag,
} from './tag_store';
import { createQuickAccessStore } from '$lib/quick_access/quick_access_store';

const tag = (id: string, name: string): VaultTag => ({ id, name, nameNormalized: name.toLowerCase(), color: null, createdAt: 1, updatedAt: 1 });
const uuid = (n: number) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
const usage = (assetItems: number, secureContacts: number, inboxMessages: number) => ({
  assetItems,
  secureContacts,
  inboxMessages,
  total: assetItems + secureContacts + inboxMessages,
});

function memoryStorage() {
  const map = new Map<string, string>();
  return { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v), map };
}

describe('tag helpers', () => {
  it('quick ids: pinned, recent, then by use and name, used ones only, at most 12', () => {
    const catalogTags = Array.from({ length: 15 }, (_, i) => tag(`t${i}`, `Tag ${String.fromCharCode(90 - i)}`));
    const countsByTagId = Object.fromEntries(catalogTags.map((t, i) => [t.id, i === 3 ? 0 : i % 4]));
    const ids = computeQuickTagIds({ pinnedIds: ['t5', 'gone'], recentIds: ['t3', 't6', 't5'], catalogTags, countsByTagId });
    expect(ids.slice(0, 2)).toEqual(['t5', 't6']);
    expect(ids).not.toContain('t3');
    expect(ids).not.toContain('gone');
    expect(ids.length).toBeLessThanOrEqual(12);
    expect(new Set(ids).size).toBe(ids.length);
  });

  it('catalogue filter: query, unused ones only on request, by use then name', () => {
    const catalog = [tag('a', 'Work'), tag('b', 'workshop'), tag('c', 'Home')];
    const counts = { a: 1, b: 3 };
    expect(filterTagCatalog({ query: ' WORK ', catalog, countsByTagId: counts }).map((t) => t.id)).toEqual(['b', 'a']);
    expect(filterTagCatalog({ query: '', catalog, countsByTagId: counts, showUnused: true }).map((t) => t.id)).toEqual(['b', 'a', 'c']);
  });

  it('recent filters keep valid ids, newest first, five at most', () => {
    const storage = memoryStorage();
    pushRecentTagFilters('v1', 'asset_item', [uuid(1), uuid(2)], storage);
    pushRecentTagFilters('v1', 'asset_item', [uuid(3), 'nope', uuid(1), uuid(4), uuid(5), uuid(6)], storage);
    expect(readRecentTagFilters('v1', 'asset_item', storage)).toEqual([uuid(3), uuid(1), uuid(4), uuid(5), uuid(6)]);
    storage.setItem('obx:tag-filter-recent:v1:inbox_message', '{broken');
    expect(readRecentTagFilters('v1', 'inbox_message', storage)).toEqual([]);
    expect(readRecentTagFilters('v1', 'x', null)).toEqual([]);
  });

  it('hub paths round-trip the normalized name', () => {
    expect(tagHubPath('  Travel Plans ')).toBe('/tags/travel%20plans');
    expect(parseTagHubParam('Travel%20Plans')).toBe('travel plans');
    expect(parseTagHubParam('%E0%A4%A')).toBe('%e0%a4%a');
  });

  it('entries: a pinned tag used only by the inbox shows only while the inbox is on', () => {
    const data = {
      tags: [tag('p', 'Pinned'), tag('o', 'Other'), tag('z', 'Zero')],
      usage: { p: usage(0, 0, 2), o: usage(1, 1, 0) },
      pinnedIds: ['p'],
    };
    const on = buildTagEntries(data, { assets: true, contacts: true, inbox: true });
    expect(on.pinned.map((e) => [e.tag.id, e.badge])).toEqual([['p', '0·0·2']]);
    expect(on.dashboard.map((e) => e.tag.id)).toEqual(['p', 'o']);
    const off = buildTagEntries(data, { assets: true, contacts: true, inbox: false });
    expect(off.pinned).toEqual([]);
    expect(off.dashboard.map((e) => [e.tag.id, e.badge])).toEqual([['o', '1·1']]);
  });
});

describe('stores', () => {
  it('tag store loads, keeps a pin failure as its error and resets', async () => {
    const invoke = vi.fn(async (cmd: string) => {
      if (cmd === 'tags.loadTagStoreData') return { tags: [tag('a', 'A')], usage: { a: usage(1, 0, 0) }, pinnedIds: ['a'] };
      throw { code: 'tag_pin_limit', message: 'Maximum 8 pinned tags — unpin one first.' };
    });
    const store = createTagStore(invoke as never, () => 'v1', () => true);
    await store.refreshTagStore();
    expect(get(store).pinnedEntries.map((e) => e.tag.id)).toEqual(['a']);
    expect(store.isTagPinnedInStore('a')).toBe(true);
    await expect(store.setTagPinnedAndRefresh('b', false)).rejects.toBeTruthy();
    expect(get(store).error).toBe('Maximum 8 pinned tags — unpin one first.');
    store.clearTagStoreState();
    expect(get(store).dashboardEntries).toEqual([]);
  });

  it('tag hub drops the answer of a superseded request', async () => {
    const answers: Record<string, (v: unknown) => void> = {};
    const invoke = vi.fn((_cmd: string, args?: Record<string, unknown>) => new Promise((resolve) => (answers[String(args?.name)] = resolve)));
    const hub = createTagHub(invoke as never, () => 'v1');
    const first = hub.loadTagHub('old');
    const second = hub.loadTagHub('new');
    answers.new({ tag: tag('n', 'new'), sections: [], isPinned: false });
    answers.old({ tag: tag('o', 'old'), sections: [], isPinned: false });
    await Promise.all([first, second]);
    expect(get(hub).tagId).toBe('n');
    await hub.reloadTagHubIfOpen('other');
    expect(invoke).toHaveBeenCalledTimes(2);
  });

  it('quick access: lists, pin toggling by the shown state, reset at lock', async () => {
    let vault: string | null = 'v1';
    const calls: unknown[] = [];
    const invoke = vi.fn(async (cmd: string, args?: unknown) => {
      calls.push([cmd, args]);
      if (cmd === 'quickAccess.loadQuickAccess')
        return { pinned: [{ id: 'i1', category: 'note', title: 'One' }], recent: [], pinnedIds: ['i1'] };
      return null;
    });
    const store = createQuickAccessStore(invoke as never, () => vault);
    await store.refreshQuickAccess();
    expect(store.isItemPinned('i1')).toBe(true);
    await store.toggleItemPin('i1');
    expect(calls).toContainEqual(['quickAccess.setItemPinned', { assetItemId: 'i1', pinnedNow: true }]);
    vault = null;
    await store.refreshQuickAccess();
    expect(get(store).pinned).toEqual([]);
    expect(get(store).vaultId).toBeNull();
  });
});
