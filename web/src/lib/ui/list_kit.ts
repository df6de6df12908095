// The arithmetic the record, contact and inbox lists share: fixed-height rows stacked with a gap,
// when to ask for the next page, which rows the range label names, and the tag filter the address
// may carry. Positions are computed, never measured.

export const LOAD_MORE_THRESHOLD_PX = 200;

export interface IncrementalLoadState {
  hasMore: boolean;
  loading: boolean;
  loadingMore: boolean;
  loadedItemCount: number;
  viewportHeight: number;
  scrollTop: number;
  // Row height plus gap.
  rowStride: number;
  rowGap: number;
  thresholdPx?: number;
}

// The height of `rows` rows: the last row carries no gap below it.
export function contentHeight(rows: number, stride: number, gap: number): number {
  return rows <= 0 ? 0 : rows * stride - gap;
}

export function canLoadMore(state: IncrementalLoadState): boolean {
  return (
    state.hasMore && !state.loading && !state.loadingMore && state.loadedItemCount > 0 && state.viewportHeight > 0
  );
}

// The user scrolled close to the end of what is loaded.
export function shouldLoadMoreOnScroll(state: IncrementalLoadState): boolean {
  if (!canLoadMore(state)) return false;
  const height = contentHeight(state.loadedItemCount, state.rowStride, state.rowGap);
  return height - state.scrollTop - state.viewportHeight < (state.thresholdPx ?? LOAD_MORE_THRESHOLD_PX);
}

// What is loaded does not fill the viewport yet.
export function shouldFillViewport(state: IncrementalLoadState): boolean {
  if (!canLoadMore(state)) return false;
  const height = contentHeight(state.loadedItemCount, state.rowStride, state.rowGap);
  return height <= state.viewportHeight + (state.thresholdPx ?? LOAD_MORE_THRESHOLD_PX);
}

// The 1-based first and last rows in view, or null without rows. A scroll position beyond the last
// row (the result just shrank) names the last row, never a row that does not exist.
export function visibleRowRange(
  scrollTop: number,
  viewportHeight: number,
  stride: number,
  count: number,
): { start: number; end: number } | null {
  if (count <= 0 || stride <= 0) return null;
  const first = Math.min(Math.floor(scrollTop / stride), count - 1);
  if (viewportHeight <= 0) return { start: first + 1, end: first + 1 };
  const last = Math.min(count - 1, Math.floor((scrollTop + viewportHeight - 1) / stride));
  return { start: Math.min(first, last) + 1, end: Math.max(first, last) + 1 };
}

const UUID_V1_TO_V5 = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;

// The `tags` parameter when it names one tag id; anything else filters nothing (and stays in the address).
export function readTagsQueryParam(params: URLSearchParams): string | null {
  const value = params.get('tags')?.trim();
  return value && UUID_V1_TO_V5.test(value) ? value : null;
}

// Multi-selection of the contact and inbox lists. `lastToggledIndex` is the row the shift key ranges
// from.
export const MAX_BULK_SELECTION = 500;

export interface ListSelection {
  selectedIds: Set<string>;
  selectAllMatching: boolean;
  lastToggledIndex: number | null;
}

export function createListSelection(): ListSelection {
  return { selectedIds: new Set(), selectAllMatching: false, lastToggledIndex: null };
}

// A click on a row: with the shift key and an earlier toggle, every row between the two is added;
// otherwise the row's id is toggled. An id no loaded row carries toggles alone. Always leaves
// "all matching".
export function toggleListSelection(
  selection: ListSelection,
  rows: readonly { id: string }[],
  id: string,
  shiftKey: boolean,
): ListSelection {
  const selectedIds = new Set(selection.selectedIds);
  const index = rows.findIndex((row) => row.id === id);
  if (index < 0) {
    if (selectedIds.has(id)) selectedIds.delete(id);
    else selectedIds.add(id);
    return { selectedIds, selectAllMatching: false, lastToggledIndex: selection.lastToggledIndex };
  }
  const last = selection.lastToggledIndex;
  if (shiftKey && last !== null && last < rows.length) {
    const [from, to] = last <= index ? [last, index] : [index, last];
    for (let i = from; i <= to; i++) selectedIds.add(rows[i].id);
  } else if (selectedIds.has(id)) {
    selectedIds.delete(id);
  } else {
    selectedIds.add(id);
  }
  return { selectedIds, selectAllMatching: false, lastToggledIndex: index };
}

// Offer "select all matching" once every loaded row is selected and more rows match than are loaded.
export function canOfferSelectAllMatching(selectedCount: number, allMatching: boolean, loadedCount: number, total: number): boolean {
  if (allMatching || total <= loadedCount) return false;
  return loadedCount > 0 && selectedCount >= loadedCount;
}

export function summarizeBulkResult(result: { applied: number; skipped: number }): { allApplied: boolean; hasPartial: boolean } {
  return {
    allApplied: result.skipped === 0 && result.applied > 0,
    hasPartial: result.applied > 0 && result.skipped > 0,
  };
}
