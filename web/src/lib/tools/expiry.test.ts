import { describe, expect, it } from 'vitest';
import { daysUntilDate, formatExpiryDate, parseIsoCalendarDate, relativeExpiryMessage } from './expiry';

describe('expiry dates on the page', () => {
  it.each([
    ['2024-02-29', { year: 2024, month: 2, day: 29 }],
    ['2023-02-29', null],
    ['2000-02-29', { year: 2000, month: 2, day: 29 }],
    ['1900-02-29', null],
    ['2024-13-01', null],
    ['2024-04-31', null],
    ['2024-4-03', null],
    ['2024-04-3', null],
    [' 2024-04-03', null],
    ['0099-01-01', { year: 99, month: 1, day: 1 }],
    ['', null],
  ])('%s', (text, expected) => {
    expect(parseIsoCalendarDate(text)).toEqual(expected);
  });

  it('counts days between local midnights and names them', () => {
    const now = new Date(2025, 5, 10, 23, 30).getTime();
    expect(daysUntilDate('2025-06-10', now)).toBe(0);
    expect(daysUntilDate('2025-06-11', now)).toBe(1);
    expect(daysUntilDate('2025-06-09', now)).toBe(-1);
    expect(daysUntilDate('2025-13-09', now)).toBeNull();
    expect(relativeExpiryMessage('2025-06-10', now)).toEqual({ key: 'expiry.relative.today', count: 0 });
    expect(relativeExpiryMessage('2025-06-13', now)).toEqual({ key: 'expiry.relative.inDays', count: 3 });
    expect(relativeExpiryMessage('2025-06-09', now)).toEqual({ key: 'expiry.relative.expiredDaysAgo', count: 1 });
  });

  it('writes the long date and leaves other text alone', () => {
    expect(formatExpiryDate('2025-06-10', 'en-US')).toBe('June 10, 2025');
    expect(formatExpiryDate('next year', 'en-US')).toBe('next year');
  });
});
