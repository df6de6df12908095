// The tag store behind the dashboard's tag list and the filter bars, the tag hub state, and the
// pure helpers around them (quick tag ids, the catalogue filter, the recent filters kept in local
// storage, hub paths). Loaded from the engine in one call each and kept current by the vault event
// projection; emptied when the session ends.

import { get, writable, type Readable } from 'svelte/store';
import { errorText } from '$lib/quick_access/quick_access_store';
import { COMMANDS } from '$lib/vault/engine';

export interface VaultTag {
  id: string;
  name: string;
  nameNormalized: string;
  color: string | null;
  createdAt: number;
  updatedAt: number;
}

export interface TagUsage {
  assetItems: number;
  secureContacts: number;
  inboxMessages: number;
  total: number;
}

export interface TagEntry {
  tag: VaultTag;
  counts: TagUsage;
  badge: string;
  isPinned: boolean;
}

export interface TagStoreState {
  pinnedEntries: TagEntry[];
  dashboardEntries: TagEntry[];
  pinnedTagIds: Set<string>;
  loading: boolean;
  error: string | null;
  vaultId: string | null;
}

// Which kinds of record count: the features "assets", "contacts" and "inbox".
export interface EnabledKinds {
  assets: boolean;
  contacts: boolean;
  inbox: boolean;
}

export const TAG_COLORS = ['#3b82f6', '#22c55e', '#eab308', '#f97316', '#ef4444', '#a855f7', '#06b6d4', '#64748b'];
export const DASHBOARD_TAG_LIMIT = 12;
export const PICKER_TAG_LIMIT = 200;
export const RECENT_TAG_FILTER_LIMIT = 5;

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

const collator = new Intl.Collator(undefined, { sensitivity: 'base' });
const byName = (a: { name: string }, b: { name: string }) => collator.compare(a.name, b.name);
const ZERO: TagUsage = { assetItems: 0, secureContacts: 0, inboxMessages: 0, total: 0 };

// Pinned, then recent, then the catalogue by use and name; each used id once, at most 12.
export function computeQuickTagIds(input: {
  pinnedIds: string[];
  recentIds: string[];
  catalogTags: VaultTag[];
  countsByTagId: Record<string, number>;
}): string[] {
  const known = new Set(input.catalogTags.map((t) => t.id));
  const count = (id: string) => input.countsByTagId[id] ?? 0;
  const sorted = [...input.catalogTags].sort((a, b) => count(b.id) - count(a.id) || byName(a, b)).map((t) => t.id);
  const out: string[] = [];
  for (const id of [...input.pinnedIds, ...input.recentIds, ...sorted]) {
    if (out.length >= DASHBOARD_TAG_LIMIT) break;
    if (!out.includes(id) && known.has(id) && count(id) > 0) out.push(id);
  }
  return out;
}

