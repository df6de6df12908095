import { get } from 'svelte/store';
import { describe, expect, it } from 'vitest';
import type { VaultEventEnvelope } from '$lib/events';
import { createFeedLists, followFeedLists, type Feed, type FeedEntry, type FeedListDeps, type FeedRole } from './feed_lists';

function feed(feedId: string, role: FeedRole): Feed {
  return {
    feedId,
    role,
    publisherKeyDid: 'did:key:zPub',
    title: feedId,
    description: null,
    audienceMode: role === 'publisher' ? 'all_verified' : null,
    audienceTagsJson: null,
    schemaVersion: 1,
    status: 'active',
    archivedAt: null,
    feedRelayChannelId: null,
    createdAt: 1,
    updatedAt: 1,
  };
}

function entry(feedId: string, entryId: string): FeedEntry {
  return {
    feedId,
    entryId,
    publisherKeyDid: 'did:key:zPub',
    encryptedPayload: 'AAAA',
    publishedAt: 5,
    revokedAt: null,
    readAt: null,
    pinnedAt: null,
    syncedVia: 'in_band',
    createdAt: 5,
    updatedAt: 5,
  };
}

function envelope(vaultId: string, type: string): VaultEventEnvelope {
  return {
    schemaVersion: 1,
    eventId: `${type}-${Math.random()}`,
    streamId: 's',
    vaultId,
    aggregateType: 'feed',
    aggregateId: 'f1',
    category: 'domain',
    occurredAt: 1,
    metadata: { origin: { kind: 'local-command' } },
    payload: { type },
  };
}

