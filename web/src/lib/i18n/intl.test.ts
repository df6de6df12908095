import { describe, expect, it } from 'vitest';
import { formatDateTime, formatDateTimeMedium, formatNumber, formatRelativeTime } from './intl';

const now = Date.UTC(2026, 11, 16, 12, 0, 0);
const s = 1000;

describe('formatting in the interface language', () => {
  it.each([
    [now - 30 * s, 'en', '30 seconds ago'],
    [now + 59.4 * s, 'en', 'in 59 seconds'],
    [now - 0.4 * s, 'en', 'now'],
    [now - 90 * s, 'en', '2 minutes ago'],
    [now + 90 * s, 'en', 'in 2 minutes'],
    [now + 3599 * s, 'en', 'in 60 minutes'],
    [now - 3600 * s, 'en', '1 hour ago'],
    [now - 86399 * s, 'en', '24 hours ago'],
    [now - 86400 * s, 'en', 'yesterday'],
    [now + 3 * 86400 * s, 'en', 'in 3 days'],
    [now - 86400 * s, 'de', 'gestern'],
    [now - 2 * 86400 * s, 'ja', '一昨日'],
  ] as const)('relative time %#', (moment, locale, expected) => {
    expect(formatRelativeTime(moment, now, locale)).toBe(expected);
  });

  it('uses the standard tag of each language', () => {
    expect(formatNumber(1234567.5, undefined, 'de')).toBe('1.234.567,5');
    expect(formatNumber(1234567.5, undefined, 'fr')).toBe('1\u202f234\u202f567,5');
    expect(formatDateTime(now, { timeZone: 'UTC', month: 'long' }, 'zh-TW')).toBe('12月');
    expect(formatDateTime(now, { timeZone: 'UTC', weekday: 'long' }, 'zh-CN')).toBe('星期三');
    expect(formatDateTimeMedium(now, 'en')).toMatch(/^Dec 16, 2026, \d{1,2}:\d{2}\s?[AP]M$/);
  });

  it('follows the current language when none is given', () => {
    expect(formatNumber(1.5)).toBe('1.5');
  });
});