export function filterTagCatalog(input: {
  query: string;
  catalog: VaultTag[];
  countsByTagId: Record<string, number>;
  showUnused?: boolean;
}): VaultTag[] {
  const query = input.query.trim().toLowerCase();
  const count = (id: string) => input.countsByTagId[id] ?? 0;
  return input.catalog
    .filter((t) => (input.showUnused || count(t.id) > 0) && t.name.toLowerCase().includes(query))
    .sort((a, b) => count(b.id) - count(a.id) || byName(a, b))
    .slice(0, PICKER_TAG_LIMIT);
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;

interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

const recentKey = (vaultId: string, context: string) => `obx:tag-filter-recent:${vaultId}:${context}`;

export function readRecentTagFilters(vaultId: string, context: string, storage: StorageLike | null): string[] {
  try {
    const stored = JSON.parse(storage?.getItem(recentKey(vaultId, context)) ?? '[]');
    return Array.isArray(stored) ? stored.filter((id): id is string => typeof id === 'string' && UUID.test(id)) : [];
  } catch {
    return [];
  }
}

export function pushRecentTagFilters(vaultId: string, context: string, ids: string[], storage: StorageLike | null): void {
  if (ids.length === 0 || !storage) return;
  const fresh = [...new Set(ids.filter((id) => UUID.test(id)))];
  const older = readRecentTagFilters(vaultId, context, storage).filter((id) => !fresh.includes(id));
  try {
    storage.setItem(recentKey(vaultId, context), JSON.stringify([...fresh, ...older].slice(0, RECENT_TAG_FILTER_LIMIT)));
  } catch {
    // A full or refused storage only loses the shortcut.
  }
}

const normalize = (name: string) => name.trim().toLowerCase();
export const tagHubPath = (name: string) => `/tags/${encodeURIComponent(normalize(name))}`;
export function parseTagHubParam(segment: string): string {
  try {
    return normalize(decodeURIComponent(segment));
  } catch {
    return normalize(segment);
  }
}

interface StoreData {
  tags: VaultTag[];
  usage: Record<string, TagUsage>;
  pinnedIds: string[];
}

// The dashboard's entries from the engine's data: pinned tags used by an enabled kind, then the
// other used tags by use and name, 12 in all.
export function buildTagEntries(data: StoreData, kinds: EnabledKinds): { pinned: TagEntry[]; dashboard: TagEntry[] } {
  const byId = new Map(data.tags.map((t) => [t.id, t]));
  const usage = (id: string) => data.usage[id] ?? ZERO;
  const enabledCounts = (u: TagUsage) =>
    [kinds.assets ? u.assetItems : null, kinds.contacts ? u.secureContacts : null, kinds.inbox ? u.inboxMessages : null].filter(
      (n): n is number => n !== null,
    );
  const pinned: TagEntry[] = [];
  for (const id of data.pinnedIds) {
    const tag = byId.get(id);
    if (!tag) continue;
    const counts = enabledCounts(usage(id));
    if (!counts.some((n) => n > 0)) continue;
    pinned.push({ tag, counts: usage(id), badge: counts.join('·'), isPinned: true });
  }
  const pinnedSet = new Set(data.pinnedIds);
  const others = data.tags
    .filter((t) => !pinnedSet.has(t.id) && usage(t.id).total > 0)
    .sort((a, b) => usage(b.id).total - usage(a.id).total || byName(a, b))
    .map((tag) => ({ tag, counts: usage(tag.id), badge: enabledCounts(usage(tag.id)).join('·'), isPinned: false }));
  return { pinned, dashboard: [...pinned, ...others].slice(0, Math.max(DASHBOARD_TAG_LIMIT, pinned.length)) };
}

export interface TagStore extends Readable<TagStoreState> {
  refreshTagStore(vaultId?: string | null): Promise<void>;
  clearTagStoreState(): void;
  setTagStoreError(error: string | null): void;
  isTagPinnedInStore(tagId: string): boolean;
  setTagPinnedAndRefresh(tagId: string, pinnedNow: boolean): Promise<void>;
  reorderPinnedTagsAndRefresh(ids: string[]): Promise<void>;
}

const emptyStore = (): TagStoreState => ({
  pinnedEntries: [],
  dashboardEntries: [],
  pinnedTagIds: new Set(),
  loading: false,
  error: null,
  vaultId: null,
});

// `features` answers whether a feature ("tags", "assets", "contacts", "inbox") is on.
export function createTagStore(
  invoke: Invoke,
  activeVault: () => string | null,
  features: (id: string) => boolean,
): TagStore {
  const state = writable<TagStoreState>(emptyStore());
  let generation = 0;

  async function refreshTagStore(vaultId?: string | null): Promise<void> {
    const target = vaultId ?? activeVault();
    const asked = ++generation;
    if (!target || !features('tags')) {
      state.set(emptyStore());
      return;
    }
    state.update((s) => ({ ...s, loading: true }));
    try {
      const data = await invoke<StoreData>(COMMANDS.loadTagStoreData);
      if (asked !== generation) return;
      const kinds = { assets: features('assets'), contacts: features('contacts'), inbox: features('inbox') };
      const entries = buildTagEntries(data, kinds);
      state.update((s) => ({
        ...s,
        pinnedEntries: entries.pinned,
        dashboardEntries: entries.dashboard,
        pinnedTagIds: new Set(data.pinnedIds),
        vaultId: target,
      }));
    } finally {
      if (asked === generation) state.update((s) => ({ ...s, loading: false }));
    }
  }

  return {
    subscribe: state.subscribe,
    refreshTagStore,
    clearTagStoreState() {
      generation++;
      state.set(emptyStore());
    },
    setTagStoreError: (error) => state.update((s) => ({ ...s, error })),
    isTagPinnedInStore: (tagId) => get(state).pinnedTagIds.has(tagId),
    async setTagPinnedAndRefresh(tagId, pinnedNow) {
      state.update((s) => ({ ...s, error: null }));
      try {
        await invoke(COMMANDS.setTagPinned, { tagId, pinnedNow });
        await refreshTagStore(get(state).vaultId);
      } catch (error) {
        state.update((s) => ({ ...s, error: errorText(error, 'Failed to update pin') }));
        throw error;
      }
    },
    async reorderPinnedTagsAndRefresh(ids) {
      await invoke(COMMANDS.reorderPinnedTags, { ids });
      await refreshTagStore(get(state).vaultId);
    },
  };
}

export interface TagHubState {
  result: unknown | null;
  loading: boolean;
  error: string | null;
  tagId: string | null;
  tagName: string | null;
  requestedName: string | null;
}

export interface TagHub extends Readable<TagHubState> {
  loadTagHub(name: string): Promise<void>;
  reloadTagHubIfOpen(tagId: string | null): Promise<void>;
  clearTagHubState(): void;
}

const emptyHub = (): TagHubState => ({
  result: null,
  loading: false,
  error: null,
  tagId: null,
  tagName: null,
  requestedName: null,
});

// Answers of superseded requests are dropped by a counter.
export function createTagHub(invoke: Invoke, activeVault: () => string | null): TagHub {
  const state = writable<TagHubState>(emptyHub());
  let counter = 0;

  async function loadTagHub(name: string): Promise<void> {
    if (!activeVault()) {
      counter++;
      state.set(emptyHub());
      return;
    }
    const asked = ++counter;
    state.update((s) => ({ ...s, requestedName: name, loading: true, error: null }));
    try {
      const result = await invoke<{ tag: VaultTag } | null>(COMMANDS.loadTagHubData, { name });
      if (asked !== counter) return;
      state.set({
        result,
        loading: false,
        error: null,
        tagId: result?.tag.id ?? null,
        tagName: result?.tag.name ?? null,
        requestedName: name,
      });
    } catch (error) {
      if (asked !== counter) return;
      state.set({ ...emptyHub(), error: errorText(error, 'Failed to load tag hub') });
    }
  }

  return {
    subscribe: state.subscribe,
    loadTagHub,
    async reloadTagHubIfOpen(tagId) {
      const s = get(state);
      if (s.requestedName == null) return;
      if (tagId == null || tagId === s.tagId) await loadTagHub(s.requestedName);
    },
    clearTagHubState() {
      counter++;
      state.set(emptyHub());
    },
  };
}