// An engine whose answers the test sets per vault, a bus the test publishes on, and the calls made.
function fakeEngine() {
  const calls: string[] = [];
  const listeners = new Set<(e: VaultEventEnvelope) => void>();
  let vault = 'v1';
  const feeds: Record<string, Feed[]> = {
    'v1:publisher': [feed('p1', 'publisher')],
    'v1:subscriber': [feed('s1', 'subscriber')],
    'v2:publisher': [],
    'v2:subscriber': [feed('s2', 'subscriber')],
  };
  let failing = false;
  const deps: FeedListDeps = {
    async listFeeds(role) {
      calls.push(`listFeeds ${role}`);
      if (failing) throw new Error('Vault is locked.');
      return feeds[`${vault}:${role}`];
    },
    async listFeedEntries(feedId, limit) {
      calls.push(`listFeedEntries ${feedId} ${limit}`);
      return [entry(feedId, 'e1')];
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
  return {
    deps,
    calls,
    feeds,
    listeners,
    useVault: (id: string) => (vault = id),
    fail: (on: boolean) => (failing = on),
    publish: (e: VaultEventEnvelope) => [...listeners].forEach((l) => l(e)),
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const ids = (list: Feed[]) => list.map((f) => f.feedId);

describe('feed lists', () => {
  it('loads publisher feeds, then subscriber feeds, for the vault and follows its events once', async () => {
    const engine = fakeEngine();
    const lists = createFeedLists(engine.deps);
    await lists.refreshFeedLists('v1');
    expect(engine.calls).toEqual(['listFeeds publisher', 'listFeeds subscriber']);
    expect(get(lists)).toMatchObject({ vaultId: 'v1' });
    expect(ids(get(lists).publisherFeeds)).toEqual(['p1']);
    expect(ids(get(lists).subscriberFeeds)).toEqual(['s1']);
    // The same vault again reloads without a second listener.
    await lists.refreshFeedLists('v1');
    expect(engine.listeners.size).toBe(1);
  });

  it.each([
    ['FeedCreated', 'v1', true],
    ['FeedEntryPublished', 'v1', true],
    ['FeedSubscriptionActivated', 'v1', true],
    ['FeedEntryProjected', 'v1', true],
    ['FeedEntryRevoked', 'v1', false],
    ['FeedArchived', 'v1', false],
    ['AssetItemCreated', 'v1', false],
    ['FeedCreated', 'v2', false],
  ])('%s of vault %s reloads both lists: %s', async (type, vaultId, reloads) => {
    const engine = fakeEngine();
    const lists = createFeedLists(engine.deps);
    await lists.refreshFeedLists('v1');
    engine.calls.length = 0;
    engine.feeds['v1:publisher'] = [feed('p1', 'publisher'), feed('p2', 'publisher')];
    engine.publish(envelope(vaultId, type));
    await settle();
    expect(engine.calls).toEqual(reloads ? ['listFeeds publisher', 'listFeeds subscriber'] : []);
    expect(ids(get(lists).publisherFeeds)).toEqual(reloads ? ['p1', 'p2'] : ['p1']);
  });

  it('entries for another vault first reload the lists and move the listener to that vault', async () => {
    const engine = fakeEngine();
    const lists = createFeedLists(engine.deps);
    await lists.refreshFeedLists('v1');
    engine.useVault('v2');
    engine.calls.length = 0;
    const entries = await lists.listFeedEntriesForUi('v2', 's2');
    expect(entries.map((e) => e.entryId)).toEqual(['e1']);
    expect(engine.calls).toEqual(['listFeeds publisher', 'listFeeds subscriber', 'listFeedEntries s2 50']);
    expect(get(lists).vaultId).toBe('v2');
    expect(ids(get(lists).subscriberFeeds)).toEqual(['s2']);
    expect(engine.listeners.size).toBe(1);
    // The old vault's events no longer reload; the new one's do.
    engine.calls.length = 0;
    engine.publish(envelope('v1', 'FeedCreated'));
    await settle();
    expect(engine.calls).toEqual([]);
    engine.publish(envelope('v2', 'FeedCreated'));
    await settle();
    expect(engine.calls).toEqual(['listFeeds publisher', 'listFeeds subscriber']);
    // For the loaded vault, entries are read at once with the limit given.
    engine.calls.length = 0;
    await lists.listFeedEntriesForUi('v2', 's2', 10);
    expect(engine.calls).toEqual(['listFeedEntries s2 10']);
  });

  it('clearing ends the listener, empties both lists and forgets the vault', async () => {
    const engine = fakeEngine();
    const lists = createFeedLists(engine.deps);
    await lists.refreshFeedLists('v1');
    lists.clearFeedDataState();
    expect(get(lists)).toEqual({ publisherFeeds: [], subscriberFeeds: [], vaultId: null });
    expect(engine.listeners.size).toBe(0);
  });

  it('an answer that comes after a lock or a move to another vault is dropped', async () => {
    const engine = fakeEngine();
    const lists = createFeedLists(engine.deps);
    const pending = lists.refreshFeedLists('v1');
    lists.clearFeedDataState();
    await pending;
    expect(get(lists)).toEqual({ publisherFeeds: [], subscriberFeeds: [], vaultId: null });

    const first = lists.refreshFeedLists('v1');
    engine.useVault('v2');
    const second = lists.refreshFeedLists('v2');
    await Promise.all([first, second]);
    expect(get(lists).vaultId).toBe('v2');
    expect(ids(get(lists).subscriberFeeds)).toEqual(['s2']);
  });

  it('follows the unlocked vault: a failed load leaves empty lists, a lock clears them', async () => {
    const engine = fakeEngine();
    const lists = createFeedLists(engine.deps);
    engine.fail(true);
    followFeedLists('v1', lists);
    await settle();
    expect(get(lists)).toEqual({ publisherFeeds: [], subscriberFeeds: [], vaultId: 'v1' });
    // The next feed event reads them again.
    engine.fail(false);
    engine.publish(envelope('v1', 'FeedEntryProjected'));
    await settle();
    expect(ids(get(lists).publisherFeeds)).toEqual(['p1']);
    followFeedLists(null, lists);
    expect(get(lists).vaultId).toBeNull();
    expect(engine.listeners.size).toBe(0);
  });
});
