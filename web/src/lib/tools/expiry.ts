// Expiry dates as the page shows them: the date rule, whole days between local midnights, and the
// texts built from them. The engine keeps the same rules for its badges, lists and reminders.

export interface CalendarDate {
  year: number;
  month: number;
  day: number;
}

const ISO_DATE = /^(\d{4})-(\d{2})-(\d{2})$/;

// Exactly YYYY-MM-DD naming a day that exists on the calendar.
export function parseIsoCalendarDate(text: string): CalendarDate | null {
  const match = ISO_DATE.exec(text);
  if (!match) return null;
  const [year, month, day] = [Number(match[1]), Number(match[2]), Number(match[3])];
  if (month < 1 || month > 12 || day < 1 || day > 31) return null;
  const local = new Date(year, month - 1, day);
  // Years below 100 are mapped to 19xx by the constructor; set the year again to keep it.
  local.setFullYear(year);
  if (local.getFullYear() !== year || local.getMonth() !== month - 1 || local.getDate() !== day) return null;
  return { year, month, day };
}

const localMidnight = (date: CalendarDate) => {
  const moment = new Date(date.year, date.month - 1, date.day);
  moment.setFullYear(date.year);
  return moment.getTime();
};

export function daysUntilDate(text: string, now: number = Date.now()): number | null {
  const date = parseIsoCalendarDate(text);
  if (!date) return null;
  const today = new Date(now);
  const todayMidnight = new Date(today.getFullYear(), today.getMonth(), today.getDate()).getTime();
  return Math.round((localMidnight(date) - todayMidnight) / 86_400_000);
}

export interface RelativeExpiry {
  key: 'expiry.relative.today' | 'expiry.relative.inDays' | 'expiry.relative.expiredDaysAgo';
  count: number;
}

export function relativeExpiryMessage(text: string, now: number = Date.now()): RelativeExpiry | null {
  const days = daysUntilDate(text, now);
  if (days === null) return null;
  if (days === 0) return { key: 'expiry.relative.today', count: 0 };
  if (days > 0) return { key: 'expiry.relative.inDays', count: days };
  return { key: 'expiry.relative.expiredDaysAgo', count: -days };
}

// The long local form (numeric year, month name, numeric day); the text itself when it is no date.
export function formatExpiryDate(text: string, locale?: string): string {
  const date = parseIsoCalendarDate(text);
  if (!date) return text;
  return new Intl.DateTimeFormat(locale, { year: 'numeric', month: 'long', day: 'numeric' }).format(localMidnight(date));
}

export const isBlank = (text: string | null | undefined) => !text || text.trim() === '';
