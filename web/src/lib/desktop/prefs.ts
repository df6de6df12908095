// The page's device preferences (device key-value store in the engine, booleans as "true"/"false"):
// read once into memory at start, written through at each change.

import { invoke } from '$lib/bridge';
import { COMMANDS } from '$lib/vault/engine';

export const LOCK_SHORTCUT_KEY = 'obx-desktop-global-lock-shortcut';
export const SEARCH_SHORTCUT_KEY = 'obx-desktop-global-search-shortcut';
export const LOCK_ON_APP_BACKGROUND_KEY = 'obx-lock-on-app-background';
export const INBOX_APP_BADGE_KEY = 'obx-inbox-app-badge-enabled';
export const SCREEN_CAPTURE_PROTECTION_KEY = 'obx-screen-capture-protection';

const PAGE_KEYS = [LOCK_SHORTCUT_KEY, SEARCH_SHORTCUT_KEY, LOCK_ON_APP_BACKGROUND_KEY, INBOX_APP_BADGE_KEY, SCREEN_CAPTURE_PROTECTION_KEY];

type Values = Record<string, string | null>;
let values: Values = {};

export async function hydrateDevicePrefs(): Promise<void> {
  values = await invoke<Values>(COMMANDS.readDevicePreferences, { keys: PAGE_KEYS });
}

export function readBooleanPref(key: string, fallback: boolean): boolean {
  const value = values[key];
  if (value === 'true') return true;
  if (value === 'false') return false;
  return fallback;
}

export async function writeBooleanPref(key: string, value: boolean): Promise<void> {
  values = { ...values, [key]: String(value) };
  await invoke(COMMANDS.writeDevicePreference, { key, value: String(value) });
}

export interface GlobalShortcutPrefs {
  lockShortcutEnabled: boolean;
  searchShortcutEnabled: boolean;
}

export function readGlobalShortcutPrefs(): GlobalShortcutPrefs {
  return {
    lockShortcutEnabled: readBooleanPref(LOCK_SHORTCUT_KEY, true),
    searchShortcutEnabled: readBooleanPref(SEARCH_SHORTCUT_KEY, true),
  };
}

export async function writeGlobalShortcutPrefs(prefs: GlobalShortcutPrefs): Promise<void> {
  await writeBooleanPref(LOCK_SHORTCUT_KEY, prefs.lockShortcutEnabled);
  await writeBooleanPref(SEARCH_SHORTCUT_KEY, prefs.searchShortcutEnabled);
}

export const readLockOnAppBackground = () => readBooleanPref(LOCK_ON_APP_BACKGROUND_KEY, true);
export const writeLockOnAppBackground = (value: boolean) => writeBooleanPref(LOCK_ON_APP_BACKGROUND_KEY, value);
export const readInboxAppBadgeEnabled = () => readBooleanPref(INBOX_APP_BADGE_KEY, true);

export async function readLastBackupPath(vaultId: string): Promise<string | null> {
  const key = `backup-path:${vaultId}`;
  try {
    const answer = await invoke<Values>(COMMANDS.readDevicePreferences, { keys: [key] });
    return answer[key] ?? null;
  } catch {
    return null;
  }
}

// "⌘" on Apple platforms (by the platform, else the user agent), "Ctrl" elsewhere.
export function shortcutLabel(kind: 'lock' | 'focus-search', platform: string, userAgent: string): string {
  const apple = /Mac|iPhone|iPod|iPad/.test(platform || userAgent);
  return `${apple ? '⌘' : 'Ctrl'}${kind === 'lock' ? '+Shift+L' : '+Shift+F'}`;
}
