import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { createGlobalSearchStore, throwIfAborted, type EntitySearchInput, type GlobalSearchSection } from './store';

function section(entity: 'asset' | 'contact', titles: string[], totalCount = titles.length): GlobalSearchSection {
  return {
    entity,
    totalCount,
    hits: titles.map((title, i) => ({ entity, id: `${entity}-${i}`, title, updatedAt: 0, highlightTerms: [] })),
  };
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

function classes() {
  const set = new Set<string>();
  return {
    set,
    root: () => ({
      classList: {
        toggle: (c: string, on: boolean) => (on ? set.add(c) : set.delete(c)),
        contains: (c: string) => set.has(c),
      } as unknown as DOMTokenList,
    }),
  };
}

describe('global search store', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('runs one search for quick typing, after the debounce', async () => {
    const asset = vi.fn(async (input: EntitySearchInput) => section('asset', [input.textQuery]));
    const store = createGlobalSearchStore({ activeVault: () => 'v', searches: { asset }, resolveTag: async () => null });
    for (const text of ['b', 'ba', 'ban', 'bank']) {
      store.setGlobalSearchQuery(text);
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(asset).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(300);
    expect(asset).toHaveBeenCalledTimes(1);
    expect(asset.mock.calls[0][0]).toEqual({ textQuery: 'bank', tagIds: [] });
    const s = get(store);
    expect(s.sections.map((x) => x.hits[0].title)).toEqual(['bank']);
    expect(s.resultCount).toBe(1);
    expect(s.activeIndex).toBe(0);
    expect(s.searching).toBe(false);
  });

  it('is searching from the first key to the answer; the same text again keeps hits and selection', async () => {
    const asset = vi.fn(async (input: EntitySearchInput) => section('asset', [input.textQuery, 'second']));
    const store = createGlobalSearchStore({ activeVault: () => 'v', searches: { asset }, resolveTag: async () => null });
    store.setGlobalSearchQuery('bank');
    expect(get(store).searching).toBe(true);
    await vi.advanceTimersByTimeAsync(300);
    expect(get(store).searching).toBe(false);
    store.moveGlobalSearchSelection(1);
    store.setGlobalSearchQuery('bank');
    expect(get(store).searching).toBe(false);
    await vi.advanceTimersByTimeAsync(400);
    expect(asset).toHaveBeenCalledTimes(1);
    expect(store.activeGlobalSearchHit()?.title).toBe('second');
  });

  it('ends searching when the vault closed during the debounce', async () => {
    let vault: string | null = 'v';
    const asset = vi.fn(async () => section('asset', ['x']));
    const store = createGlobalSearchStore({ activeVault: () => vault, searches: { asset }, resolveTag: async () => null });
    store.setGlobalSearchQuery('x');
    vault = null;
    await vi.advanceTimersByTimeAsync(300);
    expect(asset).not.toHaveBeenCalled();
    expect(get(store).searching).toBe(false);
  });

  it('never lets a stale run replace a newer run, and aborts it', async () => {
    const first = deferred<GlobalSearchSection>();
    const second = deferred<GlobalSearchSection>();
    const signals: AbortSignal[] = [];
    const pending = [first, second];
    const asset = vi.fn((_: EntitySearchInput, signal: AbortSignal) => {
      signals.push(signal);
      return pending.shift()!.promise;
    });
    const store = createGlobalSearchStore({ activeVault: () => 'v', searches: { asset }, resolveTag: async () => null });
    store.setGlobalSearchQuery('old');
    await vi.advanceTimersByTimeAsync(300);
    store.setGlobalSearchQuery('new');
    expect(signals[0].aborted).toBe(true);
    await vi.advanceTimersByTimeAsync(300);
    second.resolve(section('asset', ['new hit']));
    await vi.advanceTimersByTimeAsync(0);
    first.resolve(section('asset', ['old hit']));
    await vi.advanceTimersByTimeAsync(0);
    expect(get(store).sections[0].hits.map((h) => h.title)).toEqual(['new hit']);
    expect(get(store).resultCount).toBe(1);
  });

  it('a selection moved while a slower kind still searches stays when the search ends', async () => {
    const contacts = deferred<GlobalSearchSection>();
    const store = createGlobalSearchStore({
      activeVault: () => 'v',
      searches: { asset: async () => section('asset', ['a', 'b']), contact: () => contacts.promise },
      resolveTag: async () => null,
    });
    store.setGlobalSearchQuery('x');
    await vi.advanceTimersByTimeAsync(400);
    expect(get(store).activeIndex).toBe(0);
    store.moveGlobalSearchSelection(1);
    expect(store.activeGlobalSearchHit()?.title).toBe('b');
    contacts.resolve(section('contact', ['c']));
    await vi.advanceTimersByTimeAsync(0);
    expect(get(store).searching).toBe(false);
    expect(store.activeGlobalSearchHit()?.title).toBe('b');
    // A new query starts again from its first hit.
    store.setGlobalSearchQuery('y');
    await vi.advanceTimersByTimeAsync(400);
    expect(get(store).activeIndex).toBe(0);
  });

  it('a "#" naming no tag ends at once without entity searches', async () => {
    const asset = vi.fn(async () => section('asset', ['x']));
    const store = createGlobalSearchStore({ activeVault: () => 'v', searches: { asset }, resolveTag: async () => null });
    store.setGlobalSearchQuery('#nosuch');
    await vi.advanceTimersByTimeAsync(300);
    expect(asset).not.toHaveBeenCalled();
    expect(get(store)).toMatchObject({ sections: [], resultCount: 0, activeIndex: -1, searching: false });
  });

  it('a known tag narrows by id; the prefix switches the scope', async () => {
    const asset = vi.fn(async () => section('asset', ['Invoice']));
    const store = createGlobalSearchStore({
      activeVault: () => 'v',
      searches: { asset },
      resolveTag: async (name) => (name === 'work' ? 'tag-1' : null),
    });
    store.setGlobalSearchQuery('asset: #Work invoice');
    expect(get(store).scope).toBe('asset');
    await vi.advanceTimersByTimeAsync(300);
    expect(asset).toHaveBeenCalledWith({ textQuery: 'invoice', tagIds: ['tag-1'] }, expect.anything());
  });

  it('a failed kind leaves the others; empty kinds show only as the single scope', async () => {
    const asset = vi.fn(async () => section('asset', []));
    const contact = vi.fn(async (): Promise<GlobalSearchSection> => {
      throw new Error('broken');
    });
    const store = createGlobalSearchStore({ activeVault: () => 'v', searches: { asset, contact }, resolveTag: async () => null });
    store.setGlobalSearchQuery('x');
    await vi.advanceTimersByTimeAsync(300);
    expect(get(store).sections).toEqual([]);
    expect(get(store).resultCount).toBe(0);
    store.setGlobalSearchScope('asset');
    await vi.advanceTimersByTimeAsync(300);
    expect(get(store).sections.map((s) => s.entity)).toEqual(['asset']);

    asset.mockImplementation(async () => section('asset', ['a', 'b']));
    contact.mockImplementation(async () => section('contact', ['c']));
    store.setGlobalSearchScope('all');
    await vi.advanceTimersByTimeAsync(300);
    expect(store.flattenedHits().map((h) => h.title)).toEqual(['a', 'b', 'c']);
    store.moveGlobalSearchSelection(-1);
    expect(store.activeGlobalSearchHit()?.title).toBe('c');
    store.moveGlobalSearchSelection(1);
    expect(store.activeGlobalSearchHit()?.title).toBe('a');
  });

  it('an empty query clears at once; open needs a vault and no other modal; close cleans up', async () => {
    const asset = vi.fn(async () => section('asset', ['a']));
    const { set, root } = classes();
    let vault: string | null = null;
    const refreshQuickAccess = vi.fn();
    const store = createGlobalSearchStore({ activeVault: () => vault, searches: { asset }, resolveTag: async () => null, root, refreshQuickAccess });
    expect(store.openGlobalSearch()).toBe(false);
    vault = 'v';
    set.add('modal-open');
    expect(store.openGlobalSearch()).toBe(false);
    set.delete('modal-open');
    const focus = vi.fn();
    expect(store.openGlobalSearch({ focus } as unknown as HTMLElement)).toBe(true);
    expect(refreshQuickAccess).toHaveBeenCalledTimes(1);
    store.setModalOpenClass(true);
    store.setGlobalSearchQuery('a');
    await vi.advanceTimersByTimeAsync(300);
    store.setGlobalSearchQuery('   ');
    expect(get(store)).toMatchObject({ sections: [], resultCount: null, activeIndex: -1 });
    store.setGlobalSearchQuery('contact: a');
    store.closeGlobalSearch();
    await vi.advanceTimersByTimeAsync(300);
    expect(asset).toHaveBeenCalledTimes(1);
    expect(get(store)).toMatchObject({ open: false, query: '', scope: 'all', sections: [] });
    expect(set.has('modal-open')).toBe(false);
    expect(focus).toHaveBeenCalledTimes(1);
  });

  it('throwIfAborted throws an abort error only once aborted', () => {
    const c = new AbortController();
    expect(() => throwIfAborted(c.signal)).not.toThrow();
    c.abort();
    expect(() => throwIfAborted(c.signal)).toThrow('Aborted');
  });
});
