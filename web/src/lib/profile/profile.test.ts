import { describe, expect, it, vi } from 'vitest';

vi.mock('$lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn() }));

import { DAY_MS, expiresSoon, expiryFor, hasClaim, toggleClaim } from './profile';

describe('contact profile helpers', () => {
  const now = 1_700_000_000_000;

  it('maps the expiry choices to times from now', () => {
    expect(expiryFor('never', now)).toBeNull();
    expect(expiryFor('30d', now)).toBe(now + 30 * 86_400_000);
    expect(expiryFor('1y', now)).toBe(now + 365 * 86_400_000);
  });

  it.each([
    [null, false],
    [now + 3 * DAY_MS, true],
    [now + 3 * DAY_MS + 1, false],
    [now - 1, true],
  ])('access until %s expires soon: %s', (validUntil, soon) => {
    expect(expiresSoon(validUntil, now)).toBe(soon);
  });

  it('toggles one {issuance, claim} pair and leaves the others', () => {
    const start = [{ issuanceId: 'i1', claimKey: 'accountNumber' }];
    const added = toggleClaim(start, 'i1', 'expiryDate');
    expect(added).toEqual([...start, { issuanceId: 'i1', claimKey: 'expiryDate' }]);
    expect(hasClaim(added, 'i2', 'expiryDate')).toBe(false);
    expect(toggleClaim(added, 'i1', 'accountNumber')).toEqual([{ issuanceId: 'i1', claimKey: 'expiryDate' }]);
  });
});
