// The record list's geometry: which rows of the store's window are drawn for a scroll position,
// when the next page is asked for, where the list scrolls to show the selected row, and what the
// range label and the footer say. Every row has one height, so nothing is measured.

import { contentHeight, LOAD_MORE_THRESHOLD_PX, visibleRowRange } from '$lib/ui/list_kit';

// Rows drawn beyond the viewport, above and below.
export const OVERSCAN_ABOVE = 5;
export const OVERSCAN_BELOW = 10;

export interface RowGeometry {
  rowHeight: number;
  gap: number;
  stride: number;
}

// Rows follow the text size: 4.5 root font sizes high with half a root font size between them.
export function rowGeometry(rootFontPx: number, rowHeight?: number): RowGeometry {
  const height = rowHeight ?? rootFontPx * 4.5;
  const gap = rootFontPx * 0.5;
  return { rowHeight: height, gap, stride: height + gap };
}

// The scroll area spans the whole result, loaded or not.
export const listContentHeight = (totalCount: number, geometry: RowGeometry) =>
  contentHeight(totalCount, geometry.stride, geometry.gap);

export interface WindowInput {
  scrollTop: number;
  viewportHeight: number;
  stride: number;
  windowStart: number;
  windowLength: number;
}

export interface RenderedRows {
  // Indexes into the store's window rows: start inclusive, end exclusive.
  start: number;
  end: number;
  // Where the first drawn row sits from the top of the scroll area.
  offsetPx: number;
}

// The rows of the window to draw. Positions above the window's first row (earlier pages left the
// window) have no rows loaded: they stay blank, and every drawn row stays at its own position.
export function renderedRows(input: WindowInput): RenderedRows {
  const { scrollTop, viewportHeight, stride, windowStart, windowLength } = input;
  if (stride <= 0 || windowLength <= 0) return { start: 0, end: 0, offsetPx: 0 };
  const firstAbsolute = Math.max(0, Math.floor(scrollTop / stride) - OVERSCAN_ABOVE);
  const start = Math.min(windowLength, Math.max(0, firstAbsolute - windowStart));
  const end = Math.min(windowLength, start + Math.ceil(Math.max(0, viewportHeight) / stride) + OVERSCAN_BELOW);
  return { start, end, offsetPx: (windowStart + start) * stride };
}

export interface LoadMoreInput {
  hasMore: boolean;
  loading: boolean;
  loadingMore: boolean;
  windowStart: number;
  windowLength: number;
  scrollTop: number;
  viewportHeight: number;
  geometry: RowGeometry;
}

// Where the loaded rows end, in the coordinates of the whole result.
export const loadedRowsEndPx = (windowStart: number, windowLength: number, geometry: RowGeometry) =>
  contentHeight(windowStart + windowLength, geometry.stride, geometry.gap);

export function shouldRequestNextPage(input: LoadMoreInput): boolean {
  if (!input.hasMore || input.loading || input.loadingMore) return false;
  if (input.windowLength <= 0 || input.viewportHeight <= 0) return false;
  const end = loadedRowsEndPx(input.windowStart, input.windowLength, input.geometry);
  return (
    end - input.scrollTop - input.viewportHeight < LOAD_MORE_THRESHOLD_PX ||
    end <= input.viewportHeight + LOAD_MORE_THRESHOLD_PX
  );
}

export interface WindowFollowInput {
  scrollTop: number;
  viewportHeight: number;
  geometry: RowGeometry;
  windowStart: number;
  windowLength: number;
  totalCount: number;
  hasMore: boolean;
  loading: boolean;
  loadingMore: boolean;
}

// What the list asks the store for so that the rows in view are loaded: the next page while the view
// is inside the loaded rows or scrolling past their end (the wheel, the arrow keys), or the window
// moved to the view's position when the view has left the loaded rows in one jump (Home, End, the
// page keys, the scroll bar). `offset` is the first row the list draws there.
export type WindowRequest = { kind: 'none' } | { kind: 'next' } | { kind: 'at'; offset: number };

