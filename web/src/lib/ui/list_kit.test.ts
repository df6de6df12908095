import { describe, expect, it } from 'vitest';
import {
  canOfferSelectAllMatching,
  contentHeight,
  createListSelection,
  readTagsQueryParam,
  shouldFillViewport,
  shouldLoadMoreOnScroll,
  summarizeBulkResult,
  toggleListSelection,
  visibleRowRange,
  type ListSelection,
} from './list_kit';

describe('list kit', () => {
  it('measures content without a trailing gap', () => {
    expect(contentHeight(0, 80, 8)).toBe(0);
    expect(contentHeight(1, 80, 8)).toBe(72);
    expect(contentHeight(10, 80, 8)).toBe(792);
  });

  const base = {
    hasMore: true,
    loading: false,
    loadingMore: false,
    loadedItemCount: 50,
    viewportHeight: 600,
    scrollTop: 0,
    rowStride: 80,
    rowGap: 8,
  };
  it.each([
    ['far from the end', {}, false, false],
    ['within 200 px of the end', { scrollTop: 50 * 80 - 8 - 600 - 199 }, true, false],
    ['exactly 200 px from the end', { scrollTop: 50 * 80 - 8 - 600 - 200 }, false, false],
    ['short list filling nothing', { loadedItemCount: 5 }, true, true],
    ['nothing more to load', { loadedItemCount: 5, hasMore: false }, false, false],
    ['already loading more', { loadedItemCount: 5, loadingMore: true }, false, false],
    ['loading', { loadedItemCount: 5, loading: true }, false, false],
    ['no rows yet', { loadedItemCount: 0 }, false, false],
    ['no viewport', { loadedItemCount: 5, viewportHeight: 0 }, false, false],
  ])('load more: %s', (_name, change, onScroll, fill) => {
    const state = { ...base, ...change };
    expect(shouldLoadMoreOnScroll(state)).toBe(onScroll);
    expect(shouldFillViewport(state)).toBe(fill);
  });

  it.each([
    [0, 600, 80, 0, null],
    [0, 600, 0, 10, null],
    [0, 600, 80, 1000, { start: 1, end: 8 }],
    [800, 600, 80, 1000, { start: 11, end: 18 }],
    [79_400, 600, 80, 1000, { start: 993, end: 1000 }],
    [0, 600, 80, 3, { start: 1, end: 3 }],
    [400, 0, 80, 3, { start: 3, end: 3 }],
    [5000, 600, 80, 3, { start: 3, end: 3 }],
  ])('visible rows at %d px (viewport %d, stride %d, %d rows)', (top, height, stride, count, want) => {
    expect(visibleRowRange(top, height, stride, count)).toEqual(want);
  });

  it.each([
    ['3f1c2a9e-6b7d-4c1e-9a2b-0c4d5e6f7a8b', '3f1c2a9e-6b7d-4c1e-9a2b-0c4d5e6f7a8b'],
    ['  3F1C2A9E-6B7D-1C1E-8A2B-0C4D5E6F7A8B ', '3F1C2A9E-6B7D-1C1E-8A2B-0C4D5E6F7A8B'],
    ['work', null],
    ['3f1c2a9e-6b7d-6c1e-9a2b-0c4d5e6f7a8b', null],
    ['3f1c2a9e6b7d4c1e9a2b0c4d5e6f7a8b', null],
    ['', null],
  ])('tags parameter %j', (value, want) => {
    expect(readTagsQueryParam(new URLSearchParams({ tags: value }))).toBe(want);
  });
  it('no tags parameter', () => expect(readTagsQueryParam(new URLSearchParams('q=x'))).toBeNull());
});

describe('list selection', () => {
  const rows = Array.from({ length: 10 }, (_, i) => ({ id: `r${i}` }));
  const ids = (s: ListSelection) => [...s.selectedIds].sort();

  it('shift-click ranges from the last toggled row, either way', () => {
    let s = toggleListSelection(createListSelection(), rows, 'r3', false);
    s = toggleListSelection(s, rows, 'r7', true);
    expect(ids(s)).toEqual(['r3', 'r4', 'r5', 'r6', 'r7']);
    let back = toggleListSelection(createListSelection(), rows, 'r7', false);
    back = toggleListSelection(back, rows, 'r3', true);
    expect(ids(back)).toEqual(['r3', 'r4', 'r5', 'r6', 'r7']);
  });

  it('toggles without shift, and toggles an id no loaded row carries alone', () => {
    let s = toggleListSelection(createListSelection(), rows, 'r2', false);
    s = toggleListSelection(s, rows, 'r2', false);
    expect(ids(s)).toEqual([]);
    s = toggleListSelection({ ...s, selectAllMatching: true }, rows, 'elsewhere', true);
    expect(ids(s)).toEqual(['elsewhere']);
    expect(s.selectAllMatching).toBe(false);
    // Shift without an earlier toggle selects the one row.
    expect(ids(toggleListSelection(createListSelection(), rows, 'r4', true))).toEqual(['r4']);
  });

  it.each([
    [50, false, 50, 120, true],
    [49, false, 50, 120, false],
    [120, false, 120, 120, false],
    [50, true, 50, 120, false],
    [0, false, 0, 10, false],
  ])('%i selected (all matching %s) of %i loaded, %i total: offer %s', (selected, all, loaded, total, offer) => {
    expect(canOfferSelectAllMatching(selected, all, loaded, total)).toBe(offer);
  });

  it.each([
    [{ applied: 3, skipped: 0 }, { allApplied: true, hasPartial: false }],
    [{ applied: 2, skipped: 1 }, { allApplied: false, hasPartial: true }],
    [{ applied: 0, skipped: 0 }, { allApplied: false, hasPartial: false }],
    [{ applied: 0, skipped: 2 }, { allApplied: false, hasPartial: false }],
  ])('%j sums up as %j', (result, summary) => {
    expect(summarizeBulkResult(result)).toEqual(summary);
  });
});
