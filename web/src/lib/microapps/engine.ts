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

// One verified entry of the signed catalogue, as the engine read it.
export interface MicroAppCatalogEntry {
  id: string;
  name: string;
  description: string;
  publisherKeyDid: string;
  signPubJwk: Record<string, unknown>;
  catalogSignature: string;
  latestVersion: string;
  permissions: string[];
  bundleIntegrity: string;
  bundleUrl: string;
}

export interface CatalogAnswer {
  offline: boolean;
  entries: MicroAppCatalogEntry[];
}

export function fetchMicroAppCatalog(vaultId: string): Promise<CatalogAnswer> {
  return invoke(COMMANDS.microAppsFetchCatalog, { vaultId });
}

// The engine parses the entry and checks its signature again before it downloads anything.
export function stageCatalogMicroApp(vaultId: string, entry: MicroAppCatalogEntry): Promise<StagingAnswer> {
  return invoke(COMMANDS.microAppsStageCatalog, { vaultId, entry });
}

export type HintResolution =
  | { ok: false; code: 'locked' | 'feature_disabled' | 'offline' | 'not_in_catalog' | 'install_failed' | string }
  | { ok: true; alreadyInstalled: true; resumePath: string }
  | { ok: true; staged: true; entry: MicroAppCatalogEntry; pending: Extract<StagingAnswer, { ok: true }> };

export function resolveMicroAppInstallHint(
  vaultId: string | null,
  hint: { requiredMicroAppId: string; catalogUrl?: string; sessionRef?: string },
): Promise<HintResolution> {
  return invoke(COMMANDS.microAppsResolveHint, { vaultId, hint });
}
