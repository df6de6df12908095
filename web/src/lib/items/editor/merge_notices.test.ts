import { get } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('$lib/bridge', () => ({ invoke: (...args: unknown[]) => invoke(...args) }));

const { clearMergeNotices, dismissMergeNotice, loadMergeNotices, mergeNotices } = await import('./merge_notices');

const notice = (itemId: string, kind = 'remote_updated') => ({ itemId, kind, remoteUpdatedAt: 5 });

describe('the merge notices of the unlocked vault', () => {
  beforeEach(() => {
    invoke.mockReset();
    clearMergeNotices();
  });

  it('loads the active notices from the engine and hides a dismissed one at once', async () => {
    invoke.mockResolvedValueOnce([notice('a'), notice('b', 'remote_deleted')]);
    await loadMergeNotices();
    expect(invoke).toHaveBeenCalledWith('sync.listMergeNotices');
    expect(get(mergeNotices).map((n) => n.itemId)).toEqual(['a', 'b']);

    invoke.mockResolvedValueOnce(true);
    const dismissing = dismissMergeNotice('a');
    expect(get(mergeNotices).map((n) => n.itemId)).toEqual(['b']);
    await dismissing;
    expect(invoke).toHaveBeenLastCalledWith('sync.dismissMergeNotice', { itemId: 'a' });
  });
});
