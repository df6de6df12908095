// Cloud sync as the page sees it: the engine's overview of the unlocked vault ({syncing, error,
// apiConfigured, passwordRequired, meta, remote}), its operations, and the chrome's plug (whether the
// vault syncs) with the running flag, which follows the engine's "cloud-sync-state" event.
import { invoke, listen } from '$lib/bridge';
import { cloudSyncPlug, cloudSyncRunning } from '$lib/shell/plugs';
import { COMMANDS } from '$lib/vault/engine';

export interface CloudSyncState {
  syncing: boolean;
  error: string | null;
}

export interface CloudSyncOverview extends CloudSyncState {
  apiConfigured: boolean;
  // The fixed text shown while the session holds no signing keys, else null.
  passwordRequired: string | null;
  meta: {
    syncEnabled: boolean | null;
    cloudRegisteredAt: number | null;
    lastSyncAt: number | null;
  } | null;
  remote: { itemCount?: number } | null;
}

export const CLOUD_SYNC_STATE_EVENT = 'cloud-sync-state';

export const readCloudSyncOverview = () => invoke<CloudSyncOverview>(COMMANDS.getCloudSyncOverview);
export const enableCloudSync = () => invoke<CloudSyncState>(COMMANDS.enableCloudSync);
export const disableCloudSync = () => invoke<CloudSyncState>(COMMANDS.disableCloudSync);
export const runCloudSyncNow = () => invoke<CloudSyncState>(COMMANDS.runCloudSyncNow);
export const clearCloudSyncError = () => invoke<CloudSyncState>(COMMANDS.clearCloudSyncError);

export function remoteItemCount(overview: CloudSyncOverview | null): number | null {
  const count = overview?.remote?.itemCount;
  return typeof count === 'number' && Number.isFinite(count) ? count : null;
}

// Fills the chrome's cloud sync plug and running flag; the returned function takes both back.
export function plugCloudSync(): () => void {
  cloudSyncPlug.set({
    readEnabled: async () => (await readCloudSyncOverview()).meta?.syncEnabled === true,
  });
  let stopped = false;
  let unlisten: (() => void) | null = null;
  void listen<CloudSyncState>(CLOUD_SYNC_STATE_EVENT, (state) => cloudSyncRunning.set(state?.syncing === true)).then(
    (stop) => {
      if (stopped) stop();
      else unlisten = stop;
    },
  );
  return () => {
    stopped = true;
    unlisten?.();
    cloudSyncPlug.set(null);
    cloudSyncRunning.set(false);
  };
}
