import { describe, expect, it, vi } from 'vitest';
import {
  PENDING_CONTACT_INVITE_KEY,
  PENDING_CONTACT_SELECTION_KEY,
  bulkActionCount,
  bulkSummaryText,
  contactToComplete,
  createContactListStore,
  emptyContactListState,
  idsOfAllMatching,
  runBulkContactAction,
  shortenDid,
  takePendingContactInvite,
  takePendingContactSelection,
  type ContactsApi,
  type SecureContact,
  type SecureContactListRow,
  type TrustState,
} from './contacts';

vi.mock('$lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn() }));

const row = (id: string, trustState: TrustState, primaryDid: string | null = `did:key:z${id}`): SecureContactListRow => ({
  id,
  displayName: id,
  primaryDid,
  trustState,
  updatedAt: 1,
});

function memoryStorage(values: Record<string, string> = {}) {
  const map = new Map(Object.entries(values));
  return { getItem: (k: string) => map.get(k) ?? null, removeItem: (k: string) => void map.delete(k), map };
}

describe('which contact a scanned invite completes', () => {
  it.each([
    ['nothing selected', null, null],
    ['a selected pending contact', { id: 'p', primaryDid: null }, 'p'],
    ['a selected complete contact', { id: 'c', primaryDid: 'did:key:zc' }, null],
  ])('%s', (_name, selected, expected) => {
    expect(contactToComplete(selected)).toBe(expected);
  });
});

describe('bulk actions', () => {
  const rows = [row('a', 'blocked'), row('b', 'unverified'), row('c', 'verified'), row('d', 'blocked')];

  it.each([
    ['block', ['a', 'b', 'c'], 2],
    ['unblock', ['a', 'b', 'c'], 1],
    ['unblock', ['a', 'd', 'b'], 2],
    ['remove', ['a', 'b', 'c'], 3],
  ] as const)('%s over %j counts %i', (action, ids, count) => {
    expect(bulkActionCount(action, rows, new Set(ids))).toBe(count);
  });

  function fakeApi(contacts: Record<string, TrustState>, failing: string[] = []) {
    const calls: string[] = [];
    const api: Pick<ContactsApi, 'get' | 'setTrust' | 'remove'> = {
      get: async (id) => (id in contacts ? ({ id, trustState: contacts[id] } as SecureContact) : null),
      setTrust: async (id, trust) => {
        if (failing.includes(id)) throw new Error('refused');
        calls.push(`${id}:${trust}`);
        return null;
      },
      remove: async (id) => {
        calls.push(`${id}:removed`);
        return null;
      },
    };
    return { api, calls };
  }

  it('unblocks the blocked, skips the others, and reports progress after each', async () => {
    const { api, calls } = fakeApi({ a: 'blocked', b: 'unverified', d: 'blocked' });
    const progress: string[] = [];
    const result = await runBulkContactAction(api, 'unblock', ['a', 'b', 'd'], (done, total) => progress.push(`${done}/${total}`));
    expect(calls).toEqual(['a:unverified', 'd:unverified']);
    expect(result).toEqual({ applied: 2, skipped: 1 });
    expect(progress).toEqual(['1/3', '2/3', '3/3']);
  });

  it('counts a vanished contact and a failed change as skipped', async () => {
    const { api, calls } = fakeApi({ a: 'unverified', b: 'verified' }, ['b']);
    expect(await runBulkContactAction(api, 'block', ['a', 'b', 'gone'])).toEqual({ applied: 1, skipped: 2 });
    expect(calls).toEqual(['a:blocked']);
    expect(await runBulkContactAction(api, 'remove', ['a', 'gone'])).toEqual({ applied: 1, skipped: 1 });
  });

  it.each([
    [{ applied: 2, skipped: 0 }, '2 updated.'],
    [{ applied: 0, skipped: 3 }, '3 skipped.'],
    [{ applied: 1, skipped: 1 }, '1 updated. 1 skipped.'],
    [{ applied: 0, skipped: 0 }, ''],
  ])('%j reads %s', (result, text) => {
    const t = (key: string, values?: Record<string, number>) =>
      key.endsWith('summaryApplied') ? `${values?.applied} updated` : `${values?.skipped} skipped`;
    expect(bulkSummaryText(result, t)).toBe(text);
  });

  it.each([
    [500, true],
    [501, false],
  ])('selecting all of %i matching contacts is allowed: %s', async (total, allowed) => {
    const page = vi.fn(async (_f, limit: number) => Array.from({ length: limit }, (_, i) => row(`r${i}`, 'unverified')));
    const found = await idsOfAllMatching({ count: async () => total, page }, { textQuery: '', tagIds: [], tagMatch: 'any' });
    if (allowed) {
      expect(found).toEqual({ ok: true, ids: expect.any(Array) });
      expect(page).toHaveBeenCalledWith(expect.anything(), 500, 0);
    } else {
      expect(found).toEqual({ ok: false, max: 500 });
      expect(page).not.toHaveBeenCalled();
    }
  });
});

describe('the page copy of the engine list', () => {
  it('takes every answered and pushed state, newest last', async () => {
    let push: ((payload: unknown) => void) | null = null;
    const unlisten = vi.fn();
    const answer = { ...emptyContactListState(), totalCount: 3, rows: [row('a', 'verified')] };
    const api = { syncListToFilters: vi.fn(async () => answer), loadNextPage: vi.fn(async () => answer) } as unknown as ContactsApi;
    const store = createContactListStore(api, async (_event, fn) => {
      push = fn;
      return unlisten;
    });
    const seen: number[] = [];
    store.subscribe((s) => seen.push(s.totalCount));
    const stop = store.follow();
    await store.syncToFilters({ textQuery: '', tagIds: [], tagMatch: 'any' });
    await Promise.resolve();
    push!({ ...answer, totalCount: 4 });
    push!('not a state');
    expect(seen).toEqual([0, 3, 4]);
    stop();
    expect(unlisten).toHaveBeenCalled();
  });
});

describe('left by other screens', () => {
  it('takes a pending selection and a pending invite once', () => {
    const storage = memoryStorage({ [PENDING_CONTACT_SELECTION_KEY]: 'c1', [PENDING_CONTACT_INVITE_KEY]: ' https://v/?m=x ' });
    expect(takePendingContactSelection(storage)).toBe('c1');
    expect(takePendingContactSelection(storage)).toBeNull();
    expect(takePendingContactInvite(storage)).toBe('https://v/?m=x');
    expect(takePendingContactInvite(storage)).toBeNull();
    expect(takePendingContactInvite(null)).toBeNull();
  });

  it.each([
    ['did:key:z6Mkshort', 'did:key:z6Mkshort'],
    ['did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK', 'did:key:z6Mkha…EGta2doK'],
  ])('shortens %s', (did, short) => {
    expect(shortenDid(did)).toBe(short);
  });
});
