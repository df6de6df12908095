// The contacts kind of the global search: the engine's contact search (name, Key DID, tag names) and
// its count, read together; 8 hits are shown. A hit opens the contacts screen with it selected.

import { COMMANDS } from '$lib/vault/engine';
import { PENDING_CONTACT_SELECTION_KEY, shortenDid } from '$lib/contacts/contacts';
import type { EntitySearch, GlobalSearchHit } from './store';
import { throwIfAborted } from './store';

export const CONTACT_HITS_SHOWN = 8;

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

interface ContactRecord {
  id: string;
  displayName: string;
  primaryDid: string | null;
  updatedAt: number;
}

export function createContactSearch(invoke: Invoke): EntitySearch {
  return async ({ textQuery, tagIds }, signal) => {
    throwIfAborted(signal);
    const [rows, count] = await Promise.all([
      invoke<ContactRecord[]>(COMMANDS.searchSecureContacts, { text: textQuery, tagIds, limit: CONTACT_HITS_SHOWN }),
      invoke<number>(COMMANDS.countSecureContactsSearch, { text: textQuery, tagIds }),
    ]);
    throwIfAborted(signal);
    const terms = textQuery.trim() ? [textQuery.trim()] : [];
    const hits: GlobalSearchHit[] = rows.map((row) => ({
      entity: 'contact',
      id: row.id,
      title: row.displayName,
      subtitle: row.primaryDid ? shortenDid(row.primaryDid) : undefined,
      updatedAt: row.updatedAt,
      highlightTerms: terms,
    }));
    return { entity: 'contact', hits, totalCount: count };
  };
}

// Opening a contact hit: the contacts screen selects the contact left for it.
export function contactHitHref(id: string, storage: Pick<Storage, 'setItem'> | null): string {
  storage?.setItem(PENDING_CONTACT_SELECTION_KEY, id);
  return '/contacts';
}
