// The pure rules of the security and recovery sections: the backup reminder, the short checksum, the
// screen-capture note, and the duress PIN and travel mode checks the sections make before asking.

export const DAY_MS = 86_400_000;
export const BACKUP_INTERVAL_DAYS = [7, 14, 30, 90] as const;

export interface BackupReminder {
  overdue: boolean;
  // Days until due, 1 to 3, when due soon and not overdue.
  dueSoonInDays: number | null;
}

export function backupIntervalDays(value: number | undefined): number {
  return BACKUP_INTERVAL_DAYS.includes(value as (typeof BACKUP_INTERVAL_DAYS)[number]) ? (value as number) : 30;
}

// The engine decides when a backup is due (its answer rides on the security overview's backup
// bookkeeping); the section only reads it.
export function backupReminderFromEngine(answer: { due?: boolean; dueSoonInDays?: number | null } | null | undefined): BackupReminder {
  const days = answer?.dueSoonInDays;
  return {
    overdue: answer?.due === true,
    dueSoonInDays: answer?.due !== true && typeof days === 'number' && days >= 1 && days <= 3 ? days : null,
  };
}

export function shortChecksum(hex: string): string {
  return hex.length <= 12 ? hex : `${hex.slice(0, 4)}…${hex.slice(-4)}`;
}

export function screenCaptureNoteKey(platform: string, userAgent: string, mobileHost: boolean): string | null {
  if (/linux/i.test(platform) || /linux/i.test(userAgent)) return 'settings.security.screenCaptureProtection.linuxNote';
  if (mobileHost && /iphone|ipad/i.test(userAgent)) return 'settings.security.screenCaptureProtection.iosNote';
  return null;
}

export type DuressRule = 'too_short' | 'mismatch' | 'same_as_master';
export const DURESS_RULE_KEYS: Record<DuressRule | 'incorrect_old_duress_pin', string> = {
  too_short: 'settings.security.duressPin.errorTooShort',
  mismatch: 'settings.security.duressPin.errorMismatch',
  same_as_master: 'settings.security.duressPin.errorSameAsMaster',
  incorrect_old_duress_pin: 'settings.security.duressPin.errorIncorrectOldPin',
};

// Whether travel mode may be switched on with these selections.
export function travelSelectionComplete(s: {
  filterMode: string;
  hiddenCategories: string[];
  hiddenTagIds: string[];
  decoyItemIds: string[];
}): boolean {
  if (s.filterMode === 'hide_categories') return s.hiddenCategories.length > 0;
  if (s.filterMode === 'hide_tags') return s.hiddenTagIds.length > 0;
  if (s.filterMode === 'decoy_list') return s.decoyItemIds.length > 0;
  return false;
}

export const messageOf = (error: unknown): string =>
  error && typeof error === 'object' && 'message' in error && typeof (error as { message: unknown }).message === 'string'
    ? (error as { message: string }).message
    : '';

export const codeOf = (error: unknown): string | null =>
  error && typeof error === 'object' && 'code' in error && typeof (error as { code: unknown }).code === 'string'
    ? (error as { code: string }).code
    : null;

// The travel section's category choices: the category registry's entries in its order, each under its
// localized name, then any hidden slug the registry no longer offers (under the slug itself), so a
// category hidden earlier can still be shown again.
export interface CategoryEntry {
  id: string;
  label?: string;
  labelKey?: string;
}
export function travelCategoryChoices(
  registry: CategoryEntry[],
  hidden: string[],
  translate: (key: string) => string,
): { id: string; label: string }[] {
  const choices = registry.map((entry) => ({
    id: entry.id,
    label: entry.label || (entry.labelKey ? translate(entry.labelKey) : entry.id),
  }));
  for (const slug of hidden) if (!choices.some((c) => c.id === slug)) choices.push({ id: slug, label: slug });
  return choices;
}

export const TRAVEL_DECOY_ITEMS_MAX = 20;

// The decoy list after adding one record: unchanged for a record already chosen, null when the list
// is full.
export function withDecoyAdded(list: string[], id: string, max = TRAVEL_DECOY_ITEMS_MAX): string[] | null {
  if (list.includes(id)) return list;
  return list.length >= max ? null : [...list, id];
}

// The device notification block of the backup section: the permission line and its hint.
export function backupPermissionKeys(state: string): { state: string; hint: string | null } {
  const prefix = 'settings.backup.notifications.';
  if (state === 'granted') return { state: `${prefix}permissionGranted`, hint: null };
  if (state === 'denied') return { state: `${prefix}permissionDenied`, hint: `${prefix}permissionDeniedHint` };
  if (state === 'unsupported') return { state: `${prefix}permissionUnsupported`, hint: `${prefix}permissionUnsupportedHint` };
  return { state: `${prefix}permissionDefault`, hint: null };
}
