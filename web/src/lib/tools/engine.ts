// The engine commands of the item tools (expiry dates, duplicate hints, vault health), typed once.
import { invoke } from '$lib/bridge';
import { COMMANDS } from '$lib/vault/engine';

export interface ExpiryBadgeRow {
  expiryDate: string;
  remindersEnabled: boolean;
  badge: 'soon' | 'expired' | null;
}

export const getExpiryBadges = (assetItemIds: string[]) =>
  invoke<Record<string, ExpiryBadgeRow>>(COMMANDS.getExpiryBadges, { assetItemIds });
export const toggleItemExpiryReminders = (assetItemId: string, enabled: boolean) =>
  invoke<null>(COMMANDS.toggleItemExpiryReminders, { assetItemId, enabled });

export interface DuplicateHint {
  kind: string;
  otherAssetItemId: string;
  otherTitle: string;
  messageKey: string;
  // The engine's key for "Don't warn again": it names the pair without holding the matched values.
  dismissalKey: string;
}

// The message of a hint with its values; `categoryLabel` is the saved record's category label.
export function duplicateHintValues(hint: DuplicateHint, categoryLabel: string) {
  return { category: categoryLabel, otherTitle: hint.otherTitle };
}

export const BUILT_IN_CATEGORIES = ['crypto', 'bank', 'document', 'credential', 'note'];

// The catalogue key of a built-in category's label, or null for a category of the user's own.
export const categoryLabelKey = (slug: string) => (BUILT_IN_CATEGORIES.includes(slug) ? `category.${slug}.label` : null);

export const selectedItemPath = (id: string, category?: string) =>
  `/assets${category ? `/${encodeURIComponent(category)}` : ''}?selected=${encodeURIComponent(id)}`;

// ---- duplicate warnings (the item editor's check before a save) ------------------------------------
export interface DuplicateCheckInput {
  category: string;
  title: string;
  payload: Record<string, unknown>;
  extraFieldTypes?: string[];
  excludeItemId?: string;
  currentItemUpdatedAt?: number;
}

export const findDuplicateHints = (input: DuplicateCheckInput) =>
  invoke<{ hints: DuplicateHint[]; hasNonTitleHint: boolean }>(COMMANDS.findDuplicateHints, { input });
export const dismissDuplicateHints = (input: DuplicateCheckInput, dismissalKeys: string[]) =>
  invoke<string[]>(COMMANDS.dismissDuplicateHints, { input, dismissalKeys });
export const clearDuplicateHintDismissals = () => invoke<null>(COMMANDS.clearDuplicateHintDismissals);
export const getDuplicateSettings = () => invoke<{ featureOn: boolean; canWrite: boolean }>(COMMANDS.getDuplicateSettings);

// ---- vault health ---------------------------------------------------------------------------------
export type HealthFindingKind = 'weak_password' | 'reused_password' | 'missing_url' | 'stale_entry' | 'empty_password';
export interface HealthFinding {
  assetItemId: string;
  category: string;
  title: string;
  findingKind: HealthFindingKind;
  severity: 'warning' | 'info';
  relatedItemIds?: string[];
  relatedTitles?: string[];
}
export interface HealthScanResult {
  scannedAt: number;
  credentialCount: number;
  nonCredentialItemCount: number;
  findings: HealthFinding[];
  durationMs: number;
}
export interface HealthPrefs {
  healthReportEnabled: boolean;
  healthStaleThresholdMonths: number;
  healthAutoScanOnOpen: boolean;
  healthLastScanAt: number | null;
}
export interface HealthState {
  featureOn: boolean;
  canWrite: boolean;
  prefs: HealthPrefs;
  result: HealthScanResult | null;
  scanning: boolean;
  progress: { phase: 'decrypting'; done: number; total: number } | null;
  error: string | null;
}

export const getHealthState = () => invoke<HealthState>(COMMANDS.getHealthState);
export const startHealthScan = () => invoke<HealthState>(COMMANDS.startHealthScan);
export const cancelHealthScan = () => invoke<HealthState>(COMMANDS.cancelHealthScan);
export const autoScanHealthOnOpen = () => invoke<HealthState>(COMMANDS.autoScanHealthOnOpen);
export const dismissHealthFinding = (assetItemId: string, findingKind: string) =>
  invoke<HealthState>(COMMANDS.dismissHealthFinding, { assetItemId, findingKind });
export const clearHealthFindingDismissals = () => invoke<null>(COMMANDS.clearHealthFindingDismissals);
export const updateHealthPrefs = (patch: Partial<HealthPrefs>) => invoke<HealthPrefs>(COMMANDS.updateHealthPrefs, { patch });

// ---- expiry reminders -----------------------------------------------------------------------------
export interface UpcomingExpiry {
  assetItemId: string;
  category: string;
  title: string;
  expiryDate: string;
  remindersEnabled: boolean;
}
export interface ExpiryPreferences {
  expiryReminderOffsetsDays: number[];
  maxOffsetDays: number;
  featureOn: boolean;
}
export type NotificationPermissionState = 'granted' | 'denied' | 'default' | 'unsupported';
export interface ExpiryNotificationPrefs {
  expiryNotificationsEnabled: boolean;
  backupNotificationsEnabled: boolean;
  expiryNotificationsPermissionState: NotificationPermissionState;
}

export const loadExpiryPreferences = () => invoke<ExpiryPreferences>(COMMANDS.loadExpiryPreferences);
export const saveExpiryPreferences = (expiryReminderOffsetsDays: number[]) =>
  invoke<{ expiryReminderOffsetsDays: number[]; upcoming: UpcomingExpiry[] }>(COMMANDS.saveExpiryPreferences, {
    expiryReminderOffsetsDays,
  });
export const listUpcomingExpiries = () => invoke<UpcomingExpiry[]>(COMMANDS.listUpcomingExpiries);
export const readExpiryNotificationPrefs = () => invoke<ExpiryNotificationPrefs>(COMMANDS.readExpiryNotificationPrefs);
export const setExpiryNotificationsEnabled = (enabled: boolean) =>
  invoke<ExpiryNotificationPrefs>(COMMANDS.setExpiryNotificationsEnabled, { enabled });

// The engine error's message for a screen, else the catalogue's generic text.
export function failureMessage(error: unknown, generic: string): string {
  const message = (error as { message?: unknown } | null)?.message;
  return typeof message === 'string' && message.length > 0 ? message : generic;
}
