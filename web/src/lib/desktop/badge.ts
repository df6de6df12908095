// The number of pending inbox messages on the program's launcher entry (capped at 99).

import { HOST_COMMANDS, invoke } from '$lib/bridge';
import { isHost } from '$lib/host';

export const MAX_BADGE_COUNT = 99;

// What the badge shows for a count: nothing for 0 or less, else at most 99.
export function badgeCount(count: number): number | null {
  if (!Number.isFinite(count) || count <= 0) return null;
  return Math.min(Math.floor(count), MAX_BADGE_COUNT);
}

export const isAppBadgeSupported = () => isHost();

export interface BadgeSettings {
  inboxEnabled: boolean;
  badgeEnabled: boolean;
}

export async function updateAppBadge(count: number, settings: BadgeSettings): Promise<void> {
  if (!isAppBadgeSupported()) return;
  const shown = settings.inboxEnabled && settings.badgeEnabled ? badgeCount(count) : null;
  await invoke(HOST_COMMANDS.setBadgeCount, { count: shown }).catch(() => undefined);
}

export async function clearAppBadge(): Promise<void> {
  if (!isAppBadgeSupported()) return;
  await invoke(HOST_COMMANDS.setBadgeCount, { count: null }).catch(() => undefined);
}
