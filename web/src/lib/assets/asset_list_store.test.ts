import { get } from 'svelte/store';
import { describe, expect, it, vi } from 'vitest';
import { ACTIVE_VAULT_STATE_EVENT, createAssetListStore, emptyAssetListState } from './asset_list_store';
import { createBadgeCache } from './list/badges';

const stateWith = (rows: number, change: Record<string, unknown> = {}) => ({
  ...emptyAssetListState(),
  activeVaultId: 'v1',
  dbReady: true,
  rows: Array.from({ length: rows }, (_, i) => ({ id: `i${i}`, category: 'note', title: `T${i}`, updatedAt: i })),
  totalCount: rows,
  hydrated: true,
  ...change,
});

describe('page copy of the record list', () => {
  it('takes the state each command answers and each pushed event carries', async () => {
    let push: ((payload: unknown) => void) | null = null;
    const invoke = vi.fn(async (cmd: string) => (cmd === 'vaults.refreshCategoryCounts' ? { note: 3 } : stateWith(2)));
    const store = createAssetListStore(invoke as never, async (event, fn) => {
      expect(event).toBe(ACTIVE_VAULT_STATE_EVENT);
      push = fn;
      return () => (push = null);
    });
    const stop = store.follow();
    await store.openActiveVault('v1');
    expect(invoke).toHaveBeenCalledWith('vaults.openActiveVault', { vaultId: 'v1' });
    expect(get(store).rows).toHaveLength(2);
    await Promise.resolve();
    push!(stateWith(3, { windowStart: 50 }));
    expect(get(store)).toMatchObject({ totalCount: 3, windowStart: 50 });
    push!({ not: 'a state' });
    expect(get(store).totalCount).toBe(3);
    await store.refreshCategoryCounts();
    expect(get(store).categoryCounts).toEqual({ note: 3 });
    await store.resetAndLoadAssetList({ category: 'all' });
    expect(invoke).toHaveBeenLastCalledWith('vaults.resetAndLoadAssetList', { filters: { category: 'all' } });
    await store.loadAssetListWindowAt(4995.6);
    expect(invoke).toHaveBeenLastCalledWith('vaults.loadAssetListWindowAt', { offset: 4995 });
    stop();
    expect(push).toBeNull();
  });
});

describe('row badge cache', () => {
  it('replaces the entries of the ids read and keeps the others', async () => {
    const read = vi.fn(
      async (ids: string[]): Promise<Record<string, string | null>> =>
        Object.fromEntries(ids.filter((id) => id !== 'b').map((id) => [id, `${id}!`])),
    );
    const cache = createBadgeCache<string>(read);
    await cache.refresh(['a', 'b', 'c']);
    expect([...get(cache).entries()]).toEqual([
      ['a', 'a!'],
      ['c', 'c!'],
    ]);
    read.mockImplementationOnce(async () => ({ a: null, c: null }));
    await cache.refresh(['a']);
    expect([...get(cache).keys()]).toEqual(['c']);
    await cache.refresh([]);
    expect(read).toHaveBeenCalledTimes(2);
  });

  it('drops an answer overtaken by a newer read or a clear', async () => {
    let release: (v: Record<string, string>) => void = () => undefined;
    const cache = createBadgeCache<string>(() => new Promise((resolve) => (release = resolve)));
    const first = cache.refresh(['a']);
    cache.clear();
    release({ a: 'old' });
    await first;
    expect(get(cache).size).toBe(0);
  });
});
