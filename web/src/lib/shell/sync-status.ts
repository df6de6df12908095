// What the app bar's sync control shows.

export const SYNC_STATUS_KINDS = ['syncing', 'cloudOnline', 'cloudOffline', 'localOnline', 'localOffline'] as const;
export type SyncStatusKind = (typeof SYNC_STATUS_KINDS)[number];

export interface SyncStatusInputs {
  // The browser's online flag.
  online: boolean;
  // A cloud sync pass is in progress.
  running: boolean;
  // Cloud sync is on for the active vault.
  enabled: boolean;
  // The cloud API's base address is set.
  configured: boolean;
}

// Cloud sync switched on without a cloud API to reach counts as local.
export function syncStatusKind({ online, running, enabled, configured }: SyncStatusInputs): SyncStatusKind {
  if (enabled && configured) {
    if (running) return 'syncing';
    return online ? 'cloudOnline' : 'cloudOffline';
  }
  return online ? 'localOnline' : 'localOffline';
}

export const syncStatusKey = (kind: SyncStatusKind) => `sync.status.${kind}`;

export const SYNC_SETTINGS_HREF = '/settings/vault/sync';

// Label and tooltip: the kind's text, a full stop, a space and where the control leads.
export function syncStatusLabel(kind: SyncStatusKind, translate: (key: string) => string): string {
  return `${translate(syncStatusKey(kind))}. ${translate('sync.status.opensSettings')}`;
}
