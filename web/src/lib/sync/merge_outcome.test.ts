import { get } from 'svelte/store';
import { describe, expect, it, vi } from 'vitest';

vi.mock('$lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn() }));

const { followMergeOutcomes, mergeSummary, MERGE_NOTICES_EVENT, takeMergeOutcome } = await import('./merge_outcome');
const { mergeNotices } = await import('$lib/items/editor/merge_notices');

const notice = { itemId: 'i1', kind: 'remote_updated', remoteUpdatedAt: 5, noticedAt: 6, title: 'Mail', category: 'note' };

describe('what a merge outcome shows', () => {
  const cases = [
    { name: 'a sync merge: the notices and the toast', payload: { notices: [notice], syncToast: { count: 2 } }, notices: 1, summary: null, toast: 2 },
    {
      name: 'an import: the notices and the summary',
      payload: { notices: [notice], importSummary: { updated: 1, deleted: 2, archived: 0, importUpdated: 3 } },
      notices: 1,
      summary: { updated: 1, deleted: 2, archived: 0, importUpdated: 3 },
      toast: null,
    },
    { name: 'notices only (import notices of a sync merge)', payload: { notices: [] }, notices: 0, summary: null, toast: null },
    { name: 'rows without an item id are dropped', payload: { notices: [{ kind: 'remote_updated' }, notice] }, notices: 1, summary: null, toast: null },
    { name: 'not an outcome: nothing', payload: { syncToast: { count: 1 } }, notices: null, summary: null, toast: null },
    { name: 'not an object: nothing', payload: 'merge', notices: null, summary: null, toast: null },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const seen = { notices: null as number | null, summary: null as unknown, toast: null as unknown };
      takeMergeOutcome(c.payload, {
        setNotices: (list) => (seen.notices = list.length),
        showSummary: (counts) => (seen.summary = counts),
        toast: (input) => (seen.toast = input),
      });
      expect(seen.notices).toBe(c.notices);
      expect(seen.summary).toEqual(c.summary);
      if (c.toast === null) expect(seen.toast).toBeNull();
      else
        expect(seen.toast).toEqual({
          messageKey: 'sync.mergeNotice.syncToast',
          messageParams: { count: c.toast },
          tone: 'info',
          dedupeKey: 'sync-merge-notices',
          durationMs: 6000,
          action: 'view-merge-notices',
        });
    });
  }

  it('follows the engine event into the stores until stopped', async () => {
    let handler: ((payload: unknown) => void) | null = null;
    const unlisten = vi.fn();
    const stop = followMergeOutcomes(async (event, fn) => {
      expect(event).toBe(MERGE_NOTICES_EVENT);
      handler = fn as (payload: unknown) => void;
      return unlisten;
    });
    await Promise.resolve();
    handler!({ notices: [notice], importSummary: { updated: 1, deleted: 0, archived: 0, importUpdated: 0 } });
    expect(get(mergeNotices).map((n) => n.itemId)).toEqual(['i1']);
    expect(get(mergeSummary)?.updated).toBe(1);
    stop();
    expect(unlisten).toHaveBeenCalled();
  });
});
