// The engine's micro-app commands. The staged bundle's files stay in the engine: staging answers the
// manifest, the name to show and whether the bundle is unsigned; installing takes that staged bundle.
import { invoke } from '$lib/bridge';
import BRIDGE_CALLS from '$lib/bridge-calls.json';

const COMMANDS = BRIDGE_CALLS.engine;

export interface InstalledMicroAppRoute {
  path: string;
  label: string;
  titleKey?: string;
}

export interface InstalledMicroApp {
  appId: string;
  manifestVersion: string;
  installedAt: number;
  grantedPermissions: string[];
  routes?: InstalledMicroAppRoute[];
}

export interface StagedManifest {
  id: string;
  version: string;
  publisher: string;
  permissions: string[];
  routes?: InstalledMicroAppRoute[];
}

export type StagingAnswer =
  | { ok: true; manifest: StagedManifest; displayName?: string; warnUnsigned: boolean }
  | { ok: false; code: string; field?: string; reason?: string };

export interface InstalledAnswer {
  apps: InstalledMicroApp[];
}

export function refreshMicroApps(vaultId: string): Promise<InstalledAnswer & { missingBundles: number }> {
  return invoke(COMMANDS.microAppsRefresh, { vaultId });
}

export function stageMicroAppBundle(vaultId: string, dataBase64: string): Promise<StagingAnswer> {
  return invoke(COMMANDS.microAppsStageBundle, { vaultId, dataBase64 });
}

export function installStagedMicroApp(vaultId: string): Promise<InstalledAnswer> {
  return invoke(COMMANDS.microAppsInstallStaged, { vaultId });
}

export function dropStagedMicroApp(): Promise<void> {
  return invoke(COMMANDS.microAppsDropStaged);
}

export function uninstallMicroApp(vaultId: string, appId: string): Promise<InstalledAnswer> {
  return invoke(COMMANDS.microAppsUninstall, { vaultId, appId });
}
