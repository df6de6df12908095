// The pure rules of the security and recovery sections: the backup reminder, the short checksum, the
// screen-capture note, and the duress PIN and travel mode checks the sections make before asking.

export const DAY_MS = 86_400_000;
export const BACKUP_INTERVAL_DAYS = [7, 14, 30, 90] as const;
export const FIRST_BACKUP_GRACE_DAYS = 7;

export interface BackupBookkeeping {
  vaultCreatedAt: number;
  lastBackupExportAt?: number | null;
  backupRemindersEnabled?: boolean;
  backupReminderIntervalDays?: number;
}

export interface BackupReminder {
  overdue: boolean;
  // Days until due, 1 to 3, when due soon and not overdue.
  dueSoonInDays: number | null;
}

export function backupIntervalDays(value: number | undefined): number {
  return BACKUP_INTERVAL_DAYS.includes(value as (typeof BACKUP_INTERVAL_DAYS)[number]) ? (value as number) : 30;
}

// Reminders off: nothing is due. Never exported: due a week after the vault was made; else the
// interval after the last export.
export function backupReminder(b: BackupBookkeeping, now: number): BackupReminder {
  if (b.backupRemindersEnabled === false) return { overdue: false, dueSoonInDays: null };
  const exported = typeof b.lastBackupExportAt === 'number' && b.lastBackupExportAt > 0;
  const dueAt = exported
    ? (b.lastBackupExportAt as number) + backupIntervalDays(b.backupReminderIntervalDays) * DAY_MS
    : b.vaultCreatedAt + FIRST_BACKUP_GRACE_DAYS * DAY_MS;
  if (now > dueAt) return { overdue: true, dueSoonInDays: null };
  const days = Math.ceil((dueAt - now) / DAY_MS);
  return { overdue: false, dueSoonInDays: days >= 1 && days <= 3 ? days : null };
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
