import { describe, expect, it } from 'vitest';
import type { AssetListRow } from '../asset_list_store';
import { withHolderTitles } from './holder_titles';

const row = (id: string, title: string): AssetListRow => ({ id, category: 'note', title, updatedAt: 1 });

describe('withHolderTitles', () => {
  const rows = [row('a', 'Stored A'), row('b', 'Stored B'), row('c', 'Stored C')];

  it.each([
    { name: 'no held pass', held: {}, titles: ['Stored A', 'Stored B', 'Stored C'], same: true },
    { name: 'one held pass', held: { b: 'Gym membership' }, titles: ['Stored A', 'Gym membership', 'Stored C'], same: false },
    { name: 'holder title equal to the stored one', held: { a: 'Stored A' }, titles: ['Stored A', 'Stored B', 'Stored C'], same: true },
  ])('$name', ({ held, titles, same }) => {
    const lookup = (id: string) => (held as Record<string, string>)[id] ?? null;
    const shown = withHolderTitles(rows, lookup);
    expect(shown.map((r) => r.title)).toEqual(titles);
    expect(shown === rows).toBe(same);
    // The store's rows are never changed in place.
    expect(rows.map((r) => r.title)).toEqual(['Stored A', 'Stored B', 'Stored C']);
  });
});
