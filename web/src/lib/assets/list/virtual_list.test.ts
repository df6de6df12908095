import { describe, expect, it } from 'vitest';
import { ROOT_FONT_PX } from '$lib/prefs/text-scale';
import {
  listContentHeight,
  listFooter,
  listKeyStep,
  listWindowRequest,
  loadedRowsEndPx,
  rangeLabel,
  renderedRows,
  rowGeometry,
  scrollToReveal,
  shouldRequestNextPage,
} from './virtual_list';

const geometry = rowGeometry(16);

describe('record list geometry', () => {
  it.each([
    ['default', 72, 8],
    ['large', 81, 9],
    ['extraLarge', 90, 10],
  ] as const)('text scale %s gives %d px rows and %d px gaps', (scale, height, gap) => {
    expect(rowGeometry(ROOT_FONT_PX[scale])).toEqual({ rowHeight: height, gap, stride: height + gap });
  });

  it('takes a caller row height', () => expect(rowGeometry(16, 60)).toEqual({ rowHeight: 60, gap: 8, stride: 68 }));

  it('spans the whole result', () => {
    expect(listContentHeight(0, geometry)).toBe(0);
    expect(listContentHeight(1000, geometry)).toBe(1000 * 80 - 8);
  });

  it.each([
    // scrollTop, viewport, windowStart, windowLength → start, end, offset
    [0, 800, 0, 200, 0, 20, 0],
    [8000, 800, 0, 200, 95, 115, 95 * 80],
    [8000, 800, 100, 200, 0, 20, 100 * 80],
    [16_000, 800, 100, 200, 95, 115, 195 * 80],
    [23_600, 800, 100, 200, 190, 200, 290 * 80],
    [0, 800, 100, 200, 0, 20, 100 * 80],
    [0, 800, 0, 0, 0, 0, 0],
  ])('draws window rows at %d px (viewport %d, window %d+%d)', (top, viewport, start, length, from, to, offset) => {
    expect(
      renderedRows({ scrollTop: top, viewportHeight: viewport, stride: geometry.stride, windowStart: start, windowLength: length }),
    ).toEqual({ start: from, end: to, offsetPx: offset });
  });

  it('draws at most the visible rows plus 15', () => {
    for (let top = 0; top < 80_000; top += 997) {
      const rows = renderedRows({ scrollTop: top, viewportHeight: 640, stride: 80, windowStart: 0, windowLength: 1000 });
      expect(rows.end - rows.start).toBeLessThanOrEqual(640 / 80 + 15);
    }
  });

  describe('with 1,000 records and the window starting at row 100', () => {
    const window = { windowStart: 100, windowLength: 200 };
    const end = 300 * 80 - 8;
    it('the loaded rows end at row 300', () => expect(loadedRowsEndPx(100, 200, geometry)).toBe(end));

    const ask = (scrollTop: number, change: Partial<Parameters<typeof shouldRequestNextPage>[0]> = {}) =>
      shouldRequestNextPage({
        hasMore: true,
        loading: false,
        loadingMore: false,
        ...window,
        scrollTop,
        viewportHeight: 800,
        geometry,
        ...change,
      });
    it.each([
      ['well above the end', end - 800 - 400, {}, false],
      ['199 px above the end', end - 800 - 199, {}, true],
      ['200 px above the end', end - 800 - 200, {}, false],
      ['near the end while loading more', end - 800, { loadingMore: true }, false],
      ['near the end while loading', end - 800, { loading: true }, false],
      ['near the end with nothing more', end - 800, { hasMore: false }, false],
      ['without a viewport height', end - 800, { viewportHeight: 0 }, false],
      ['with no rows', 0, { windowStart: 0, windowLength: 0 }, false],
      ['rows not filling the viewport', 0, { windowStart: 0, windowLength: 5 }, true],
    ])('load more %s', (_name, top, change, want) => expect(ask(top, change)).toBe(want));

    it('selecting row 150 from below scrolls to 150 × stride', () => {
      expect(scrollToReveal({ indexInWindow: 50, windowStart: 100, geometry, scrollTop: 250 * 80, viewportHeight: 800 })).toBe(
        150 * 80,
      );
    });
    it('selecting row 150 from above brings its bottom to the bottom', () => {
      expect(scrollToReveal({ indexInWindow: 50, windowStart: 100, geometry, scrollTop: 0, viewportHeight: 800 })).toBe(
        150 * 80 + 72 - 800,
      );
    });
    it('a visible row does not scroll', () => {
      expect(scrollToReveal({ indexInWindow: 50, windowStart: 100, geometry, scrollTop: 145 * 80, viewportHeight: 800 })).toBeNull();
    });
  });

  const label = (change: Partial<Parameters<typeof rangeLabel>[0]>) =>
    rangeLabel({ loading: false, rowCount: 50, totalCount: 1000, filtersActive: false, scrollTop: 0, viewportHeight: 800, stride: 80, ...change });
  it.each([
    ['loading with no rows', { loading: true, rowCount: 0 }, { key: 'assets.list.loading' }],
    ['loading with rows', { loading: true }, { key: 'assets.list.range', params: { start: 1, end: 10, total: 1000 } }],
    ['no records', { totalCount: 0, rowCount: 0 }, null],
    ['filtered', { filtersActive: true, totalCount: 12 }, { key: 'assets.list.resultCount', params: { count: 12 } }],
    ['scrolled', { scrollTop: 4000 }, { key: 'assets.list.range', params: { start: 51, end: 60, total: 1000 } }],
    ['at the end', { scrollTop: 79_200 }, { key: 'assets.list.range', params: { start: 991, end: 1000, total: 1000 } }],
  ])('range label: %s', (_name, change, want) => expect(label(change)).toEqual(want));

  it.each([
    ['no records', { totalCount: 0, rowCount: 0, hasMore: false }, null],
    ['first load', { loading: true, rowCount: 0 }, null],
    ['loading more', { loadingMore: true }, 'loadingMore'],
    ['more to come', {}, null],
    ['everything loaded', { hasMore: false }, 'end'],
  ])('footer: %s', (_name, change, want) => {
    expect(listFooter({ totalCount: 100, loading: false, loadingMore: false, hasMore: true, rowCount: 50, ...change })).toBe(want);
  });

  const ids = ['a', 'b', 'c'];
  it.each([
    ['ArrowDown', null, { handled: true, select: 'a' }],
    ['ArrowDown', 'b', { handled: true, select: 'c' }],
    ['ArrowDown', 'c', { handled: true, select: 'c' }],
    ['ArrowUp', null, { handled: true, select: 'a' }],
    ['ArrowUp', 'a', { handled: true, select: 'a' }],
    ['ArrowUp', 'c', { handled: true, select: 'b' }],
    ['Escape', 'b', { handled: true, select: null }],
    ['Enter', 'b', { handled: true }],
    ['Enter', null, { handled: false }],
    ['x', 'b', { handled: false }],
  ])('key %s with %j selected', (key, selected, want) => expect(listKeyStep(key, ids, selected)).toEqual(want));
  it('keys do nothing without rows', () => expect(listKeyStep('ArrowDown', [], null)).toEqual({ handled: false }));
});

