import { describe, expect, it } from 'vitest';
import { movedPinOrder, pinMoveDisabled } from './pinned_order';

describe('pinned order moves', () => {
  it.each([
    [['a', 'b', 'c'], 0, 1, ['b', 'a', 'c']],
    [['a', 'b', 'c'], 2, -1, ['a', 'c', 'b']],
    [['a', 'b', 'c'], 1, -1, ['b', 'a', 'c']],
    [['a', 'b', 'c'], 0, -1, null],
    [['a', 'b', 'c'], 2, 1, null],
    [['a'], 0, 1, null],
    [[], 0, 1, null],
    [['a', 'b'], 5, -1, null],
  ] as const)('%j at %i by %i', (ids, index, step, want) => {
    const before = [...ids];
    expect(movedPinOrder(ids, index, step)).toEqual(want);
    expect(ids).toEqual(before);
  });

  it.each([
    // index, count, step, canWrite, moving → disabled
    [0, 3, -1, true, false, true],
    [0, 3, 1, true, false, false],
    [2, 3, 1, true, false, true],
    [2, 3, -1, true, false, false],
    [1, 3, 1, false, false, true],
    [1, 3, -1, true, true, true],
    [0, 1, -1, true, false, true],
    [0, 1, 1, true, false, true],
  ] as const)('row %i of %i, step %i, write %s, moving %s → disabled %s', (index, count, step, vaultCanWrite, moving, want) =>
    expect(pinMoveDisabled(index, count, step, { vaultCanWrite, moving })).toBe(want),
  );
});
