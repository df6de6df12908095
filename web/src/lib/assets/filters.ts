// The list filters of the record screen: what counts as "filtered", the chips that undo one filter
// each, the category tabs, and the reload step that waits 300 ms while the search text is typed.

import { orderCategoryTabs, splitCategoryTabs, type CategoryOption } from '$lib/items/editor/category_tabs';

export type Lifecycle = 'active' | 'archived';

export interface PageFilters {
  category: string;
  searchText: string;
  tagIds: readonly string[];
  lifecycle: Lifecycle;
}

// The filter button's accent and badge (the search text is not a filter here).
export function activeFilterCount(f: Omit<PageFilters, 'searchText'>): number {
  return (f.category !== 'all' ? 1 : 0) + (f.lifecycle !== 'active' ? 1 : 0) + f.tagIds.length;
}
export const hasActiveAssetFilters = (f: Omit<PageFilters, 'searchText'>) => activeFilterCount(f) > 0;

// For the empty state and the range label: the lifecycle does not count, the search text does.
export function filtersNarrowResult(f: PageFilters): boolean {
  return f.category !== 'all' || f.searchText.trim() !== '' || f.tagIds.length > 0;
}

// The filter the engine's list takes. Every member is given, an empty tag list too: the engine
// keeps members a change leaves out.
export function listFilterOf(f: PageFilters): Record<string, unknown> {
  return { category: f.category, textQuery: f.searchText, tagIds: [...f.tagIds], tagMatch: 'any', lifecycle: f.lifecycle };
}

export type FilterChip =
  | { kind: 'category'; id: string; label: string }
  | { kind: 'lifecycle'; id: 'archived'; label: string }
  | { kind: 'tag'; id: string; label: string };

export function activeFilterChips(input: {
  category: string;
  lifecycle: Lifecycle;
  tagIds: readonly string[];
  tagName: (id: string) => string | undefined;
  categoryLabel: (slug: string) => string;
  archivedLabel: string;
}): FilterChip[] {
  const chips: FilterChip[] = [];
  if (input.category !== 'all') chips.push({ kind: 'category', id: input.category, label: input.categoryLabel(input.category) });
  if (input.lifecycle === 'archived') chips.push({ kind: 'lifecycle', id: 'archived', label: input.archivedLabel });
  for (const id of input.tagIds) chips.push({ kind: 'tag', id, label: input.tagName(id) ?? id });
  return chips;
}

export type { CategoryOption };

// The tabs after "All" and the categories behind "More": primary options and the categories that
// have records but no option, ordered together; the overflow without the selected category. Options
// are ordered by the text shown for them (`labelOf`), so a catalogue label sorts as it reads.
export function categoryTabs(input: {
  options: readonly CategoryOption[];
  otherSlugs: readonly string[];
  counts: Readonly<Record<string, number>>;
  selectedId: string;
  labelOf: (option: CategoryOption) => string;
}): { tabs: CategoryOption[]; more: CategoryOption[] } {
  const labelled = (o: CategoryOption) => ({ ...o, label: input.labelOf(o) });
  const counts = { ...input.counts };
  const { primary, overflow } = splitCategoryTabs(input.options.map(labelled), counts, input.selectedId);
  const others = input.otherSlugs.map((id) => labelled({ id }));
  return {
    tabs: orderCategoryTabs([...primary, ...others], counts, input.selectedId),
    more: overflow.filter((o) => o.id !== input.selectedId),
  };
}

export const SEARCH_DEBOUNCE_MS = 300;

export interface FilterKey {
  vaultId: string | null;
  category: string;
  tagKey: string;
  text: string;
}

export interface FilterTimers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

// One step per change of {vault, category, tags, text}: the first key (and a change of vault) is only
// remembered; a category or tag change reloads at once; a text change reloads at once when the text
// is blank, else 300 ms after the last keystroke. A newer step cancels a waiting reload.
export function createFilterReloader(deps: {
  reload: () => void;
  setSearching: (on: boolean) => void;
  timers?: FilterTimers;
}) {
  const timers = deps.timers ?? { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (h) => clearTimeout(h as number) };
  let last: FilterKey | null = null;
  let pending: unknown = null;

  const cancel = () => {
    if (pending === null) return;
    timers.clearTimeout(pending);
    pending = null;
    deps.setSearching(false);
  };

  return {
    step(key: FilterKey): void {
      const previous = last;
      last = key;
      if (!previous || previous.vaultId !== key.vaultId) {
        cancel();
        return;
      }
      if (previous.category !== key.category || previous.tagKey !== key.tagKey) {
        cancel();
        deps.setSearching(false);
        deps.reload();
        return;
      }
      if (previous.text === key.text) return;
      cancel();
      if (key.text.trim() === '') {
        deps.setSearching(false);
        deps.reload();
        return;
      }
      deps.setSearching(true);
      pending = timers.setTimeout(() => {
        pending = null;
        deps.reload();
        deps.setSearching(false);
      }, SEARCH_DEBOUNCE_MS);
    },
    dispose: cancel,
  };
}