describe('the list window follows the scroll position', () => {
  // 10,001 records, 80 px a row, a viewport of 640 px (8 rows).
  const total = 10_001;
  const follow = (scrollRow: number, windowStart: number, windowLength: number, change: Partial<Parameters<typeof listWindowRequest>[0]> = {}) =>
    listWindowRequest({
      scrollTop: scrollRow * geometry.stride,
      viewportHeight: 640,
      geometry,
      windowStart,
      windowLength,
      totalCount: total,
      hasMore: windowStart + windowLength < total,
      loading: false,
      loadingMore: false,
      ...change,
    });

  it.each([
    // what happened, scrolled to row, window start, window length → request
    ['the first page in view', 0, 0, 50, { kind: 'none' }],
    ['the wheel near the end of the loaded rows', 40, 0, 50, { kind: 'next' }],
    ['the view reaching past the loaded rows', 45, 0, 50, { kind: 'next' }],
    ['End from the first page', 9993, 0, 50, { kind: 'at', offset: 9988 }],
    ['the bar dragged to the middle', 5000, 0, 200, { kind: 'at', offset: 4995 }],
    ['Home after End', 0, 9851, 150, { kind: 'at', offset: 0 }],
    ['a page up above the window', 9840, 9851, 150, { kind: 'at', offset: 9835 }],
    ['inside a window moved to the middle', 5000, 4945, 150, { kind: 'none' }],
    ['the last rows loaded', 9993, 9851, 150, { kind: 'none' }],
  ] as const)('%s', (_name, row, start, length, want) => expect(follow(row, start, length)).toEqual(want));

  it.each([
    ['while the first page loads', { loading: true }],
    ['while a page loads', { loadingMore: true }],
    ['without a viewport', { viewportHeight: 0 }],
    ['without records', { totalCount: 0 }],
  ])('asks nothing %s', (_name, change) => expect(follow(9993, 0, 50, change)).toEqual({ kind: 'none' }));

  it('a jump answered by the store leaves the rows in view drawn', () => {
    const request = follow(5000, 0, 200);
    expect(request.kind).toBe('at');
    const offset = request.kind === 'at' ? request.offset : 0;
    // The store reads from one page above the position.
    const windowStart = Math.max(0, offset - 50);
    const rows = renderedRows({ scrollTop: 5000 * 80, viewportHeight: 640, stride: 80, windowStart, windowLength: 150 });
    expect(windowStart + rows.start).toBe(4995);
    expect(rows.end - rows.start).toBe(18);
    expect(rows.offsetPx).toBe(4995 * 80);
    expect(follow(5000, windowStart, 150)).toEqual({ kind: 'none' });
  });
});

