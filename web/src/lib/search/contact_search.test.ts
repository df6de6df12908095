import { describe, expect, it, vi } from 'vitest';
import { PENDING_CONTACT_SELECTION_KEY } from '$lib/contacts/contacts';
import { contactHitHref, createContactSearch } from './contact_search';

vi.mock('$lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(), HOST_COMMANDS: {} }));

describe('the contacts kind of the global search', () => {
  it('reads the hits and the count together and names a pending contact without a DID', async () => {
    const calls: Array<[string, Record<string, unknown> | undefined]> = [];
    const invoke = async <T>(cmd: string, args?: Record<string, unknown>): Promise<T> => {
      calls.push([cmd, args]);
      if (cmd === 'contacts.countSecureContactsSearch') return 12 as T;
      return [
        { id: 'c1', displayName: 'Ann', primaryDid: 'did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK', updatedAt: 2 },
        { id: 'c2', displayName: 'Ben', primaryDid: null, updatedAt: 1 },
      ] as T;
    };
    const section = await createContactSearch(invoke)({ textQuery: ' an ', tagIds: ['t1'] }, new AbortController().signal);
    expect(section.totalCount).toBe(12);
    expect(section.hits.map((h) => [h.entity, h.id, h.title, h.subtitle])).toEqual([
      ['contact', 'c1', 'Ann', 'did:key:z6Mkha…EGta2doK'],
      ['contact', 'c2', 'Ben', undefined],
    ]);
    expect(calls).toEqual([
      ['contacts.searchSecureContacts', { text: ' an ', tagIds: ['t1'], limit: 8 }],
      ['contacts.countSecureContactsSearch', { text: ' an ', tagIds: ['t1'] }],
    ]);
  });

  it('a hit leaves the contact for the contacts screen to select', () => {
    const stored = new Map<string, string>();
    expect(contactHitHref('c9', { setItem: (k, v) => void stored.set(k, v) })).toBe('/contacts');
    expect(stored.get(PENDING_CONTACT_SELECTION_KEY)).toBe('c9');
  });
});
