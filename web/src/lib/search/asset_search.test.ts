import { describe, expect, it, vi } from 'vitest';
import { createAssetSearch } from './asset_search';


describe('asset search', () => {
  it('reads 16 rows, puts pinned first, shows 8, keeps the count and the query tokens', async () => {
    const rows = Array.from({ length: 16 }, (_, i) => ({ id: `i${i}`, category: 'note', title: `T${i}`, updatedAt: i }));
    const invoke = vi.fn(async (cmd: string) => {
      if (cmd === 'assets.listAssetItemsPage') return rows;
      if (cmd === 'assets.countAssetItems') return 40;
      return { pinnedIds: ['i12', 'i3'] };
    }) as never;
    const search = createAssetSearch(invoke, () => 'en');
    const section = await search({ textQuery: 'main bank', tagIds: ['t'] }, new AbortController().signal);
    expect(section.totalCount).toBe(40);
    expect(section.hits.map((h) => h.id)).toEqual(['i3', 'i12', 'i0', 'i1', 'i2', 'i4', 'i5', 'i6']);
    expect(section.hits[0]).toMatchObject({ isPinned: true, highlightTerms: ['main', 'bank'] });
    const filters = { category: 'all', textQuery: 'main bank', tagIds: ['t'], tagMatch: 'any', searchLocale: 'en' };
    expect((invoke as unknown as ReturnType<typeof vi.fn>).mock.calls).toContainEqual(['assets.listAssetItemsPage', { filters, offset: 0, limit: 16 }]);
  });

  it('an aborted run throws before and after reading', async () => {
    const c = new AbortController();
    const invoke = vi.fn(async () => {
      c.abort();
      return { pinnedIds: [] };
    }) as never;
    const search = createAssetSearch(invoke, () => 'en');
    await expect(search({ textQuery: 'x', tagIds: [] }, c.signal)).rejects.toThrow('Aborted');
    await expect(search({ textQuery: 'x', tagIds: [] }, c.signal)).rejects.toThrow('Aborted');
  });
});
