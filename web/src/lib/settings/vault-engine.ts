// The engine and host calls of the vault sections: the trash, the host's storage use, the vault's
// security log and removing vaults. The engine checks the master password itself; the page only
// passes it on.
import { HOST_COMMANDS, invoke } from '$lib/bridge';
import { COMMANDS, type ProvisionedVault } from '$lib/vault/engine';
import type { SecurityActivityRow } from './vault-data';

export interface TrashedItem {
  id: string;
  title: string;
  category: string;
  trashedAt: number | null;
  updatedAt: number;
}

export const listTrashedItems = () => invoke<TrashedItem[]>(COMMANDS.listTrashedAssetItems);
export const restoreTrashedItem = (id: string) => invoke<unknown>(COMMANDS.restoreAssetItem, { id });
export const deleteTrashedItem = (id: string) => invoke<unknown>(COMMANDS.permanentDeleteAssetItem, { id });
export const emptyTrash = () => invoke<number>(COMMANDS.emptyTrash);
export const readCategoryLabels = (slugs: string[]) =>
  invoke<Record<string, { label: string }>>(COMMANDS.getCategoryLabels, { slugs });

// The raw answer; readHostStorageAnswer decides whether it counts.
export const readHostStorageUsage = () => invoke<unknown>(HOST_COMMANDS.getHostStorageUsage);

export interface SecurityActivityView {
  retention: { retentionDays: number; maxRows: number };
  total: number;
  rows: SecurityActivityRow[];
}

export const openSecurityActivity = (vaultId: string) =>
  invoke<SecurityActivityView>(COMMANDS.openSecurityActivity, { vaultId });
export const listSecurityActivity = (vaultId: string, offset: number) =>
  invoke<SecurityActivityRow[]>(COMMANDS.listSecurityActivity, { vaultId, offset });
export const listAllSecurityActivity = (vaultId: string) =>
  invoke<SecurityActivityRow[]>(COMMANDS.listAllSecurityActivity, { vaultId });
export const clearSecurityActivity = (vaultId: string) => invoke<unknown>(COMMANDS.clearSecurityActivity, { vaultId });
export const setSecurityLogRetentionDays = (vaultId: string, days: number) =>
  invoke<{ retentionDays: number; maxRows: number }>(COMMANDS.setSecurityLogRetentionDays, { vaultId, days });

export const deleteVaultWithMasterPassword = (vaultId: string, masterPassword: string) =>
  invoke<{ wasActive: boolean; reprovisioned: ProvisionedVault | null }>(COMMANDS.deleteVaultWithMasterPassword, {
    vaultId,
    masterPassword,
  });
