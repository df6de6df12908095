import { describe, expect, it } from 'vitest';
import { readExpiryInfo } from './expiry_info';

describe('readExpiryInfo', () => {
  it.each([
    [{ expiryDate: '2029-07-31', notes: ' n ', renewalNotes: 'r' }, { expiryDate: '2029-07-31', renewalNotes: 'r', notes: 'n' }],
    [{ validityPeriod: { startDate: '2024-01-01', endDate: '2030-01-01' } }, { expiryDate: '2030-01-01', renewalNotes: '', notes: '' }],
    [{ validityPeriod: { s: '2024-01-01', e: '2031-02-03' } }, { expiryDate: '2031-02-03', renewalNotes: '', notes: '' }],
    [{ expiryDate: '2029-02-30' }, null],
    [{ expiryDate: '' , validityPeriod: 'x' }, null],
    [{ notes: '2029-01-01' }, null],
  ])('%o → %o', (payload, info) => expect(readExpiryInfo(payload)).toEqual(info));
});
