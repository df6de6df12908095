import { describe, expect, it } from 'vitest';
import { createInboxSearch, inboxHitHref, inboxHitTitle } from './inbox_search';

describe('the inbox kind of the global search', () => {
  it('asks the engine for hits and count and opens a hit in the inbox', async () => {
    const calls: Array<[string, Record<string, unknown> | undefined]> = [];
    const invoke = async <T>(cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args]);
      if (cmd === 'inbox.countInboxMessagesSearch') return 11 as T;
      return [
        { id: 'm1', messageType: 'asset_share_pending', status: 'pending', senderDid: null, receivedAt: 5, preview: { titleHint: 'Bank login' } },
        { id: 'm2', messageType: 'feed_entry_v1', status: 'opened', senderDid: null, receivedAt: 4, preview: null },
      ] as T;
    };
    const section = await createInboxSearch(invoke, () => 'Message')({ textQuery: ' bank ', tagIds: ['t1'] }, new AbortController().signal);
    expect(calls.map(([cmd]) => cmd).sort()).toEqual(['inbox.countInboxMessagesSearch', 'inbox.searchInboxMessages']);
    expect(calls.find(([cmd]) => cmd === 'inbox.searchInboxMessages')?.[1]).toEqual({ text: ' bank ', tagIds: ['t1'], limit: 8 });
    expect(section.totalCount).toBe(11);
    expect(section.hits.map((h) => [h.entity, h.id, h.title])).toEqual([
      ['inbox', 'm1', 'Bank login'],
      ['inbox', 'm2', 'Message'],
    ]);
    const stored = new Map<string, string>();
    expect(inboxHitHref('m1', { setItem: (k, v) => void stored.set(k, v) })).toBe('/inbox');
    expect(stored.get('obx:pendingInboxSelection')).toBe('m1');
    expect(inboxHitTitle({ preview: { summary: ' Shared file ' } }, 'x')).toBe('Shared file');
  });
});
