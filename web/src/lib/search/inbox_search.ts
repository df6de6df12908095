// The inbox kind of the global search: the engine's search of the messages' sender and preview (and
// their tags) with its count; 8 hits are shown. A hit opens the inbox with the message selected.

import { COMMANDS } from '$lib/vault/engine';
import { PENDING_INBOX_SELECTION_KEY, type InboxListRow } from '$lib/inbox/inbox';
import type { EntitySearch, GlobalSearchHit } from './store';
import { throwIfAborted } from './store';

export const INBOX_HITS_SHOWN = 8;

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export function inboxHitTitle(row: Pick<InboxListRow, 'preview'>, fallback: string): string {
  return row.preview?.titleHint?.trim() || row.preview?.summary?.trim() || fallback;
}

export function createInboxSearch(invoke: Invoke, fallbackTitle: () => string): EntitySearch {
  return async ({ textQuery, tagIds }, signal) => {
    throwIfAborted(signal);
    const [rows, count] = await Promise.all([
      invoke<InboxListRow[]>(COMMANDS.searchInboxMessages, { text: textQuery, tagIds, limit: INBOX_HITS_SHOWN }),
      invoke<number>(COMMANDS.countInboxMessagesSearch, { text: textQuery, tagIds }),
    ]);
    throwIfAborted(signal);
    const terms = textQuery.trim() ? [textQuery.trim()] : [];
    const hits: GlobalSearchHit[] = rows.map((row) => ({
      entity: 'inbox',
      id: row.id,
      title: inboxHitTitle(row, fallbackTitle()),
      subtitle: row.status,
      updatedAt: row.receivedAt,
      highlightTerms: terms,
    }));
    return { entity: 'inbox', hits, totalCount: count };
  };
}

// Opening an inbox hit: the inbox selects the message left for it.
export function inboxHitHref(id: string, storage: Pick<Storage, 'setItem'> | null): string {
  storage?.setItem(PENDING_INBOX_SELECTION_KEY, id);
  return '/inbox';
}
