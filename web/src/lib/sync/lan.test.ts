import { describe, expect, it } from 'vitest';
import { PENDING_LAN_SYNC_KEY, progressPercent, readPendingLanSyncOffer, ttlParts } from './lan';

function storageWith(value: string | null) {
  const items = new Map<string, string>();
  if (value !== null) items.set(PENDING_LAN_SYNC_KEY, value);
  return {
    items,
    getItem: (key: string) => items.get(key) ?? null,
    removeItem: (key: string) => void items.delete(key),
  };
}

const offer = {
  httpBaseUrl: 'http://10.77.0.1:3847',
  sessionId: 's',
  keyDid: 'did:key:z',
  serverNonce: 'bm9uY2U=',
  ephPubX: 'x',
  ephPubY: 'y',
  pairingCode: '123456',
};

describe('the pending LAN sync offer', () => {
  it('take removes it, peek leaves it', () => {
    const storage = storageWith(JSON.stringify(offer));
    expect(readPendingLanSyncOffer(storage, false)).toEqual(offer);
    expect(storage.items.size).toBe(1);
    expect(readPendingLanSyncOffer(storage, true)).toEqual(offer);
    expect(storage.items.size).toBe(0);
  });
  it.each([
    ['not JSON', '{'],
    ['a field that is not a text', JSON.stringify({ ...offer, ephPubY: 5 })],
    ['a missing field', JSON.stringify({ ...offer, serverNonce: undefined })],
    ['an array', '[]'],
  ])('refuses %s', (_name, raw) => {
    expect(readPendingLanSyncOffer(storageWith(raw), true)).toBeNull();
  });
  it('reads a missing code as none', () => {
    expect(readPendingLanSyncOffer(storageWith(JSON.stringify({ ...offer, pairingCode: undefined })), false)?.pairingCode).toBeNull();
  });
});

describe('host sheet and progress texts', () => {
  it.each([
    [600_000, { minutes: 10, seconds: '00' }],
    [61_999, { minutes: 1, seconds: '01' }],
    [0, { minutes: 0, seconds: '00' }],
    [null, null],
    [-1, null],
  ])('%s ms remaining', (ms, parts) => {
    expect(ttlParts(ms)).toEqual(parts);
  });
  it('rounds the percent and keeps it at most 100', () => {
    expect(progressPercent({ phase: 'pull', done: 1, total: 3 })).toBe(33);
    expect(progressPercent({ phase: 'complete', done: 5, total: 4 })).toBe(100);
  });
});
