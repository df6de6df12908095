import { describe, expect, it } from 'vitest';
import { getHolderRecordForItem, holderWalletDisplayTitle } from './holder_wallet';

describe('holder wallet reads', () => {
  it.each([
    [{ holderDisplayAlias: '  Gym  ', externalRef: 'R-1', programKind: 'points' }, 'Gym'],
    [{ holderDisplayAlias: '   ', externalRef: ' R-1 ', programKind: 'points' }, 'R-1'],
    [{ holderDisplayAlias: null, externalRef: null, programKind: 'redemption' }, 'Redemption'],
  ])('titles %o as %s', (entry, title) => expect(holderWalletDisplayTitle(entry)).toBe(title));

  it('holds no pass while the vault keeps no issuances', async () => {
    expect(await getHolderRecordForItem('any')).toBeNull();
  });
});
