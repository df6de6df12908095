import { get } from 'svelte/store';
import { describe, expect, it, vi } from 'vitest';
import { ACTIVE_VAULT_STATE_EVENT, createAssetListStore, emptyAssetListState } from './asset_list_store';
import { createBadgeCache, createRowChangeTracker } from './list/badges';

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
    const store = createAssetListStore(
      invoke as never,
      async (event, fn) => {
        expect(event).toBe(ACTIVE_VAULT_STATE_EVENT);
        push = fn;
        return () => (push = null);
      },
      (fn) => {
        fn();
        return () => undefined;
      },
    );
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

describe('bursts of pushed states', () => {
  // A frame that comes only when the test says.
  const frames = () => {
    const queued: (() => void)[] = [];
    return {
      schedule: (fn: () => void) => {
        queued.push(fn);
        return () => queued.splice(queued.indexOf(fn), 1);
      },
      pending: () => queued.length,
      run: () => queued.splice(0).forEach((fn) => fn()),
    };
  };

  it('reach the page once per frame with the newest state, and an answer replaces one still waiting', async () => {
    let push: (payload: unknown) => void = () => undefined;
    const frame = frames();
    const invoke = vi.fn(async () => stateWith(9, { totalCount: 900 }));
    const store = createAssetListStore(
      invoke as never,
      async (_event, fn) => {
        push = fn;
        return () => undefined;
      },
      frame.schedule,
    );
    const seen: number[] = [];
    const unsubscribe = store.subscribe((s) => seen.push(s.totalCount));
    const stop = store.follow();
    await Promise.resolve();

    // Fifty records saved in a row: one frame, one new state for the page, the last one.
    for (let n = 1; n <= 50; n++) push(stateWith(Math.min(n, 20), { totalCount: n }));
    expect(frame.pending()).toBe(1);
    expect(get(store).totalCount).toBe(0);
    frame.run();
    expect(seen).toEqual([0, 50]);
    expect(get(store).rows).toHaveLength(20);

    // A state still waiting when a command answers is dropped: the answer is at least as new.
    push(stateWith(3, { totalCount: 51 }));
    await store.loadAssetListNextPage();
    expect(frame.pending()).toBe(0);
    expect(get(store).totalCount).toBe(900);

    // Stopping drops a waiting state.
    push(stateWith(1, { totalCount: 1 }));
    stop();
    frame.run();
    expect(get(store).totalCount).toBe(900);
    unsubscribe();
  });

  it('keep the newest revision whichever channel brings it first', async () => {
    let push: (payload: unknown) => void = () => undefined;
    const frame = frames();
    // The answer was written before the change the push carries (revision 7 < 8), and arrives after it.
    let answer: (value: unknown) => void = () => undefined;
    const invoke = vi.fn(() => new Promise((resolve) => (answer = resolve)));
    const store = createAssetListStore(
      invoke as never,
      async (_event, fn) => {
        push = fn;
        return () => undefined;
      },
      frame.schedule,
    );
    const stop = store.follow();
    await Promise.resolve();
    const syncing = store.syncAssetListToFilters({ textQuery: 'login' });
    push(stateWith(0, { revision: 8 }));
    frame.run();
    answer(stateWith(1, { revision: 7 }));
    await syncing;
    expect(get(store)).toMatchObject({ totalCount: 0, rows: [], revision: 8 });

    // An older push is dropped too, whether a newer state is taken or still waiting.
    push(stateWith(2, { revision: 9 }));
    push(stateWith(5, { revision: 6 }));
    frame.run();
    expect(get(store)).toMatchObject({ totalCount: 2, revision: 9 });
    push(stateWith(4, { revision: 3 }));
    frame.run();
    expect(get(store).totalCount).toBe(2);
    // A state without a revision (made by the page) is always taken.
    push(stateWith(1));
    frame.run();
    expect(get(store).totalCount).toBe(1);
    stop();
  });
});

describe('badges of changed rows', () => {
  const rows = (...pairs: [string, number][]) => pairs.map(([id, updatedAt]) => ({ id, updatedAt }));

  it('names only the rows that joined the window or changed, afresh for another vault', () => {
    const tracker = createRowChangeTracker();
    const cases: { scope: string; rows: { id: string; updatedAt: number }[]; changed: string[] }[] = [
      { scope: 'v1', rows: rows(['a', 1], ['b', 1]), changed: ['a', 'b'] },
      { scope: 'v1', rows: rows(['a', 1], ['b', 1]), changed: [] },
      { scope: 'v1', rows: rows(['n', 5], ['a', 1], ['b', 1]), changed: ['n'] },
      { scope: 'v1', rows: rows(['b', 6], ['n', 5], ['a', 1]), changed: ['b'] },
      { scope: 'v1', rows: rows(['n', 5], ['a', 1]), changed: [] },
      { scope: 'v1', rows: rows(['b', 6], ['n', 5]), changed: ['b'] },
      { scope: 'v2', rows: rows(['b', 6]), changed: ['b'] },
    ];
    for (const c of cases) expect(tracker.changed(c.scope, c.rows)).toEqual(c.changed);
  });

  it('keeps the answers of overlapping reads of different rows', async () => {
    const answers: ((v: Record<string, string>) => void)[] = [];
    const cache = createBadgeCache<string>(() => new Promise((resolve) => answers.push(resolve)));
    const first = cache.refresh(['a', 'b']);
    const second = cache.refresh(['c']);
    const third = cache.refresh(['b']);
    answers[2]({ b: 'b-new' });
    answers[1]({ c: 'c!' });
    answers[0]({ a: 'a!', b: 'b-old' });
    await Promise.all([first, second, third]);
    expect(Object.fromEntries(get(cache))).toEqual({ a: 'a!', b: 'b-new', c: 'c!' });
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
