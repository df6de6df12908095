import { describe, expect, it, vi } from 'vitest';
import { loadDetail, type DetailLoadSink, type DetailLoadSteps } from './detail_load';
import type { AssetItem } from './api';

const item = (id: string, title = id, category = 'note'): AssetItem => ({
  id,
  category,
  title,
  updatedAt: 1,
  trashedAt: null,
  archivedAt: null,
  listPreview: null,
});

function recordingSink() {
  const calls: string[] = [];
  const sink: DetailLoadSink = {
    item: (i) => calls.push(`item ${i?.title ?? 'none'}`),
    notFound: () => calls.push('notFound'),
    holder: () => calls.push('holder'),
    draftPublished: () => calls.push('published'),
    draft: (d) => calls.push(`draft ${d ? d.title : 'none'}`),
    opened: (i, o) => calls.push(`opened ${i.title} ${JSON.stringify(o.payload)}`),
    failed: (e) => calls.push(`failed ${(e as Error).message}`),
  };
  return { calls, sink };
}

function steps(over: Partial<DetailLoadSteps> = {}): DetailLoadSteps {
  return {
    getItem: async (id) => item(id),
    ensureTemplates: async () => undefined,
    getHolderRecord: async () => null,
    publishScheduledDraftIfDue: async () => false,
    getDraft: async () => null,
    decrypt: async (id) => ({ payload: { body: id }, extraFieldTypes: [] }),
    ...over,
  };
}

describe('loadDetail', () => {
  it('reads, reads the draft and decrypts, in that order', async () => {
    const { calls, sink } = recordingSink();
    await loadDetail('a', steps(), sink, { publishDueDrafts: true, isStale: () => false });
    expect(calls).toEqual(['item a', 'draft none', 'opened a {"body":"a"}']);
  });

  it('reports a record that is missing or hidden by travel mode as not found, without decrypting', async () => {
    const { calls, sink } = recordingSink();
    const decrypt = vi.fn();
    await loadDetail('a', steps({ getItem: async () => null, decrypt }), sink, { publishDueDrafts: true, isStale: () => false });
    expect(calls).toEqual(['item none', 'notFound']);
    expect(decrypt).not.toHaveBeenCalled();
  });

  it('shows a held program pass and never decrypts it', async () => {
    const { calls, sink } = recordingSink();
    const decrypt = vi.fn();
    const holder = { issuanceId: 'i' } as never;
    await loadDetail('a', steps({ getHolderRecord: async () => holder, decrypt }), sink, { publishDueDrafts: true, isStale: () => false });
    expect(calls).toEqual(['item a', 'holder']);
    expect(decrypt).not.toHaveBeenCalled();
  });

  it('publishes a due draft in the writer and shows the record as published', async () => {
    const { calls, sink } = recordingSink();
    let published = false;
    const s = steps({
      publishScheduledDraftIfDue: async () => (published = true),
      getItem: async (id) => item(id, published ? 'after' : 'before'),
    });
    await loadDetail('a', s, sink, { publishDueDrafts: true, isStale: () => false });
    expect(calls).toEqual(['item before', 'published', 'item after', 'draft none', 'opened after {"body":"a"}']);

    const follower = recordingSink();
    const publish = vi.fn(async () => true);
    await loadDetail('a', steps({ publishScheduledDraftIfDue: publish }), follower.sink, { publishDueDrafts: false, isStale: () => false });
    expect(publish).not.toHaveBeenCalled();
  });

  it('lets a newer selection win: the older load stops while it decrypts', async () => {
    const { calls, sink } = recordingSink();
    let current = 'first';
    let releaseFirst: () => void = () => undefined;
    const s = steps({
      decrypt: (id) =>
        id === 'first'
          ? new Promise((resolve) => (releaseFirst = () => resolve({ payload: { body: id }, extraFieldTypes: [] })))
          : Promise.resolve({ payload: { body: id }, extraFieldTypes: [] }),
    });
    const first = loadDetail('first', s, sink, { publishDueDrafts: true, isStale: () => current !== 'first' });
    await vi.waitFor(() => expect(calls).toContain('draft none'));
    current = 'second';
    await loadDetail('second', s, sink, { publishDueDrafts: true, isStale: () => current !== 'second' });
    releaseFirst();
    await first;
    expect(calls.filter((c) => c.startsWith('opened'))).toEqual(['opened second {"body":"second"}']);
  });

  it('hands a failure of any step to the sink, unless a newer load took over', async () => {
    const { calls, sink } = recordingSink();
    const failing = steps({ decrypt: async () => Promise.reject(new Error('Could not read asset. Data may be corrupted.')) });
    await loadDetail('a', failing, sink, { publishDueDrafts: true, isStale: () => false });
    expect(calls.at(-1)).toBe('failed Could not read asset. Data may be corrupted.');
    const quiet = recordingSink();
    let stale = false;
    await loadDetail('a', { ...failing, getDraft: async () => ((stale = true), null) }, quiet.sink, { publishDueDrafts: true, isStale: () => stale });
    expect(quiet.calls).toEqual(['item a']);
  });
});
