// The device permissions summary: how each row's state is read, per program. Reading is injected so
// the rows are tested per answer of the host and the web view.

import { HOST_COMMANDS, invoke } from '$lib/bridge';
import { isFeatureEnabled } from '$lib/features';
import { isHost, isHostMobile } from '$lib/host';

export type PermissionState = 'granted' | 'denied' | 'prompt' | 'unsupported';
export type PermissionRowId = 'notifications' | 'camera' | 'persistentStorage' | 'location';

export interface PermissionReaders {
  isHost: boolean;
  isHostMobile: boolean;
  travelMode: boolean;
  // The host notification service's answer; throws when the service cannot say.
  hostNotificationGranted(): Promise<boolean>;
  // The web view's permission query: the state, or null when it cannot answer for that name.
  queryPermission(name: string): Promise<PermissionState | null>;
  // The page's Notification permission ("default", "granted", "denied") or null without the API.
  notificationPermission(): string | null;
}

export interface PermissionRow {
  id: PermissionRowId;
  state: PermissionState;
}

async function query(readers: PermissionReaders, name: string): Promise<PermissionState | null> {
  try {
    return await readers.queryPermission(name);
  } catch {
    return null;
  }
}

// The one notification permission state the page shows, wherever it shows it (the permissions summary,
// the reminder sections), read by the page's own readers.
export async function readNotificationPermission(readers: PermissionReaders = pagePermissionReaders()): Promise<PermissionState> {
  return notificationsState(readers);
}

async function notificationsState(readers: PermissionReaders): Promise<PermissionState> {
  if (readers.isHost) {
    let granted: boolean;
    try {
      granted = await readers.hostNotificationGranted();
    } catch {
      return 'unsupported';
    }
    if (granted) return 'granted';
    if (!readers.isHostMobile) return (await query(readers, 'notifications')) ?? 'prompt';
    return 'prompt';
  }
  const queried = await query(readers, 'notifications');
  if (queried) return queried;
  const permission = readers.notificationPermission();
  if (permission === 'granted' || permission === 'denied') return permission;
  return permission === 'default' ? 'prompt' : 'unsupported';
}

// The rows to show, in order; a row in state unsupported is left out. Location (mobile only) shows
// while travel mode is on.
export async function readPermissionRows(readers: PermissionReaders): Promise<PermissionRow[]> {
  const notifications = await notificationsState(readers);
  const camera = (await query(readers, 'camera')) ?? 'unsupported';
  const persistentStorage = readers.isHost ? 'unsupported' : ((await query(readers, 'persistent-storage')) ?? 'unsupported');
  const location: PermissionState = 'unsupported';
  const rows: PermissionRow[] = [
    { id: 'notifications', state: notifications },
    { id: 'camera', state: camera },
    { id: 'persistentStorage', state: persistentStorage },
    { id: 'location', state: readers.travelMode && readers.isHostMobile ? location : 'unsupported' },
  ];
  return rows.filter((row) => row.state !== 'unsupported');
}

const STATES: readonly PermissionState[] = ['granted', 'denied', 'prompt'];

// The web view's permission query, as the page reads it.
export async function queryWebViewPermission(name: string): Promise<PermissionState | null> {
  const permissions = (globalThis.navigator as Navigator | undefined)?.permissions;
  if (!permissions?.query) return null;
  try {
    const status = await permissions.query({ name } as PermissionDescriptor);
    return (STATES as readonly string[]).includes(status.state) ? (status.state as PermissionState) : null;
  } catch {
    return null;
  }
}

export function statusKey(row: PermissionRow): string {
  if (row.id === 'notifications') {
    const suffix = { granted: 'Granted', denied: 'Denied', prompt: 'Default', unsupported: 'Unsupported' }[row.state];
    return `expiry.settings.notifications.permission${suffix}`;
  }
  return `settings.permissions.status.${row.state}`;
}

export function deniedHintKey(id: PermissionRowId, isHost: boolean): string {
  switch (id) {
    case 'notifications':
      return isHost ? 'settings.permissions.host.notifications.deniedHint' : 'expiry.settings.notifications.permissionDeniedHint';
    case 'camera':
      return isHost ? 'settings.permissions.host.camera.deniedHint' : 'settings.permissions.camera.deniedHint';
    case 'persistentStorage':
      return 'settings.permissions.persistentStorage.deniedHint';
    case 'location':
      return 'settings.permissions.host.location.deniedHint';
  }
}

export function cameraDescriptionKey(isHost: boolean, isHostMobile: boolean): string {
  if (isHost && isHostMobile) return 'settings.permissions.host.camera.descriptionMobile';
  return isHost ? 'settings.permissions.host.camera.descriptionDesktop' : 'settings.permissions.camera.description';
}

// The readers of the running page: the host's notification service (in the host), the web view's
// permission query and the page's Notification permission.
export function pagePermissionReaders(): PermissionReaders {
  return {
    isHost: isHost(),
    isHostMobile: isHostMobile(),
    travelMode: isFeatureEnabled('travelMode'),
    hostNotificationGranted: () => invoke<boolean>(HOST_COMMANDS.notificationIsPermissionGranted, {}),
    queryPermission: queryWebViewPermission,
    notificationPermission: () => (typeof Notification === 'undefined' ? null : Notification.permission),
  };
}