export function listWindowRequest(input: WindowFollowInput): WindowRequest {
  const { scrollTop, viewportHeight, geometry, windowStart, windowLength, totalCount } = input;
  if (input.loading || input.loadingMore || totalCount <= 0 || viewportHeight <= 0 || geometry.stride <= 0) {
    return { kind: 'none' };
  }
  const first = Math.min(totalCount - 1, Math.max(0, Math.floor(scrollTop / geometry.stride)));
  const last = Math.min(totalCount - 1, Math.floor((scrollTop + viewportHeight) / geometry.stride));
  const windowEnd = windowStart + windowLength;
  const at = (): WindowRequest => ({ kind: 'at', offset: Math.max(0, first - OVERSCAN_ABOVE) });
  if (windowLength <= 0 || first < windowStart) return at();
  // The view starts after the loaded rows: a jump, not a scroll.
  if (first >= windowEnd) return at();
  if (last >= windowEnd) return input.hasMore ? { kind: 'next' } : { kind: 'none' };
  return shouldRequestNextPage({ ...input, windowStart, windowLength }) ? { kind: 'next' } : { kind: 'none' };
}

// The scroll position that brings the selected row (index in the window) into view, or null when it
// is already fully visible.
export function scrollToReveal(input: {
  indexInWindow: number;
  windowStart: number;
  geometry: RowGeometry;
  scrollTop: number;
  viewportHeight: number;
}): number | null {
  const top = (input.windowStart + input.indexInWindow) * input.geometry.stride;
  const bottom = top + input.geometry.rowHeight;
  if (top < input.scrollTop) return top;
  if (bottom > input.scrollTop + input.viewportHeight) return Math.max(0, bottom - input.viewportHeight);
  return null;
}

export interface RangeLabel {
  key: string;
  params?: Record<string, number>;
}

export function rangeLabel(input: {
  loading: boolean;
  rowCount: number;
  totalCount: number;
  filtersActive: boolean;
  scrollTop: number;
  viewportHeight: number;
  stride: number;
}): RangeLabel | null {
  if (input.loading && input.rowCount === 0) return { key: 'assets.list.loading' };
  if (input.totalCount === 0) return null;
  if (input.filtersActive) return { key: 'assets.list.resultCount', params: { count: input.totalCount } };
  const range = visibleRowRange(input.scrollTop, input.viewportHeight, input.stride, input.totalCount);
  if (!range) return null;
  return { key: 'assets.list.range', params: { start: range.start, end: range.end, total: input.totalCount } };
}

export type ListFooter = 'loadingMore' | 'end' | null;

export function listFooter(input: {
  totalCount: number;
  loading: boolean;
  loadingMore: boolean;
  hasMore: boolean;
  rowCount: number;
}): ListFooter {
  if (input.totalCount === 0 || (input.loading && input.rowCount === 0)) return null;
  if (input.loadingMore) return 'loadingMore';
  if (!input.hasMore && input.rowCount > 0) return 'end';
  return null;
}

export type ListKeyOutcome = { handled: false } | { handled: true; select?: string | null };

// Arrow keys move the selection through the loaded rows; Escape clears it; Enter is taken and does
// nothing. Moving never loads rows.
export function listKeyStep(key: string, ids: readonly string[], selectedId: string | null): ListKeyOutcome {
  if (ids.length === 0) return { handled: false };
  const at = selectedId === null ? -1 : ids.indexOf(selectedId);
  switch (key) {
    case 'ArrowDown':
      return { handled: true, select: ids[at < 0 ? 0 : Math.min(ids.length - 1, at + 1)] };
    case 'ArrowUp':
      return { handled: true, select: ids[at <= 0 ? 0 : at - 1] };
    case 'Escape':
      return { handled: true, select: null };
    case 'Enter':
      return selectedId === null ? { handled: false } : { handled: true };
    default:
      return { handled: false };
  }
}
