import { describe, expect, it, vi } from 'vitest';
import { routeForUrl } from '$lib/intents';
import { PENDING_CONTACT_INVITE_KEY } from '$lib/contacts/contacts';
import type { ScannedPayload } from '$lib/qr/classify';
import {
  PENDING_DEEP_LINK_HASH_KEY,
  PENDING_DEEP_LINK_M_KEY,
  PENDING_REPLICA_ENROLL_KEY,
  PENDING_REPLICA_HANDOFF_KEY,
  deferInboxNavigationAfterIngest,
  markPendingDeepLinkExecute,
  normalizeReceiveTab,
  readReceiveLinkPrefill,
  receiveTabRoute,
  resolveLockedEntryRoute,
  resolvePostUnlockRoute,
  shareHostOf,
  stashPendingDeepLink,
  takePendingDeepLinkExecute,
  takePendingReplicaEnroll,
  takePendingReplicaHandoff,
  type RouteDeps,
} from './pending';

vi.mock('$lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(), HOST_COMMANDS: {} }));

function memory(values: Record<string, string> = {}) {
  const map = new Map(Object.entries(values));
  return {
    map,
    getItem: (k: string) => map.get(k) ?? null,
    setItem: (k: string, v: string) => void map.set(k, v),
    removeItem: (k: string) => void map.delete(k),
  };
}

const payload = (kind: ScannedPayload['kind'], extra: Partial<ScannedPayload> = {}): ScannedPayload => ({
  kind,
  label: kind,
  raw: 'raw',
  m: 'M',
  urlHash: null,
  action: null,
  senderDid: null,
  recipientDid: null,
  expiresAt: null,
  contactInvite: null,
  route: null,
  linkText: '/?m=M',
  ...extra,
});

describe('the pending link', () => {
  it('a second stash replaces m and fragment; one without a fragment clears it', () => {
    const s = memory();
    stashPendingDeepLink(s, 'first', '#k=one');
    stashPendingDeepLink(s, 'second', '#k=two');
    expect([s.map.get(PENDING_DEEP_LINK_M_KEY), s.map.get(PENDING_DEEP_LINK_HASH_KEY)]).toEqual(['second', '#k=two']);
    stashPendingDeepLink(s, 'third');
    expect([s.map.get(PENDING_DEEP_LINK_M_KEY), s.map.has(PENDING_DEEP_LINK_HASH_KEY)]).toEqual(['third', false]);
  });

  it('the execute flag is read once', () => {
    const s = memory();
    expect(takePendingDeepLinkExecute(s)).toBe(false);
    markPendingDeepLinkExecute(s);
    expect(takePendingDeepLinkExecute(s)).toBe(true);
    expect(takePendingDeepLinkExecute(s)).toBe(false);
  });

  it.each([
    ['a good hand-off', JSON.stringify({ keyDid: 'did:key:z', saltHex: '00', displayName: 'Home', syncEnabled: true }), true],
    ['syncEnabled not a boolean', JSON.stringify({ keyDid: 'did:key:z', saltHex: '00', displayName: 'Home', syncEnabled: 'yes' }), false],
    ['a missing field', JSON.stringify({ keyDid: 'did:key:z', displayName: 'Home', syncEnabled: true }), false],
    ['not JSON', '{nope', false],
    ['an array', '[]', false],
  ])('replica hand-off: %s', (_name, raw, readable) => {
    const s = memory({ [PENDING_REPLICA_HANDOFF_KEY]: raw });
    expect(takePendingReplicaHandoff(s) !== null).toBe(readable);
    expect(s.map.has(PENDING_REPLICA_HANDOFF_KEY)).toBe(false);
  });

  it('an enrol hand-off needs a non-empty box', () => {
    expect(takePendingReplicaEnroll(memory({ [PENDING_REPLICA_ENROLL_KEY]: '{"cbfBoxBytesB64":""}' }))).toBeNull();
    expect(takePendingReplicaEnroll(memory({ [PENDING_REPLICA_ENROLL_KEY]: '{"cbfBoxBytesB64":"AAEC"}' }))).toEqual({ cbfBoxBytesB64: 'AAEC' });
  });
});

describe('receive tabs and prefill', () => {
  it.each([
    ['qr', '', '/receive'],
    ['link', 'ctxLink=x', '/receive/link?ctxLink=x'],
    ['nonsense', '?a=1', '/receive?a=1'],
    [null, '', '/receive'],
  ])('%s with %s goes to %s', (tab, query, route) => {
    expect(receiveTabRoute(tab, query)).toBe(route);
  });

  it('prefills at most 8,192 characters', () => {
    expect(readReceiveLinkPrefill(`ctxLink=${'a'.repeat(9000)}`)?.length).toBe(8192);
    expect(readReceiveLinkPrefill('ctxLink=%20%20')).toBeNull();
    expect(normalizeReceiveTab('sound')).toBe('sound');
  });
});

describe('routes across the unlock', () => {
  function deps(classified: ScannedPayload, storage = memory(), earlier: string | null = null, returnPath: string | null = null) {
    const ingest = vi.fn(async () => 'msg-1');
    const classify = vi.fn(async () => classified);
    const d: RouteDeps = { storage, ingest, classify, earlierRoute: () => earlier, takeReturnPath: () => returnPath };
    return { d, ingest, classify, storage };
  }
  const contact = payload('contact', { contactInvite: { v: 2, keyDid: 'did:key:zA', peerDid: 'did:peer:2.x' }, route: '/contacts', linkText: 'https://v/?m=C' });
  const inbox = payload('inbox', { route: '/receive/link?ctxLink=x' });

  it.each([
    ['an earlier route wins', contact, 'pending', '/legacy/import', null, '/legacy/import'],
    ['a pending contact invite', contact, 'pending', null, null, '/contacts'],
    ['the current route link', contact, 'current', null, null, '/contacts'],
    ['a nearby session', payload('pxp_session', { route: '/dashboard' }), 'pending', null, null, '/dashboard'],
    ['an unknown link, the return path', payload('unknown'), 'pending', null, '/assets', '/assets'],
    ['nothing pending, the dashboard', payload('unknown'), 'none', null, null, '/dashboard'],
  ] as const)('locked entry: %s', async (_n, classified, where, earlier, returnPath, expected) => {
    const storage = memory(where === 'pending' ? { [PENDING_DEEP_LINK_M_KEY]: 'M' } : {});
    const { d, classify } = deps(classified, storage, earlier, returnPath);
    const route = await resolveLockedEntryRoute(where === 'current' ? '/' : '/unlock', where === 'current' ? 'm=M' : '', '', d);
    expect(route).toBe(expected);
    if (where === 'none') expect(classify).not.toHaveBeenCalled();
    if (expected === '/contacts') expect(storage.map.get(PENDING_CONTACT_INVITE_KEY)).toBe('https://v/?m=C');
  });

  it('after unlock: an inbox link is shown for review, or ingested at once when the scan asked', async () => {
    const review = deps(inbox, memory({ [PENDING_DEEP_LINK_M_KEY]: 'M', [PENDING_DEEP_LINK_HASH_KEY]: '#k=K' }));
    expect(await resolvePostUnlockRoute('/unlock', '', '', review.d)).toBe('/receive/link?ctxLink=%2F%3Fm%3DM');
    expect(review.classify).toHaveBeenCalledWith('/?m=M#k=K');
    expect(review.ingest).not.toHaveBeenCalled();
    expect(review.storage.map.has(PENDING_DEEP_LINK_M_KEY)).toBe(false);

    const storage = memory({ [PENDING_DEEP_LINK_M_KEY]: 'M' });
    markPendingDeepLinkExecute(storage);
    const now = deps(inbox, storage);
    expect(await resolvePostUnlockRoute('/unlock', '', '', now.d)).toBe('/inbox?message=msg-1');
    expect(now.ingest).toHaveBeenCalledWith('/?m=M');

    const deferred = memory({ [PENDING_DEEP_LINK_M_KEY]: 'M' });
    markPendingDeepLinkExecute(deferred);
    deferInboxNavigationAfterIngest(deferred);
    expect(await resolvePostUnlockRoute('/unlock', '', '', deps(inbox, deferred, null, '/assets').d)).toBe('/assets');
  });

  it.each([
    [
      'a LAN sync offer',
      payload('lan_sync_session', { lanSyncSession: { httpBaseUrl: 'http://h', sessionId: 's' } }),
      '/sync/lan',
      'obx:pendingLanSyncSessionV1',
      '{"httpBaseUrl":"http://h","sessionId":"s"}',
    ],
    [
      'a peer-to-peer offer',
      payload('replica_sync_session', { replicaSyncSession: { role: 0, sessionId: 's' } }),
      '/sync/p2p',
      'obx:pendingP2pSyncSessionV1',
      '{"role":0,"sessionId":"s"}',
    ],
    [
      'a replica set-up hand-off',
      payload('vault_replica_setup', { replicaSetup: { keyDid: 'did:key:zV', saltHex: 'ab', displayName: 'Home', syncEnabled: true } }),
      '/link',
      PENDING_REPLICA_HANDOFF_KEY,
      '{"keyDid":"did:key:zV","saltHex":"ab","displayName":"Home","syncEnabled":true}',
    ],
    ['a replica enrolment, as the pending link', payload('vault_replica_enroll', { m: 'E', urlHash: '#k=E' }), '/link', PENDING_DEEP_LINK_M_KEY, 'E'],
  ] as const)('after unlock: %s is stored for the page it leads to', async (_n, classified, route, key, stored) => {
    const { d, storage } = deps(classified, memory({ [PENDING_DEEP_LINK_M_KEY]: 'M' }));
    expect(await resolvePostUnlockRoute('/unlock', '', '', d)).toBe(route);
    expect(storage.map.get(key)).toBe(stored);
    if (key === PENDING_REPLICA_HANDOFF_KEY) expect(takePendingReplicaHandoff(storage)?.displayName).toBe('Home');
    if (key === PENDING_DEEP_LINK_M_KEY) expect(storage.map.get(PENDING_DEEP_LINK_HASH_KEY)).toBe('#k=E');
  });

  it('after unlock: a contact invite goes to the contacts screen with the invite kept', async () => {
    const { d, storage } = deps(contact, memory({ [PENDING_DEEP_LINK_M_KEY]: 'M' }));
    expect(await resolvePostUnlockRoute('/unlock', '', '', d)).toBe('/contacts');
    expect(storage.map.get(PENDING_CONTACT_INVITE_KEY)).toBe('https://v/?m=C');
  });
});

describe('links of the share origin', () => {
  const origins = { shareHost: shareHostOf('https://vault.obx-vault.example'), appHost: '127.0.0.1:4000' };
  it.each([
    ['https://vault.obx-vault.example/?m=abc', '/?m=abc'],
    ['https://evil.example/?m=abc', null],
    ['http://vault.obx-vault.example/?m=abc', null],
  ])('%s routes to %s', (url, route) => {
    expect(routeForUrl(url, origins, () => false)).toBe(route);
  });

  it.each([
    ['https://vault.example', 'vault.example'],
    ['https://vault.example:8443/', 'vault.example:8443'],
    ['http://vault.example', null],
    ['', null],
    ['not a url', null],
  ])('share host of %s is %s', (origin, host) => {
    expect(shareHostOf(origin)).toBe(host);
  });
});
