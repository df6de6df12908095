// Ordering of category choices: the tabs of the assets list and the recent section of the type
// pickers (the editor's first step and the type change dialog).

export interface CategoryOption {
  id: string;
  label?: string;
  labelKey?: string;
  description?: string;
  descriptionKey?: string;
  source?: string;
}

export type CategoryCounts = Record<string, number>;

const labelOf = (option: CategoryOption) => option.label || option.id;
const countOf = (counts: CategoryCounts, id: string) => counts[id] ?? 0;
const byLabel = (a: CategoryOption, b: CategoryOption) => labelOf(a).localeCompare(labelOf(b));
const byCountThenLabel = (counts: CategoryCounts) => (a: CategoryOption, b: CategoryOption) =>
  countOf(counts, b.id) - countOf(counts, a.id) || byLabel(a, b);

// Built-in categories, used ones and the selected one go first (most used first); the rest sits in
// the overflow, by label.
export function splitCategoryTabs(
  options: CategoryOption[],
  counts: CategoryCounts,
  selectedId: string,
): { primary: CategoryOption[]; overflow: CategoryOption[] } {
  const isPrimary = (o: CategoryOption) => o.source === 'builtin' || countOf(counts, o.id) > 0 || o.id === selectedId;
  return {
    primary: options.filter(isPrimary).sort(byCountThenLabel(counts)),
    overflow: options.filter((o) => !isPrimary(o)).sort(byLabel),
  };
}

// Every option by count then label, the selected one first unless "all" is selected.
export function orderCategoryTabs(options: CategoryOption[], counts: CategoryCounts, selectedId: string): CategoryOption[] {
  const ordered = [...options].sort(byCountThenLabel(counts));
  if (selectedId === 'all') return ordered;
  const at = ordered.findIndex((o) => o.id === selectedId);
  if (at > 0) ordered.unshift(...ordered.splice(at, 1));
  return ordered;
}

// The first `limit` distinct categories of the recent items, in list order.
export function recentCategoryIds(recentItems: { category: string }[], limit = 4): string[] {
  const ids: string[] = [];
  for (const item of recentItems) {
    if (ids.length >= limit) break;
    if (!ids.includes(item.category)) ids.push(item.category);
  }
  return ids;
}

export function splitRecentCategoryOptions(
  options: CategoryOption[],
  recentIds: string[],
): { recent: CategoryOption[]; rest: CategoryOption[] } {
  const recent: CategoryOption[] = [];
  for (const id of recentIds) {
    const option = options.find((o) => o.id === id);
    if (option && !recent.includes(option)) recent.push(option);
  }
  return { recent, rest: options.filter((o) => !recent.includes(o)) };
}
