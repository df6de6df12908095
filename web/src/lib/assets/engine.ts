// The engine calls of the record screen besides the list itself: one record, its lifecycle changes,
// the authenticator links a trash move clears, the tags of the filter bar, and expiry badges.

import { invoke } from '$lib/bridge';
import BRIDGE_CALLS from '$lib/bridge-calls.json';
import type { AssetItem } from './detail/api';
import type { ExpiryBadge } from './list/badges';

const COMMANDS = BRIDGE_CALLS.engine;

// The record as the engine stores it, sealed payload included (checked before an edit opens).
export type AssetItemRecord = AssetItem & { encryptedPayload?: string };

export interface TagOfVault {
  id: string;
  name: string;
  color: string | null;
}

// The record, or null when it is gone (deleted, or never existed).
export async function readAssetItem(id: string): Promise<AssetItemRecord | null> {
  try {
    return await invoke<AssetItemRecord | null>(COMMANDS.getAssetItem, { id });
  } catch {
    return null;
  }
}

export const archiveAssetItem = (id: string) => invoke<null>(COMMANDS.archiveAssetItem, { id });
export const unarchiveAssetItem = (id: string) => invoke<unknown>(COMMANDS.unarchiveAssetItem, { id });
// Moves the record to the trash.
export const deleteAssetItem = (id: string) => invoke<null>(COMMANDS.deleteAssetItem, { id });
export const listTotpItemsLinkedToCredential = (credentialItemId: string) =>
  invoke<unknown[]>(COMMANDS.listTotpItemsLinkedToCredential, { credentialItemId });
export const unlinkTotpItemsFromCredential = (credentialItemId: string) =>
  invoke<number>(COMMANDS.unlinkTotpItemsFromCredential, { credentialItemId });
export const listVaultTagsForActiveVault = () => invoke<TagOfVault[]>(COMMANDS.listVaultTagsForActiveVault);

export async function readExpiryBadges(assetItemIds: string[]): Promise<Record<string, ExpiryBadge>> {
  const found = await invoke<Record<string, { badge: ExpiryBadge }>>(COMMANDS.getExpiryBadges, { assetItemIds });
  return Object.fromEntries(Object.entries(found ?? {}).map(([id, entry]) => [id, entry?.badge ?? null]));
}
