import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  activeFilterChips,
  activeFilterCount,
  categoryTabs,
  createFilterReloader,
  filtersNarrowResult,
  listFilterOf,
  type CategoryOption,
} from './filters';

describe('record list filters', () => {
  it.each([
    [{ category: 'all', lifecycle: 'active', tagIds: [] }, 0],
    [{ category: 'bank', lifecycle: 'active', tagIds: [] }, 1],
    [{ category: 'all', lifecycle: 'archived', tagIds: [] }, 1],
    [{ category: 'bank', lifecycle: 'archived', tagIds: ['t1', 't2'] }, 4],
  ] as const)('filter badge of %j is %d', (filters, count) => expect(activeFilterCount(filters)).toBe(count));

  it.each([
    [{ category: 'all', searchText: '  ', tagIds: [], lifecycle: 'archived' }, false],
    [{ category: 'all', searchText: ' a ', tagIds: [], lifecycle: 'active' }, true],
    [{ category: 'note', searchText: '', tagIds: [], lifecycle: 'active' }, true],
    [{ category: 'all', searchText: '', tagIds: ['t'], lifecycle: 'active' }, true],
  ] as const)('filters narrow the result: %j', (filters, want) => expect(filtersNarrowResult(filters)).toBe(want));

  it('gives the engine every member, an empty tag list too', () => {
    expect(listFilterOf({ category: 'all', searchText: 'x', tagIds: [], lifecycle: 'active' })).toEqual({
      category: 'all',
      textQuery: 'x',
      tagIds: [],
      tagMatch: 'any',
      lifecycle: 'active',
    });
    expect(listFilterOf({ category: 'bank', searchText: '', tagIds: ['t'], lifecycle: 'archived' }).tagIds).toEqual(['t']);
  });

  const chips = (category: string, lifecycle: 'active' | 'archived', tagIds: string[]) =>
    activeFilterChips({
      category,
      lifecycle,
      tagIds,
      tagName: (id) => ({ t1: 'Work' })[id],
      categoryLabel: (slug) => `Cat:${slug}`,
      archivedLabel: 'Archived',
    }).map((c) => `${c.kind}:${c.label}`);
  it.each([
    ['all', 'active', [], []],
    ['bank', 'active', [], ['category:Cat:bank']],
    ['all', 'archived', [], ['lifecycle:Archived']],
    ['note', 'archived', ['t1', 'gone'], ['category:Cat:note', 'lifecycle:Archived', 'tag:Work', 'tag:gone']],
  ] as const)('chips of %s / %s / %j', (category, lifecycle, tagIds, want) =>
    expect(chips(category, lifecycle, [...tagIds])).toEqual(want),
  );

  const options: CategoryOption[] = [
    { id: 'crypto', labelKey: 'category.crypto.label', source: 'builtin' },
    { id: 'credential', labelKey: 'category.credential.label', source: 'builtin' },
    { id: 'note', labelKey: 'category.note.label', source: 'builtin' },
    { id: 'vehicle', label: 'Vehicle', source: 'official' },
    { id: 'boat', label: 'Boat', source: 'user' },
    { id: 'pet', label: 'Pet', source: 'user' },
  ];
  const labelOf = (o: CategoryOption) =>
    o.label ?? ({ 'category.crypto.label': 'Crypto wallet', 'category.credential.label': 'Login', 'category.note.label': 'Secure note' }[o.labelKey ?? ''] ?? o.id);
  const idsOf = (list: CategoryOption[]) => list.map((o) => o.id);

  it('sorts the tabs by the label shown, a catalogue label too', () => {
    const { tabs } = categoryTabs({ options, otherSlugs: [], counts: {}, selectedId: 'all', labelOf });
    expect(idsOf(tabs)).toEqual(['crypto', 'credential', 'note']);
    const picked = categoryTabs({ options, otherSlugs: [], counts: { pet: 2 }, selectedId: 'vehicle', labelOf });
    expect(idsOf(picked.tabs)).toEqual(['vehicle', 'pet', 'crypto', 'credential', 'note']);
    expect(idsOf(picked.more)).toEqual(['boat']);
  });

  it('a category with records but no template joins the tabs by its count', () => {
    const { tabs, more } = categoryTabs({ options, otherSlugs: ['garden'], counts: { garden: 4, note: 1 }, selectedId: 'all', labelOf });
    expect(idsOf(tabs)).toEqual(['garden', 'note', 'crypto', 'credential']);
    expect(idsOf(more)).toEqual(['boat', 'pet', 'vehicle']);
  });
});

describe('filter-change reload step', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const setup = () => {
    const reload = vi.fn();
    const searching: boolean[] = [];
    const reloader = createFilterReloader({ reload, setSearching: (on) => searching.push(on) });
    const key = (text: string, tagKey = '', category = 'all', vaultId: string | null = 'v1') => ({ vaultId, category, tagKey, text });
    return { reload, searching, reloader, key };
  };

  it('remembers the first key without reloading', () => {
    const { reload, reloader, key } = setup();
    reloader.step(key(''));
    vi.advanceTimersByTime(1000);
    expect(reload).not.toHaveBeenCalled();
  });

  it('a then ab within 300 ms reloads once, for ab', () => {
    const { reload, reloader, key, searching } = setup();
    let filterText = '';
    reload.mockImplementation(() => expect(filterText).toBe('ab'));
    reloader.step(key(''));
    filterText = 'a';
    reloader.step(key('a'));
    vi.advanceTimersByTime(200);
    filterText = 'ab';
    reloader.step(key('ab'));
    vi.advanceTimersByTime(299);
    expect(reload).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(reload).toHaveBeenCalledOnce();
    expect(searching.at(-1)).toBe(false);
  });

  it('clearing the text reloads at once', () => {
    const { reload, reloader, key } = setup();
    reloader.step(key('abc'));
    reloader.step(key('  '));
    expect(reload).toHaveBeenCalledOnce();
  });

  it('a tag change reloads at once and drops the waiting text reload', () => {
    const { reload, reloader, key, searching } = setup();
    reloader.step(key(''));
    reloader.step(key('a'));
    expect(searching.at(-1)).toBe(true);
    reloader.step(key('a', 'tag-1'));
    expect(reload).toHaveBeenCalledOnce();
    expect(searching.at(-1)).toBe(false);
    vi.advanceTimersByTime(1000);
    expect(reload).toHaveBeenCalledOnce();
  });

  it('a category change reloads at once; the same key again does nothing', () => {
    const { reload, reloader, key } = setup();
    reloader.step(key(''));
    reloader.step(key('', '', 'bank'));
    reloader.step(key('', '', 'bank'));
    expect(reload).toHaveBeenCalledOnce();
  });

  it('another vault is only remembered', () => {
    const { reload, reloader, key } = setup();
    reloader.step(key('a'));
    reloader.step(key('b', '', 'all', 'v2'));
    vi.advanceTimersByTime(1000);
    expect(reload).not.toHaveBeenCalled();
  });
});
