// What the detail pane's expiry banner shows of a payload: the first valid expiry date among the
// fields that carry one (a date range by its end), with the renewal notes and notes.

import { fieldTypeById } from '$lib/templates/catalog';
import { parseIsoCalendarDate } from '$lib/tools/expiry';

export interface ExpiryInfo {
  expiryDate: string;
  renewalNotes: string;
  notes: string;
}

function expiryValue(type: string, value: unknown): string {
  if (fieldTypeById(type)?.dataKind === 'object') {
    if (!value || typeof value !== 'object') return '';
    const range = value as Record<string, unknown>;
    const end = range.endDate ?? range.e;
    return typeof end === 'string' ? end.trim() : '';
  }
  return typeof value === 'string' ? value.trim() : '';
}

const trimmedText = (value: unknown) => (typeof value === 'string' ? value.trim() : '');

export function readExpiryInfo(payload: Record<string, unknown>): ExpiryInfo | null {
  for (const [type, value] of Object.entries(payload)) {
    if (fieldTypeById(type)?.capabilities?.expiryReminder !== true) continue;
    const date = expiryValue(type, value);
    if (date && parseIsoCalendarDate(date)) {
      return { expiryDate: date, renewalNotes: trimmedText(payload.renewalNotes), notes: trimmedText(payload.notes) };
    }
  }
  return null;
}
