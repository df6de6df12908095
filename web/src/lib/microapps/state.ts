// The installed micro-apps of the unlocked vault, as the screens see them: refreshed after every
// unlock (while the feature is on in a build that has it) and whenever the switch changes while the
// vault is open, set by every install and uninstall, and emptied by a lock. The first refresh that finds apps whose files are missing on this device says so
// once per page load.
import { writable, type Readable } from 'svelte/store';
import type { ToastInput } from '$lib/feedback/toasts';
import type { MicroAppRoute } from '$lib/shell/nav';
import type { InstalledMicroApp } from './engine';

export interface MicroAppsStateDeps {
  refresh(vaultId: string): Promise<{ apps: InstalledMicroApp[]; missingBundles: number }>;
  featureOn(): boolean;
  toast(input: ToastInput): void;
  setRoutes(routes: MicroAppRoute[]): void;
}

export interface MicroAppsState {
  apps: Readable<InstalledMicroApp[]>;
  refreshInstalledMicroApps(vaultId: string | null): Promise<void>;
  followMicroAppsSwitch(vaultId: string | null, on: boolean | null): Promise<void>;
  setInstalled(apps: InstalledMicroApp[]): void;
}

export function navRoutesOf(apps: readonly InstalledMicroApp[]): MicroAppRoute[] {
  return apps.flatMap((app) => (app.routes ?? []).map((route) => ({ appId: app.appId, path: route.path, label: route.label })));
}

export function createMicroAppsState(deps: MicroAppsStateDeps): MicroAppsState {
  const apps = writable<InstalledMicroApp[]>([]);
  let warned = false;
  let run = 0;

  function setInstalled(list: InstalledMicroApp[]): void {
    apps.set(list);
    deps.setRoutes(navRoutesOf(list));
  }

  async function refreshInstalledMicroApps(vaultId: string | null): Promise<void> {
    const mine = ++run;
    if (!vaultId || !deps.featureOn()) {
      setInstalled([]);
      return;
    }
    const answer = await deps.refresh(vaultId);
    if (mine !== run) return;
    setInstalled(answer.apps);
    if (!warned && answer.apps.length > 0 && answer.missingBundles > 0) {
      warned = true;
      deps.toast({ messageKey: 'microApps.backup.missingBundles', messageParams: { count: answer.missingBundles }, tone: 'info' });
    }
  }

  // The switch as last seen for the open vault (`on` null: not known yet). The first value seen for a
  // vault is the unlock's, whose own refresh follows it; each later change refreshes (switched off,
  // the list empties).
  let switchSeen: { vaultId: string; on: boolean } | null = null;
  function followMicroAppsSwitch(vaultId: string | null, on: boolean | null): Promise<void> {
    if (!vaultId || on === null) {
      switchSeen = null;
      return Promise.resolve();
    }
    const changed = switchSeen?.vaultId === vaultId && switchSeen.on !== on;
    switchSeen = { vaultId, on };
    return changed ? refreshInstalledMicroApps(vaultId) : Promise.resolve();
  }

  return { apps, refreshInstalledMicroApps, followMicroAppsSwitch, setInstalled };
}
