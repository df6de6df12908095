import { describe, expect, it } from 'vitest';
import { liveStatusKey, PENDING_P2P_SYNC_KEY, readPendingP2pSyncOffer } from './p2p';

const storageWith = (value: string | null) => ({
  getItem: (key: string) => (key === PENDING_P2P_SYNC_KEY ? value : null),
});

const offer = {
  role: 0,
  sessionId: 's',
  keyDid: 'did:key:z',
  serverNonce: 'bm9uY2Vub25jZW5vbmNlMQ==',
  ephPubX: 'x',
  ephPubY: 'y',
  pairingCode: '123456',
  offerSdp: 'v=0',
  deviceReplicaId: 'dev-a',
};

describe('the pending peer-to-peer offer', () => {
  it('counts only with role 0 or 1 and texts for its six fields', () => {
    expect(readPendingP2pSyncOffer(storageWith(JSON.stringify(offer)))).toEqual(offer);
    expect(readPendingP2pSyncOffer(storageWith(JSON.stringify({ ...offer, pairingCode: 5 })))?.pairingCode).toBeNull();
    const refused: Array<[string, unknown]> = [
      ['role', 2],
      ['role', '0'],
      ['sessionId', 1],
      ['keyDid', null],
      ['serverNonce', undefined],
      ['ephPubX', {}],
      ['ephPubY', []],
      ['offerSdp', undefined],
    ];
    for (const [key, value] of refused) {
      expect(readPendingP2pSyncOffer(storageWith(JSON.stringify({ ...offer, [key]: value }))), key).toBeNull();
    }
    expect(readPendingP2pSyncOffer(storageWith(null))).toBeNull();
    expect(readPendingP2pSyncOffer(storageWith('{not json'))).toBeNull();
  });

  it('names each live status', () => {
    expect(liveStatusKey('connected-idle')).toBe('settings.p2pSync.live.statusIdle');
    expect(liveStatusKey('paused')).toBe('settings.p2pSync.live.statusPaused');
    expect(liveStatusKey(null)).toBeNull();
  });
});
