// The engine calls of the record screen besides the list itself: one record, its lifecycle changes,
// the authenticator links a trash move clears, the categories and the tags of the filter bar, badges.

import { invoke } from '$lib/bridge';
import BRIDGE_CALLS from '$lib/bridge-calls.json';
import type { CategoryOption } from './filters';
import type { ExpiryBadge } from './list/badges';

const C = BRIDGE_CALLS.engine;

export interface AssetItemRecord {
  id: string;
  category: string;
  title: string;
  updatedAt: number;
  trashedAt: number | null;
  archivedAt: number | null;
  encryptedPayload?: string;
  listPreview?: string | null;
}

export interface TagOfVault {
  id: string;
  name: string;
  color: string | null;
}

// The record, or null when it is gone (deleted, or never existed).
export async function readAssetItem(id: string): Promise<AssetItemRecord | null> {
  try {
    return await invoke<AssetItemRecord | null>(C.getAssetItem, { id });
  } catch {
    return null;
  }
}

export const archiveAssetItem = (id: string) => invoke<null>(C.archiveAssetItem, { id });
export const unarchiveAssetItem = (id: string) => invoke<unknown>(C.unarchiveAssetItem, { id });
// Moves the record to the trash.
export const deleteAssetItem = (id: string) => invoke<null>(C.deleteAssetItem, { id });
export const listTotpItemsLinkedToCredential = (credentialItemId: string) =>
  invoke<unknown[]>(C.listTotpItemsLinkedToCredential, { credentialItemId });
export const unlinkTotpItemsFromCredential = (credentialItemId: string) =>
  invoke<number>(C.unlinkTotpItemsFromCredential, { credentialItemId });
export const listCategoryOptions = () => invoke<CategoryOption[]>(C.listCategoryOptions);
export const getCategoryLabels = (slugs: string[]) =>
  invoke<Record<string, { label: string; description: string }>>(C.getCategoryLabels, { slugs });
export const listVaultTagsForActiveVault = () => invoke<TagOfVault[]>(C.listVaultTagsForActiveVault);

export async function readExpiryBadges(assetItemIds: string[]): Promise<Record<string, ExpiryBadge>> {
  const found = await invoke<Record<string, { badge: ExpiryBadge }>>(C.getExpiryBadges, { assetItemIds });
  return Object.fromEntries(Object.entries(found ?? {}).map(([id, entry]) => [id, entry?.badge ?? null]));
}
