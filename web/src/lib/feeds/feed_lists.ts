// The page's feed lists: the unlocked vault's publisher feeds and subscriber feeds, the vault they
// were loaded for, and one listener on the page's vault event bus that reloads both lists when a feed
// is created, an entry is published or received, or a subscription becomes active (entry
// revocations and archive notices leave the lists alone). The vault layout loads them after each
// unlock and empties them at every lock. The engine keeps the vault, its key and the feeds; the page
// reads them through "feeds.listFeeds" and "feeds.listFeedEntries".
//
// Both lists are replaced whole on each reload, so of two reloads of one vault the one that answers
// last is shown. An answer for a vault the page has moved away from (or locked) is dropped.

import { get, writable, type Readable } from 'svelte/store';
import { invoke } from '$lib/bridge';
import { subscribeVaultEvents, type VaultEventEnvelope } from '$lib/events';
import { COMMANDS } from '$lib/vault/engine';

export type FeedRole = 'publisher' | 'subscriber';

export interface Feed {
  feedId: string;
  role: FeedRole;
  publisherKeyDid: string;
  title: string;
  description: string | null;
  audienceMode: string | null;
  audienceTagsJson: string | null;
  schemaVersion: number;
  status: 'active' | 'archived';
  archivedAt: number | null;
  feedRelayChannelId: string | null;
  createdAt: number;
  updatedAt: number;
}

export interface FeedEntry {
  feedId: string;
  entryId: string;
  publisherKeyDid: string;
  encryptedPayload: string;
  publishedAt: number;
  revokedAt: number | null;
  readAt: number | null;
  pinnedAt: number | null;
  syncedVia: string | null;
  createdAt: number;
  updatedAt: number;
}

export interface FeedListState {
  publisherFeeds: Feed[];
  subscriberFeeds: Feed[];
  vaultId: string | null;
}

// The event types after which both lists are read again.
export const FEED_LIST_RELOAD_EVENTS: readonly string[] = [
  'FeedCreated',
  'FeedEntryPublished',
  'FeedSubscriptionActivated',
  'FeedEntryProjected',
];

export const DEFAULT_FEED_ENTRY_LIMIT = 50;

// The engine calls and the event bus, replaceable in tests.
export interface FeedListDeps {
  listFeeds(role: FeedRole): Promise<Feed[]>;
  listFeedEntries(feedId: string, limit: number): Promise<FeedEntry[]>;
  subscribe(listener: (envelope: VaultEventEnvelope) => void): () => void;
}

export interface FeedLists extends Readable<FeedListState> {
  refreshFeedLists(vaultId: string): Promise<void>;
  listFeedEntriesForUi(vaultId: string, feedId: string, limit?: number): Promise<FeedEntry[]>;
  clearFeedDataState(): void;
}

const EMPTY: FeedListState = { publisherFeeds: [], subscriberFeeds: [], vaultId: null };

export function createFeedLists(deps: FeedListDeps): FeedLists {
  const state = writable<FeedListState>(EMPTY);
  let stopEvents: (() => void) | null = null;

  // Both lists, publisher feeds first, for the vault the state belongs to now.
  async function reload(vaultId: string): Promise<void> {
    const publisherFeeds = await deps.listFeeds('publisher');
    const subscriberFeeds = await deps.listFeeds('subscriber');
    if (get(state).vaultId !== vaultId) return;
    state.set({ publisherFeeds, subscriberFeeds, vaultId });
  }

  function follow(vaultId: string): void {
    stopEvents?.();
    stopEvents = deps.subscribe((envelope) => {
      if (envelope.vaultId !== vaultId || !FEED_LIST_RELOAD_EVENTS.includes(envelope.payload.type)) return;
      void reload(vaultId).catch(() => undefined);
    });
  }

  async function refreshFeedLists(vaultId: string): Promise<void> {
    if (get(state).vaultId !== vaultId) {
      // Another vault's lists are not shown meanwhile.
      state.set({ ...EMPTY, vaultId });
      follow(vaultId);
    }
    await reload(vaultId);
  }

  async function listFeedEntriesForUi(
    vaultId: string,
    feedId: string,
    limit: number = DEFAULT_FEED_ENTRY_LIMIT,
  ): Promise<FeedEntry[]> {
    if (get(state).vaultId !== vaultId) await refreshFeedLists(vaultId);
    return deps.listFeedEntries(feedId, limit);
  }

  function clearFeedDataState(): void {
    stopEvents?.();
    stopEvents = null;
    state.set(EMPTY);
  }

  return { subscribe: state.subscribe, refreshFeedLists, listFeedEntriesForUi, clearFeedDataState };
}

const pageDeps: FeedListDeps = {
  listFeeds: (role) => invoke<Feed[]>(COMMANDS.listFeeds, { role }),
  listFeedEntries: (feedId, limit) => invoke<FeedEntry[]>(COMMANDS.listFeedEntries, { feedId, limit }),
  subscribe: subscribeVaultEvents,
};

// The page's one feed list state.
export const feedLists: FeedLists = createFeedLists(pageDeps);

// Follows the unlocked vault (null: locked or none): loads its lists, or empties them. A failed load
// leaves the lists empty; the next feed event or unlock reads them again.
export function followFeedLists(vaultId: string | null, lists: FeedLists = feedLists): void {
  if (!vaultId) {
    lists.clearFeedDataState();
    return;
  }
  void lists.refreshFeedLists(vaultId).catch(() => undefined);
}
